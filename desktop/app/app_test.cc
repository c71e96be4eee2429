/*
 * Runs the application object against a recording core, a scripted service and a recording page,
 * with a real store and proxy file in a temporary home. Two table tests cover the connection
 * switch and the login, renewing the application for each case so that no stored state carries
 * over. The others follow one application through a sequence: notices, regions and pictures, mode
 * and logout, and two switches that compete. Results are read from the returned values, the store,
 * the proxy file, the tray's items and the calls and events the doubles recorded.
 */
#include "desktop/app/app.h"

#include <cstdlib>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/testing/gsettings.h"
#include "core/testing/peer.h"
#include "desktop/app/app_test_support.h"
#include "desktop/constant/proxy.h"

namespace desktop::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using systray::ItemID;
using systray::Marker;

// Initialised for its side effect, before the tests in this file run; nothing reads the value.
[[maybe_unused]] const bool kSandboxed = core::test::SandboxGSettings();

// The keys are lower case while the tests mostly ask for "US" and "JP", which exercises the
// lower-casing in the lookup. The hosts differ, so a generated text shows which region was picked.
const std::string kMap =
    R"({"us":[{"host":"10.0.0.1","port":443,"publicKey":"pk1","servername":"sn.example","uuid":"u1"}],)"
    R"("jp":[{"host":"10.0.0.2","port":8443,"publicKey":"pk2","servername":"sn.example","uuid":"u2"}]})";

// Built from kMap, so it must stay below it. The pictures include "de", which kMap lacks, to show
// that such regions are dropped.
const std::string kFullLogin = R"({"login_status":0,"user_status":1,"user_text":"welcome","user":{
  "email":"User@Example.com","expired_date":"2027-01-31","noti":"hello",
  "traffic":{"conf2":)" + kMap + R"(,"assets":{
    "background":{"us":"https://cdn.test/us-bg.png","de":"https://cdn.test/de-bg.png"},
    "button":{"us":{"title":"美国","url":"https://cdn.test/us-b.png"},"de":{"title":"D","url":"https://cdn.test/de-b.png"}}}}}})";

class AppTest : public testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<core::test::TempDir>();
    Result<constant::Paths> p = constant::MakePaths(home_->Path());
    ASSERT_TRUE(p) << p.error().Message();
    paths_ = *p;
    app_ = std::make_unique<App>(paths_, core_, service_);
    app_->InitConfig(paths_.Store);
  }
  void TearDown() override {
    // app_ is still null when the assertion on the paths ended SetUp early.
    if (app_) app_->shutdown();
  }
  // A fresh application over a fresh home.
  void Renew() {
    // The store is closed and the application destroyed before the doubles are cleared, so the old
    // tray worker cannot record into the new case. service_ is not cleared: its requests add up
    // across cases.
    TearDown();
    app_.reset();
    page_.Clear();
    core_.Clear();
    SetUp();
    Start();
  }
  // The default 5 means that no mode is written, and startup then reads what a fresh store
  // reports. Another value has to be stored first, because startup reads the mode only once.
  void Start(int stored_mode = 5) {
    if (stored_mode != 5) app_->Store().SetVPNMode(stored_mode);
    app_->startup(page_);
  }
  constant::ProxyValues Proxy() {
    Result<constant::ProxyValues> v = constant::ReadProxyValues(paths_.SystemProxyFile());
    EXPECT_TRUE(v) << v.error().Message();
    return v ? *v : constant::ProxyValues{};
  }
  systray::Item TrayItem(ItemID id) {
    for (const systray::Item& i : app_->Tray().Items())
      if (i.ID == id) return i;
    // ASSERT macros need a function returning void, so this records the failure and returns an
    // empty item.
    ADD_FAILURE() << "no tray item";
    return {};
  }
  std::vector<std::string> EventNames() {
    std::vector<std::string> names;
    for (const auto& e : page_.Events()) names.push_back(e.first);
    return names;
  }

  std::unique_ptr<core::test::TempDir> home_;
  constant::Paths paths_;
  test::RecordingCore core_;
  test::ScriptedService service_;
  test::RecordingPage page_;
  // Declared last and so destroyed first, while the core, service and page it refers to still
  // exist.
  std::unique_ptr<App> app_;
};

TEST_F(AppTest, ConnectionSwitch) {
  struct Case {
    const char* what;
    const char* config;  // nullptr: no stored server map
    const char* region;
    bool only_sys_proxy;
    bool on;
    bool core_accepts;
    bool from_tray;
    // Expected:
    bool switched;
    // An empty list means the switch ended before it reached the core, as happens when no server
    // map is stored.
    std::vector<std::string> core_calls;
    uint32_t proxy_enable;
  };
  // In the "DE" case kMap has no such key, so the text holds no servers, and the core double is
  // told to refuse it. The proxy is enabled before the core is started, hence proxy_enable 1
  // beside switched false.
  const std::vector<Case> cases = {
      {"no server map", nullptr, "US", true, true, true, false, false, {}, 0},
      {"no server map from the tray", nullptr, "US", false, true, true, true, false, {}, 0},
      {"a region the map lacks leaves the proxy set", kMap.c_str(), "DE", true, true, false, false, false,
       {"start"}, 1},
      {"TUN mode", kMap.c_str(), "US", false, true, true, false, true, {"start"}, 0},
      {"TUN mode from the tray", kMap.c_str(), "JP", false, true, true, true, true, {"start"}, 0},
      {"system-proxy-only mode", kMap.c_str(), "us", true, true, true, false, true, {"start"}, 1},
      {"off while off", kMap.c_str(), "US", true, false, true, false, true, {"shutdown"}, 0},
      {"off while off from the tray", nullptr, "US", false, false, true, true, true, {"shutdown"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before Renew, so the refusing case relies on core_.Clear() keeping this setting.
    core_.SetAccept(c.core_accepts);
    Renew();
    if (c.config) app_->Store().SetConfig(c.config);
    app_->Store().SetRegion(c.region);
    // Set after startup, so the case's mode replaces whatever startup took from the store.
    app_->SetOnlySysProxy(c.only_sys_proxy);
    // A proxy left set earlier is cleared by every switch.
    ASSERT_FALSE(constant::EnableProxyIn(paths_.SystemProxyFile(), "http://10.9.9.9:1"));

    if (c.from_tray) {
      app_->SendVpnStatusEvent(c.on);
    } else {
      app_->UpdateVpnStatus(c.on);
    }

    EXPECT_EQ(core_.Calls(), c.core_calls);
    EXPECT_EQ(Proxy().ProxyEnable, c.proxy_enable);
    if (c.proxy_enable) {
      EXPECT_EQ(Proxy().ProxyServer, "http://127.0.0.1:15715");
    }
    // A successful switch to off counts as switched, yet must leave IsStart false, so both flags
    // are needed.
    EXPECT_EQ(app_->IsStart(), c.switched && c.on);
    const bool marked_on = TrayItem(ItemID::kConnect).Mark == Marker::kSelected;
    EXPECT_EQ(marked_on, c.switched && c.on);
    std::vector<std::pair<std::string, json>> want_events;
    // Only a tray switch that succeeded is announced to the page; page switches and failed ones
    // leave the list empty.
    if (c.from_tray && c.switched) want_events.emplace_back("vpnStatus", c.on);
    EXPECT_EQ(page_.Events(), want_events);

    if (!c.core_calls.empty() && c.core_calls[0] == "start") {
      const std::string text = core_.Texts().at(0);
      // The newlines around the key match "tun:" only as a whole line, which must be present
      // exactly when the mode is not proxy-only.
      EXPECT_EQ(text.find("\ntun:\n") != std::string::npos, !c.only_sys_proxy);
      const std::string region = c.region;
      const std::string want_host = region == "DE" ? "proxies: [  ]" : region == "JP" ? "\"10.0.0.2\"" : "\"10.0.0.1\"";
      EXPECT_NE(text.find(want_host), std::string::npos) << text;
    }
  }
}

TEST_F(AppTest, LoginResultsAndStores) {
  struct Case {
    const char* what;
    const char* stored_email;
    bool automatic;
    std::string answer;  // "" : the service call fails
    LoginInfo want;
    bool stores;
    size_t requests;
  };
  // The refusals with status 2 and 7 differ only in having text: the first expects user status
  // 100, the second the default 0. Success without expired_date returns status 0 but expects
  // nothing stored.
  const std::vector<Case> cases = {
      {"automatic without a stored address", "", true, kFullLogin, MakeLoginInfo(5, "自动登录失败"), false, 0},
      {"service failure", "", false, "", MakeLoginInfo(5, "网络错误"), false, 1},
      {"refusal with text", "", false, R"({"login_status":2,"login_text":"设备已满"})", MakeLoginInfo(2, "设备已满", 100), false, 1},
      {"refusal without text", "", false, R"({"login_status":7})", MakeLoginInfo(7, ""), false, 1},
      {"success without expired_date", "", false,
       R"({"login_status":0,"user_status":2,"user_text":"已过期","user":{"email":"a@b"}})", MakeLoginInfo(0, "", 2, "已过期"),
       false, 1},
      {"success", "", false, kFullLogin, MakeLoginInfo(0, "", 1, "welcome", "2027-01-31", "hello"), true, 1},
      {"automatic success", "User@Example.com", true, kFullLogin,
       MakeLoginInfo(0, "", 1, "welcome", "2027-01-31", "hello"),
       true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Renew();
    if (*c.stored_email) app_->Store().SetEmail(c.stored_email);
    // Requests from earlier cases are still recorded, so only the difference belongs to this case.
    const size_t before = service_.Requests().size();
    // Queued only when a request is expected, since an unused answer would be left for a later
    // case.
    if (c.requests) service_.Answer(c.answer);

    testing::internal::CaptureStdout();
    LoginInfo got = app_->Login(c.automatic, "user@example.com", "p4ss");
    const std::string out = testing::internal::GetCapturedStdout();

    // LoginInfo has no equality operator, so the JSON forms are compared, which also makes a
    // mismatch readable.
    EXPECT_EQ(ToJSON(got), ToJSON(c.want));
    const std::vector<test::ScriptedService::Request> reqs = service_.Requests();
    // Must stop the test on a mismatch, because the checks below take the last request.
    ASSERT_EQ(reqs.size() - before, c.requests);
    if (c.requests) {
      const auto& r = reqs.back();
      EXPECT_EQ(r.Automatic, c.automatic);
      // The automatic case is called with another address and a password as well; the stored
      // address and an empty password must be sent instead.
      EXPECT_EQ(r.Email, c.automatic ? c.stored_email : "user@example.com");
      EXPECT_EQ(r.Password, c.automatic ? "" : "p4ss");
    }
    if (c.answer.empty()) {
      EXPECT_NE(out.find("login failed: connection refused\n"), std::string::npos);
    }
    constant::DataBase& db = app_->Store();
    // IsLogin reads the store and not the returned status, so it stays false after a success
    // without expired_date.
    EXPECT_EQ(app_->IsLogin(), c.stores);
    if (!c.stores) {
      // A fresh store reports 5, so this value shows that the login wrote no status.
      EXPECT_EQ(db.UserStatus(), 5);
      EXPECT_EQ(db.Config(), "");
      EXPECT_EQ(EventNames(), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(db.UserStatus(), 1);
    EXPECT_EQ(db.ExpiredDate(), "2027-01-31");
    EXPECT_EQ(db.Email(), "User@Example.com");
    // Parsed before comparing, so spacing and key order do not matter.
    EXPECT_EQ(json::parse(db.Config()), json::parse(kMap));
    // Pictures of regions the server map does not offer are dropped.
    const json bg = {{"us", "https://cdn.test/us-bg.png"}};
    const json bt = {{"us", {{"title", "美国"}, {"url", "https://cdn.test/us-b.png"}}}};
    EXPECT_EQ(json::parse(db.BackgroundImg()), bg);
    EXPECT_EQ(json::parse(db.ButtonImg()), bt);
    auto events = page_.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "InitAssets");
    // The page receives the pictures as JSON text inside a string, which is why it is parsed once
    // more below.
    ASSERT_TRUE(events[0].second.is_string());
    EXPECT_EQ(json::parse(events[0].second.get<std::string>()), json({{"background", bg}, {"button", bt}}));
    EXPECT_EQ(app_->GetAssets(),
              R"({"background":{"us":"us_background.png"},"button":{"us":{"title":"美国","url":"us_button.png"}}})");
    EXPECT_EQ(app_->GetExpiredDate(), "2027-01-31");
    EXPECT_EQ(app_->GetUserStatus(), 1);
  }
}

TEST_F(AppTest, NoticeShownUntilCached) {
  Start();
  // One answer for each of the three logins below.
  for (int i = 0; i < 3; ++i) service_.Answer(kFullLogin);
  EXPECT_EQ(app_->Login(false, "a@b", "p").NotificationMsg, "hello");
  // Not cached by the page yet: shown again.
  EXPECT_EQ(app_->Login(false, "a@b", "p").NotificationMsg, "hello");
  app_->CacheNotificationMsg("hello");
  app_->CacheNotificationMsg("");  // changes nothing
  EXPECT_EQ(app_->Store().Notification(), "hello");
  EXPECT_EQ(app_->Login(false, "a@b", "p").NotificationMsg, "");
}

TEST_F(AppTest, RegionAndAssets) {
  Start();
  EXPECT_EQ(app_->GetAssets(), "");  // before any login
  EXPECT_EQ(app_->GetCurrentRegion(), "US");
  // Asking for the region must also have stored the default, because a later start reads the store
  // directly.
  EXPECT_EQ(app_->Store().Region(), "US");

  app_->Store().SetConfig(kMap);
  app_->SetCurrentRegion("JP");  // off: stored only
  EXPECT_EQ(app_->Store().Region(), "JP");
  EXPECT_EQ(core_.Calls(), std::vector<std::string>{});

  // The region change reaches the core only while the connection is on; clearing the calls
  // afterwards leaves just the update to check.
  app_->UpdateVpnStatus(true);
  ASSERT_TRUE(app_->IsStart());
  core_.Clear();
  app_->SetCurrentRegion("US");
  ASSERT_EQ(core_.Calls(), std::vector<std::string>{"update"});
  const std::string text = core_.Texts().at(0);
  // A result of 0 means the text begins with the server list. The update carries servers only, so
  // the rules and dns sections must be absent.
  EXPECT_EQ(text.rfind("proxies:\n", 0), 0u) << text;
  EXPECT_NE(text.find("\"10.0.0.1\""), std::string::npos);
  EXPECT_EQ(text.find("rules:"), std::string::npos);
  EXPECT_EQ(text.find("dns:"), std::string::npos);

  core_.Clear();
  // With the connection on and an unreadable map, the region is still stored and a message
  // printed, but the core gets no update.
  app_->Store().SetConfig("not json");
  testing::internal::CaptureStdout();
  app_->SetCurrentRegion("JP");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("SetCurrentRegion"), std::string::npos) << out;
  EXPECT_EQ(core_.Calls(), std::vector<std::string>{});
  EXPECT_EQ(app_->Store().Region(), "JP");

  // Stored picture maps without entries are left out of the answer.
  app_->Store().SetBackgroundImg("{}");
  app_->Store().SetButtonImg(R"({"jp":{"title":"日本","url":"https://cdn.test/jp.png"}})");
  EXPECT_EQ(app_->GetAssets(), R"({"button":{"jp":{"title":"日本","url":"jp_button.png"}}})");
  // One entry of the wrong type empties the whole answer, although the background map is still
  // valid.
  app_->Store().SetButtonImg(R"({"jp":"not an object"})");
  EXPECT_EQ(app_->GetAssets(), "");
}

TEST_F(AppTest, StartupModeLogoutAndVersion) {
  Start(1);
  // The stored 1 reaches this flag through the tray, which calls the mode setter during startup.
  EXPECT_TRUE(app_->OnlySysProxy());
  EXPECT_TRUE(TrayItem(ItemID::kSysProxyOnly).Checked);
  EXPECT_TRUE(TrayItem(ItemID::kHTTPAddress).Visible);
  EXPECT_EQ(page_.Notes(), std::vector<std::string>{"debug version: 1.4.2"});
  EXPECT_EQ(app_->GetVersion(), "1.4.2");
  EXPECT_TRUE(app_->CheckVersion());
  service_.SetNewerVersion(true);
  EXPECT_FALSE(app_->CheckVersion());

  // The mode setter stores the mode and leaves a running connection alone.
  app_->Store().SetConfig(kMap);
  // Started in proxy-only mode, so the system proxy is set. The mode changes below do not touch
  // it, and the check before the logout relies on that.
  app_->UpdateVpnStatus(true);
  core_.Clear();
  app_->SetOnlySysProxy(false);
  EXPECT_EQ(app_->Store().VPNMode(), 0);
  EXPECT_EQ(core_.Calls(), std::vector<std::string>{});
  app_->SetOnlySysProxy(true);
  EXPECT_EQ(app_->Store().VPNMode(), 1);

  // Logout shuts the core down and clears the proxy but keeps isStart and the
  // tray's marks; the notice and pictures stay stored.
  service_.Answer(kFullLogin);
  // A login makes no core calls, so the list checked after the logout holds only the shutdown.
  app_->Login(false, "a@b", "p");
  app_->CacheNotificationMsg("hello");
  ASSERT_TRUE(app_->IsLogin());
  ASSERT_EQ(Proxy().ProxyEnable, 1u);
  app_->Logout();
  EXPECT_EQ(core_.Calls(), std::vector<std::string>{"shutdown"});
  EXPECT_EQ(Proxy().ProxyEnable, 0u);
  EXPECT_FALSE(app_->IsLogin());
  // With the address gone, a later automatic login would fail before asking the service.
  EXPECT_EQ(app_->Store().Email(), "");
  EXPECT_EQ(app_->Store().Notification(), "hello");
  EXPECT_NE(app_->GetAssets(), "");
  EXPECT_TRUE(app_->IsStart());
  EXPECT_EQ(TrayItem(ItemID::kConnect).Mark, Marker::kSelected);

  // The tray's show and quit reach the window.
  page_.Clear();
  app_->Tray().Click(ItemID::kShow);
  app_->Tray().Click(ItemID::kQuit);
  EXPECT_EQ(page_.Notes(), (std::vector<std::string>{"show", "quit"}));
}

TEST_F(AppTest, PageAndTraySwitchesRunOneAfterTheOther) {
  Start();
  app_->Store().SetConfig(kMap);
  core_.Hold();
  std::thread page([&] { app_->UpdateVpnStatus(true); });
  // Waits until the start is inside the core, so the page thread is known to hold the switch mutex
  // before the tray is clicked.
  ASSERT_TRUE(core_.WaitHeld());
  app_->Tray().Click(ItemID::kDisconnect);  // on the tray's worker
  // Gives the tray's worker time to reach the mutex. A slow worker cannot fail the check below,
  // since the list then holds just the start anyway.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(core_.Calls(), std::vector<std::string>{"start"});  // the tray's switch waits
  core_.Release();
  page.join();
  // Joining covers only the page's switch; the tray's runs on its own worker and must finish
  // before the results are read.
  app_->Tray().WaitIdle();
  EXPECT_EQ(core_.Calls(), (std::vector<std::string>{"start", "shutdown"}));
  // A peak of 1 shows that the start and the shutdown never overlapped inside the core.
  EXPECT_EQ(core_.MaxActive(), 1);
  EXPECT_FALSE(app_->IsStart());
  // The page's own switch emits nothing, so the tray's switch to off is the one event.
  EXPECT_EQ(page_.Events(), (std::vector<std::pair<std::string, json>>{{"vpnStatus", false}}));
  EXPECT_EQ(TrayItem(ItemID::kDisconnect).Mark, Marker::kSelected);
}

}  // namespace
}  // namespace desktop::app
