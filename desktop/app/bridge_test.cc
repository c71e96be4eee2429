/*
 * Checks the bridge from the page's side: the exact JSON answered to a call, the events the page
 * would receive and the use of several workers. The fixture joins a real App to a recording core,
 * a scripted service and a recording page, so the effects of a call end up in a double where the
 * test can read them. Tests prepare the doubles first, then call, then compare. The first two
 * tests use Dispatch and stay on their own thread; the last one goes through Call and the workers.
 */
#include "desktop/app/bridge.h"

#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/testing/peer.h"
#include "desktop/app/app_test_support.h"

namespace desktop::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One complete server record under "us". It has the five fields the config generator asks for, so
// the generator doesn't skip it.
const std::string kUSMap =
    R"({"us":[{"host":"10.0.0.1","port":443,"publicKey":"pk1","servername":"sn.example","uuid":"u1"}]})";

class BridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    Result<constant::Paths> p = constant::MakePaths(home_.Path());
    ASSERT_TRUE(p) << p.error().Message();
    app_ = std::make_unique<App>(*p, core_, service_);
    app_->InitConfig(p->Store);
    app_->startup(page_);
    // Drops whatever startup sent to the page, so that a test sees only what its own calls cause.
    page_.Clear();
    bridge_ = std::make_unique<Bridge>(*app_, page_);
  }
  void TearDown() override {
    // The bridge goes first, because its destructor waits for calls that still use the app. app_
    // is null when SetUp stopped at its assertion, and TearDown runs even then.
    bridge_.reset();
    if (app_) app_->shutdown();
  }

  // The doubles are declared before app_ and bridge_, so they are destroyed after the objects they
  // were passed to.
  core::test::TempDir home_;
  test::RecordingCore core_;
  test::ScriptedService service_;
  test::RecordingPage page_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Bridge> bridge_;
};

// The cases share one App and run in order, so their sequence matters: call 5 reads the region
// before call 6 sets it to "JP".
TEST_F(BridgeTest, CallShapes) {
  struct Case {
    json call;
    json want;  // the whole answer
    // What the page host must have recorded. Left empty, it demands that nothing was noted;
    // emitted events don't count, as the double keeps them elsewhere.
    std::vector<std::string> notes = {};
  };
  // No answer is scripted, so the service returns an error. The page gets it as an ordinary result
  // with LoginStatus 5, not as an "error" answer.
  const json login_failed = {{"LoginStatus", 5}, {"LoginMsg", "网络错误"}, {"UserStatus", 0},
                             {"UserMsg", ""},    {"ExpiredDate", ""},       {"NotificationMsg", ""}};
  const std::vector<Case> cases = {
      {{{"id", 1}, {"method", "GetVersion"}, {"args", json::array()}}, {{"id", 1}, {"result", "1.4.2"}}},
      {{{"id", "a-7"}, {"method", "IsLogin"}}, {{"id", "a-7"}, {"result", false}}},
      {{{"id", 3}, {"method", "GetExpiredDate"}, {"args", json::array()}}, {{"id", 3}, {"result", ""}}},
      {{{"id", 4}, {"method", "GetUserStatus"}, {"args", json::array()}}, {{"id", 4}, {"result", 5}}},
      {{{"id", 5}, {"method", "GetCurrentRegion"}, {"args", json::array()}}, {{"id", 5}, {"result", "US"}}},
      {{{"id", 6}, {"method", "SetCurrentRegion"}, {"args", {"JP"}}}, {{"id", 6}, {"result", nullptr}}},
      {{{"id", 7}, {"method", "GetAssets"}, {"args", json::array()}}, {{"id", 7}, {"result", ""}}},
      {{{"id", 8}, {"method", "CacheNotificationMsg"}, {"args", {"n"}}}, {{"id", 8}, {"result", nullptr}}},
      {{{"id", 9}, {"method", "CheckVersion"}, {"args", json::array()}}, {{"id", 9}, {"result", true}}},
      {{{"id", 10}, {"method", "SetTray"}, {"args", {false}}}, {{"id", 10}, {"result", nullptr}}},
      {{{"id", 11}, {"method", "UpdateVpnStatus"}, {"args", {true}}}, {{"id", 11}, {"result", nullptr}}},
      {{{"id", 12}, {"method", "SendVpnStatusEvent"}, {"args", {false}}}, {{"id", 12}, {"result", nullptr}}},
      {{{"id", 13}, {"method", "Logout"}, {"args", json::array()}}, {{"id", 13}, {"result", nullptr}}},
      {{{"id", 14}, {"method", "Login"}, {"args", {false, "a@b", "p"}}}, {{"id", 14}, {"result", login_failed}}},
      // The page runtime.
      {{{"id", 20}, {"method", "runtime.Hide"}}, {{"id", 20}, {"result", nullptr}}, {"hide"}},
      {{{"id", 21}, {"method", "runtime.Minimise"}}, {{"id", 21}, {"result", nullptr}}, {"minimise"}},
      {{{"id", 22}, {"method", "runtime.Drag"}}, {{"id", 22}, {"result", nullptr}}, {"drag"}},
      {{{"id", 23}, {"method", "runtime.Quit"}}, {{"id", 23}, {"result", nullptr}}, {"quit"}},
      {{{"id", 24}, {"method", "runtime.OpenURL"}, {"args", {"https://example.test/#/software_download"}}},
       {{"id", 24}, {"result", nullptr}},
       {"open https://example.test/#/software_download"}},
      {{{"id", 25}, {"method", "runtime.LogPrint"}, {"args", {"vpnStatusEvent: true"}}},
       {{"id", 25}, {"result", nullptr}},
       {"print vpnStatusEvent: true"}},
      {{{"id", 26}, {"method", "runtime.LogDebug"}, {"args", {"x"}}}, {{"id", 26}, {"result", nullptr}}, {"debug x"}},
      // Rejections.
      {{{"id", 30}, {"method", "Nope"}}, {{"id", 30}, {"error", "unknown method: Nope"}}},
      {{{"id", 31}, {"method", "InitConfig"}, {"args", {"/tmp/x"}}}, {{"id", 31}, {"error", "unknown method: InitConfig"}}},
      {{{"id", 32}, {"method", "Login"}, {"args", {"x"}}}, {{"id", 32}, {"error", "Login: want 3 arguments, got 1"}}},
      {{{"id", 33}, {"method", "SetTray"}, {"args", {"yes"}}}, {{"id", 33}, {"error", "SetTray: argument 1: want bool"}}},
      {{{"id", 34}, {"method", "Login"}, {"args", {true, 1, "p"}}}, {{"id", 34}, {"error", "Login: argument 2: want text"}}},
      {{{"id", 35}, {"method", "GetVersion"}, {"args", {{"k", 1}}}},
       {{"id", 35}, {"error", "GetVersion: arguments are not a list"}}},
      {{{"id", 36}}, {{"id", 36}, {"error", "call without a method name"}}},
      {json("GetVersion"), {{"id", nullptr}, {"error", "call without a method name"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.dump());
    // Without this a case would also see the notes of the cases before it.
    page_.Clear();
    EXPECT_EQ(bridge_->Dispatch(c.call), c.want);
    EXPECT_EQ(page_.Notes(), c.notes);
  }
}

// Collects three events in the order sent: the page's own, the one from SendVpnStatusEvent and the
// one a successful Login causes.
TEST_F(BridgeTest, Events) {
  EXPECT_EQ(Bridge::Event("vpnStatus", true), json({{"name", "vpnStatus"}, {"value", true}}));

  // The page's own event reaches every listener.
  EXPECT_EQ(bridge_->Dispatch({{"id", 1}, {"method", "runtime.Emit"}, {"args", {"DidLoginSuccess", true}}}),
            json({{"id", 1}, {"result", nullptr}}));
  // App's two events, as the host hands them to the page.
  app_->Store().SetConfig(kUSMap);
  bridge_->Dispatch({{"id", 2}, {"method", "SendVpnStatusEvent"}, {"args", {true}}});
  // The assets hold a "background" but no "button"; the last check expects the missing group back
  // as an empty object.
  service_.Answer(R"({"login_status":0,"user":{"expired_date":"2027-01-31","traffic":{"conf2":)" + kUSMap +
                  R"(,"assets":{"background":{"us":"https://cdn.test/us.png"}}}}})");
  bridge_->Dispatch({{"id", 3}, {"method", "Login"}, {"args", {false, "a@b", "p"}}});

  std::vector<json> sent;
  for (const auto& [name, value] : page_.Events()) sent.push_back(Bridge::Event(name, value));
  // Fatal on a mismatch, because the lines below index up to sent[2].
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], json({{"name", "DidLoginSuccess"}, {"value", true}}));
  EXPECT_EQ(sent[1], json({{"name", "vpnStatus"}, {"value", true}}));
  EXPECT_EQ(sent[2]["name"], "InitAssets");
  // The value is a string that itself holds JSON text, so it is parsed before the comparison.
  // Asserted first, as get throws on another type.
  ASSERT_TRUE(sent[2]["value"].is_string());
  EXPECT_EQ(json::parse(sent[2]["value"].get<std::string>()),
            json({{"background", {{"us", "https://cdn.test/us.png"}}}, {"button", json::object()}}));
}

// Holds one call inside the core and shows that a second is answered meanwhile, on a thread other
// than the test's.
TEST_F(BridgeTest, CallsRunOnWorkersSeveralAtOnce) {
  app_->Store().SetConfig(kUSMap);
  // Set before the call is queued, or the start could run through the core without stopping.
  core_.Hold();
  std::promise<json> slow, fast;
  std::promise<std::thread::id> fast_thread;
  bridge_->Call({{"id", 1}, {"method", "UpdateVpnStatus"}, {"args", {true}}},
                [&](json r) { slow.set_value(std::move(r)); });
  // From here on one worker is known to sit in StartProxy. Without this wait the second call could
  // be answered before the switch began, which would prove nothing.
  ASSERT_TRUE(core_.WaitHeld());
  // Answered while the switch waits in the core.
  bridge_->Call({{"id", 2}, {"method", "GetVersion"}}, [&](json r) {
    // Set before fast, so the id is already there once the answer has arrived.
    fast_thread.set_value(std::this_thread::get_id());
    fast.set_value(std::move(r));
  });
  std::future<json> f = fast.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), json({{"id", 2}, {"result", "1.4.2"}}));
  EXPECT_NE(fast_thread.get_future().get(), std::this_thread::get_id());
  std::future<json> s = slow.get_future();
  // The switch must still be unanswered while the core holds it: its reply comes after the start
  // returns, not when the call is queued.
  EXPECT_EQ(s.wait_for(50ms), std::future_status::timeout);
  core_.Release();
  ASSERT_EQ(s.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(s.get(), json({{"id", 1}, {"result", nullptr}}));
  EXPECT_TRUE(app_->IsStart());
}

}  // namespace
}  // namespace desktop::app
