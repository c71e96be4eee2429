// The desktop application's service client against a stand-in service
// (tests/fake_service/fake_service.py: python3 with python3-cryptography)
// over HTTPS with a throw-away CA. The stand-in opens every login body with
// its own implementation of the sealing and keeps a journal of requests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/constant/service.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/testing/wait.h"
#include "test_paths.h"
#include "tests/interop/fake_service.h"

namespace desktop::constant {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string& kKey = test::kFakeServiceKey;
const std::string& kSeed = test::kFakeServiceSeed;


// The test thread awaits a call of the client (on a runtime worker).
template <class T>
T Await(Task<T> call) {
  return core::BlockOn(std::move(call));
}

// A file that cannot be opened gives "", so a missing picture shows up as a failed comparison with
// its expected bytes.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Any failure of stat counts as absent, not only a missing file.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

using test::FakeService;

bool HavePeers() { return test::HaveFakeServicePeers(); }

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!HavePeers()) return;  // recorded as a skip, or a failure under CI
    service_ = std::make_unique<FakeService>();
    ASSERT_TRUE(service_->Ready());
  }
  // Returned by value, so a test can change one field, such as the CA file, the idle limit or the
  // base URL, before it makes its client. The default limit of 20 s is longer than the longest
  // stall used here (10 s), so a timeout occurs only where a test passes a shorter one.
  ServiceOptions Options(std::chrono::nanoseconds timeout = 20s) const {
    ServiceOptions o;
    o.BaseURL = service_->BaseURL();
    o.LoginKey = kKey;
    o.IVSeed = kSeed;
    o.DNSServer = "127.0.0.1:9";  // never asked: the base URL is an address
    o.CAFile = service_->CAFile();
    o.PicturesDir = pictures_.Path();
    o.Device = DeviceID{"0123456789abcdef", "Debian GNU/Linux", "12", "desk-1", "Linux"};
    o.Timeout = timeout;
    return o;
  }
  std::string Picture(const std::string& name) const { return pictures_.Path() + "/" + name; }

  std::unique_ptr<FakeService> service_;
  core::test::TempDir pictures_;
};

TEST_F(ServiceTest, LoginAnswersDecodedOrRefused) {
  ServiceClient client(Options());
  struct Case {
    const char* what;
    Json login;
    bool ok;
    // Compared only when ok is true; the refused rows carry 0 as filler.
    int64_t status;
  };
  const Json user = {{"email", "User@Example.com"},
                     {"expired_date", "2027-01-31"},
                     {"noti", "notice"},
                     {"traffic", {{"conf2", {{"us", {{{"host", "127.0.0.1"}, {"port", 4433}, {"uuid", "u"}}}}}}}}};
  // The ok column tells whether the answer decoded, not whether the login was accepted. A refusal
  // such as login_status 7 is still a value, and so is a 500 page with login_status 9. A missing
  // login_status, or a number sent as text, even a port deep inside conf2, turns the whole answer
  // into an error.
  const std::vector<Case> cases = {
      {"logged in", {{"body", {{"login_status", 0}, {"user_status", 1}, {"user", user}}}}, true, 0},
      {"expired", {{"body", {{"login_status", 0}, {"user_status", 2}, {"user_text", "已过期"}}}}, true, 0},
      {"device limit", {{"body", {{"login_status", 2}, {"login_text", "设备已满"}}}}, true, 2},
      {"device removed", {{"body", {{"login_status", 3}, {"login_text", "已移除"}}}}, true, 3},
      {"other refusal", {{"body", {{"login_status", 7}}}}, true, 7},
      {"an error page is still decoded", {{"status", 500}, {"body", {{"login_status", 9}}}}, true, 9},
      {"no login_status", {{"body", {{"login_text", "x"}}}}, false, 0},
      {"status as text", {{"body", {{"login_status", "0"}}}}, false, 0},
      {"port as text", {{"body", {{"login_status", 0}, {"user", {{"traffic", {{"conf2", {{"us", {{{"port", "1"}}}}}}}}}}}}},
       false, 0},
      {"not JSON", {{"raw", "<html>busy</html>"}}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_->SetScenario({{"login", c.login}});
    Result<LoginModel> m = Await(client.Login("user@example.com", "secret", false));
    // Has to be fatal: m is dereferenced below, which an error result does not allow.
    ASSERT_EQ(m.ok(), c.ok) << (m ? "" : m.error().Message());
    if (!c.ok) continue;
    EXPECT_EQ(m->LoginStatus, c.status);
  }
  // The first row is played once more because the loop's results are gone, this time to look
  // inside the decoded user.
  service_->SetScenario({{"login", cases[0].login}});
  Result<LoginModel> m = Await(client.Login("user@example.com", "secret", false));
  ASSERT_TRUE(m);
  // Each level is tested before the next is reached through it, so an absent one fails here
  // instead of being dereferenced below.
  ASSERT_TRUE(m->User && m->User->Traffic && m->User->Traffic->Conf2);
  const Reality& r = m->User->Traffic->Conf2->at("us").at(0);
  EXPECT_EQ(r.Host, "127.0.0.1");
  EXPECT_EQ(r.Port, 4433);
  EXPECT_EQ(m->User->ExpiredDate, "2027-01-31");
}

TEST_F(ServiceTest, BodiesHeadersAndTrace) {
  ServiceClient client(Options());
  service_->SetScenario({{"login", {{"body", {{"login_status", 1}}}}}});
  // Only the first login is captured. It has to open the client's first connection, so the connect
  // lines must appear; a later request may reuse that connection.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(Await(client.Login("user@example.com", "p4ss", false)));
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(Await(client.Login("user@example.com", "ignored", true)));

  Json j = service_->Journal();
  ASSERT_EQ(j.size(), 2u) << j.dump();
  EXPECT_EQ(j[0]["path"], "/user/login_v2");
  // Compared as a JSON array, so the order of the keys counts as well as their names.
  EXPECT_EQ(j[0]["keys"], Json({"email", "device_id", "password", "device_name", "device_spec", "device_os"}));
  Json body = Json::parse(j[0]["body"].get<std::string>());
  EXPECT_EQ(body["password"], "p4ss");
  EXPECT_EQ(body["device_id"], "0123456789abcdef");
  // Joined from two fields of the Device in Options, "Debian GNU/Linux" and "12".
  EXPECT_EQ(body["device_os"], "Debian GNU/Linux 12");
  EXPECT_EQ(body["device_spec"], "Linux");
  // An automatic login sends the address and the device id, never a password.
  EXPECT_EQ(j[1]["path"], "/user/check_by_app_v2");
  EXPECT_EQ(j[1]["keys"], Json({"email", "device_id"}));
  EXPECT_EQ(j[1]["body"].get<std::string>().find("ignored"), std::string::npos);

  const Json& h = j[0]["headers"];
  EXPECT_EQ(h["User-Agent"], std::string(kUserAgent));
  EXPECT_EQ(h["Connection"], "Keep-Alive");
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // boundary itself open.
  EXPECT_EQ(h["Content-Type"].get<std::string>().rfind("multipart/form-data; boundary=", 0), 0u);

  EXPECT_NE(out.find("Login: user@example.com\n"), std::string::npos) << out;
  size_t at = 0;
  // Each search starts where the previous line was found, so the lines must appear in this order.
  // One that occurs only earlier in the output fails just like one that is missing.
  for (const char* line : {"Connect start: ", "Connect done: ", "Got Conn: ", "Got first response byte: ",
                           "Response done: ", "Total time: "}) {
    size_t next = out.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << " in\n" << out;
    at = next;
  }
}

TEST_F(ServiceTest, PicturesStoredOnlyOnSuccessAndOnlyWhenAbsent) {
  // Only the bytes of the us background vary between calls. The other pictures cover a good
  // button, a background answered with 404, and a region key, "../evil", that would lead out of
  // the pictures folder if it were used as a file name.
  auto scenario = [&](const std::string& us_picture) {
    Json assets = {{"background", {{"us", service_->URL("pic/us_bg")}, {"jp", service_->URL("pic/jp_bg")}}},
                   {"button", {{"us", {{"title", "美国"}, {"url", service_->URL("pic/us_btn")}}},
                               {"../evil", {{"title", "x"}, {"url", service_->URL("pic/us_btn")}}}}}};
    return Json{{"login", {{"body", {{"login_status", 0}, {"user", {{"traffic", {{"assets", assets}}}}}}}}},
                {"pictures",
                 {{"/pic/us_bg", {{"raw", us_picture}}},
                  {"/pic/us_btn", {{"raw", "button bytes"}}},
                  {"/pic/jp_bg", {{"status", 404}, {"raw", "not here"}}}}}};
  };
  ServiceClient client(Options());
  service_->SetScenario(scenario("first background"));
  ASSERT_TRUE(Await(client.Login("user@example.com", "p", false)));
  // The login's result does not mean that the pictures have been written, so the downloads are
  // awaited before the folder is read.
  client.WaitDownloads();
  EXPECT_EQ(Slurp(Picture("us_background.png")), "first background");
  EXPECT_EQ(Slurp(Picture("us_button.png")), "button bytes");
  EXPECT_FALSE(Exists(Picture("jp_background.png")));  // a 404 page is no picture
  // The path that "../evil" plus "_button.png" would give, one level above the pictures folder.
  EXPECT_FALSE(Exists(pictures_.Path() + "/../evil_button.png"));

  // A second login fetches again but replaces nothing.
  service_->SetScenario(scenario("second background"));
  ASSERT_TRUE(Await(client.Login("user@example.com", "p", false)));
  client.WaitDownloads();
  EXPECT_EQ(Slurp(Picture("us_background.png")), "first background");
  int fetched = 0;
  for (const Json& e : service_->Journal()) fetched += e["path"] == "/pic/us_bg";
  // The journal began again with the second scenario, so this 1 is the second login's own request:
  // the picture was fetched, yet the stored file kept its first bytes.
  EXPECT_EQ(fetched, 1);

  // A refused login fetches nothing.
  service_->SetScenario({{"login", {{"body", {{"login_status", 2}, {"user", scenario("x")["login"]["body"]["user"]}}}}}});
  ASSERT_TRUE(Await(client.Login("user@example.com", "p", false)));
  client.WaitDownloads();
  // The single entry is the login itself. Its user carried the same picture URLs as before, so the
  // login_status of 2 is what held the downloads back.
  EXPECT_EQ(service_->Journal().size(), 1u);
}

TEST_F(ServiceTest, VersionCheck) {
  ServiceClient client(Options());
  struct Case {
    Json version;
    bool up_to_date;
  };
  // True means that there is nothing to update to. Among these rows 1.4.2 still counts as current
  // and 1.4.3 as newer. The parts compare as numbers: 1.10.0 is newer because 10 > 4, although as
  // text it would sort before 1.4.2. An answer without a usable version, be it garbage, absent, a
  // number or not JSON, counts as up to date.
  const Case cases[] = {
      {{{"body", {{"v", "1.4.2"}, {"build", 7}}}}, true},
      {{{"body", {{"v", "1.4.1"}}}}, true},
      {{{"body", {{"v", "1.4.3"}, {"changelog", "fixes"}}}}, false},
      {{{"body", {{"v", "1.10.0"}}}}, false},
      {{{"body", {{"v", "garbage"}}}}, true},
      {{{"body", Json::object()}}, true},
      {{{"body", {{"v", 143}}}}, true},
      {{{"raw", "not json"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.dump());
    service_->SetScenario({{"version", c.version}});
    EXPECT_EQ(Await(client.CheckVersion()), c.up_to_date);
  }
  Json j = service_->Journal();
  // One entry, although the loop made a request per row: the journal covers the last scenario
  // only.
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["path"], "/app/pc_version");
  EXPECT_EQ(j[0]["headers"]["Content-Type"], "application/json");
}

TEST_F(ServiceTest, FailuresAndTheTimeLimit) {
  // An unknown CA: the certificate check fails; the version check says
  // "up to date".
  ServiceOptions untrusted = Options();
  untrusted.CAFile.clear();
  ServiceClient strict(untrusted);
  service_->SetScenario({{"login", {{"body", {{"login_status", 0}}}}}, {"version", {{"body", {{"v", "9.0.0"}}}}}});
  EXPECT_FALSE(Await(strict.Login("user@example.com", "p", false)));
  // The scenario offers 9.0.0, which would give false had it been read, so true can come only from
  // the failure.
  EXPECT_TRUE(Await(strict.CheckVersion()));
  // The connection failed during the TLS handshake, before any request was sent.
  EXPECT_TRUE(service_->Journal().empty());

  // A service that answers nothing within the limit.
  ServiceClient client(Options(1s));
  service_->SetScenario({{"login", {{"stall", 10}, {"body", {{"login_status", 0}}}}},
                         {"version", {{"stall", 10}, {"body", {{"v", "9.0.0"}}}}}});
  auto start = std::chrono::steady_clock::now();
  Result<LoginModel> m = Await(client.Login("user@example.com", "p", false));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Timeout()) << m.error().Message();
  // 5 s lies between the limit of 1 s and the stall of 10 s: it leaves room for a slow machine,
  // yet fails if the client waited for the answer.
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(Await(client.CheckVersion()));
}

// The service's name goes to the client's own name server (dnsmasq here),
// never to the system's.
TEST_F(ServiceTest, NameResolvedByTheClientsOwnServer) {
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  core::test::TempDir dir;
  const uint16_t port = core::test::FreeUdpTcpPort();
  // This server knows one name, service.test. It reads neither resolv.conf nor the hosts file, and
  // --local=/#/ keeps it from forwarding any other name, so an unknown one is refused here and
  // never leaves the machine.
  core::test::Peer dns({"dnsmasq", "-k", "--log-facility=-", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                        "--bind-interfaces", "--listen-address=127.0.0.1", "--port=" + std::to_string(port),
                        "--pid-file=", "--user=root", "--host-record=service.test,127.0.0.1", "--local=/#/"},
                       dir.Path());
  // The log line shows that the server is up; a query sent earlier could find no one listening.
  ASSERT_TRUE(dns.WaitForLogLine("started, version", 5s));

  ServiceOptions o = Options();
  o.BaseURL = "https://service.test:" + service_->BaseURL().substr(std::string("https://127.0.0.1:").size());
  o.DNSServer = "127.0.0.1:" + std::to_string(port);
  ServiceClient client(o);
  service_->SetScenario({{"login", {{"body", {{"login_status", 0}}}}}});
  testing::internal::CaptureStdout();
  Result<LoginModel> m = Await(client.Login("user@example.com", "p", true));
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_NE(out.find("DNS start: "), std::string::npos) << out;
  EXPECT_LT(out.find("DNS start: "), out.find("DNS done: "));
  EXPECT_LT(out.find("DNS done: "), out.find("Connect start: "));

  // A name the server does not know fails the login.
  o.BaseURL = "https://unknown.test:1/";
  ServiceClient lost(o);
  EXPECT_FALSE(Await(lost.Login("user@example.com", "p", true)));
}

// Requests share a kept-alive connection unless the service ends it; one it
// ended while the connection was idle is retried once on a new connection.
TEST_F(ServiceTest, KeptAliveConnectionsAreReused) {
  struct Case {
    const char* what;
    Json answer;  // added to every answer of the scenario
    int accepted;
  };
  // Every case sends three requests: login, version check, automatic login. One connection carries
  // them all when it is kept, and each needs its own when the service closes after an answer,
  // announced or not.
  const Case cases[] = {
      {"kept alive", Json::object(), 1},
      {"the service says close", {{"close", true}}, 3},
      {"the service closes without saying so", {{"drop", true}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json login = {{"body", {{"login_status", 1}}}};
    Json version = {{"body", {{"v", "1.4.3"}}}};
    login.update(c.answer);
    version.update(c.answer);
    service_->SetScenario({{"login", login}, {"version", version}});
    // A new client for each case, so no idle connection from the previous one lowers the count.
    ServiceClient client(Options());
    const int before = service_->Accepted();
    Result<LoginModel> first = Await(client.Login("user@example.com", "p", false));
    ASSERT_TRUE(first) << first.error().Message();
    // A failed check would report true, so false also proves that this request got its answer.
    EXPECT_FALSE(Await(client.CheckVersion()));  // answered: a newer version
    Result<LoginModel> second = Await(client.Login("user@example.com", "p", true));
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(service_->Accepted() - before, c.accepted);
    EXPECT_EQ(service_->Journal().size(), 3u);  // each request reached the service once
  }
}

// Four requests at once need four connections; afterwards only the idle
// limit's two stay open, and the next four reuse those two.
TEST_F(ServiceTest, TheIdleLimitHolds) {
  ServiceOptions o = Options();
  o.MaxIdleConns = 2;
  ServiceClient client(o);
  // Holding each answer for a second keeps the four requests overlapping. With instant answers an
  // early one could hand its connection to a later one, and fewer than four would be opened.
  service_->SetScenario({{"version", {{"stall", 1}, {"body", {{"v", "1.4.3"}}}}}});
  auto four_at_once = [&] {
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < 4; i++) {
      calls.push_back(asio::co_spawn(core::Runtime::Default().NextExecutor(), client.CheckVersion(),
                                     asio::use_future));
    }
    // The futures are read only after all four calls have been started; reading each inside the
    // loop above would run them one after another.
    for (auto& call : calls) EXPECT_FALSE(call.get());
  };
  const int before = service_->Accepted();
  four_at_once();
  EXPECT_EQ(service_->Accepted() - before, 4);
  // Polled, because the service may notice the surplus connections closing some time after the
  // answers are in.
  EXPECT_TRUE(core::test::WaitUntil([&] { return service_->Open() == 2; })) << service_->Open();
  four_at_once();
  // The second round reuses the two idle connections and opens two more: 4 + 2 = 6.
  EXPECT_EQ(service_->Accepted() - before, 6);
  EXPECT_TRUE(core::test::WaitUntil([&] { return service_->Open() == 2; })) << service_->Open();
}

// A caller awaiting an answer keeps its thread: another task of the same
// single-threaded loop (a window's, say) runs on while the request is out.
TEST_F(ServiceTest, CallsDoNotBlockTheirCaller) {
  using namespace asio::experimental::awaitable_operators;
  ServiceClient client(Options());
  service_->SetScenario({{"version", {{"stall", 2}, {"body", {{"v", "1.4.3"}}}}}});
  asio::io_context loop;
  std::optional<bool> answer;
  int ticks_in_flight = 0;
  // The coroutine reaches its captures through this lambda object, so it needs a name and a life
  // longer than the loop's run. The same holds for ticker.
  auto call = [&]() -> Task<void> { answer = co_await client.CheckVersion(); };
  auto ticker = [&]() -> Task<void> {
    asio::steady_timer timer(loop);
    // Bounded, so that the ticker ends even if no answer comes: 1000 waits of 10 ms take at least
    // 10 s.
    for (int i = 0; i < 1000 && !answer; i++) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
      // Checked again after the wait, since the answer may have come meanwhile; only ticks with
      // the request still out are counted.
      if (!answer) ticks_in_flight++;
    }
  };
  bool done = false;
  // The joined task completes once both parts have. An exception from either reaches the handler,
  // which rethrows it out of run_for into the test.
  asio::co_spawn(loop, call() && ticker(), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  loop.run_for(30s);
  ASSERT_TRUE(done);
  EXPECT_EQ(answer, false);
  // A stall of 2 s leaves room for up to about 200 ticks of 10 ms. Asking for 10 tolerates a
  // loaded machine, while a call that blocked the loop would leave the count near zero.
  EXPECT_GE(ticks_in_flight, 10);
}

// Close ends a request still waiting for its answer at once.
TEST_F(ServiceTest, CloseEndsARequestInFlight) {
  ServiceClient client(Options());
  service_->SetScenario({{"login", {{"stall", 10}, {"body", {{"login_status", 0}}}}}});
  std::future<Result<LoginModel>> call = asio::co_spawn(
      core::Runtime::Default().NextExecutor(), client.Login("user@example.com", "p", false), asio::use_future);
  // The journal entry shows that the request has arrived, so Close meets a call waiting for its
  // answer and not one still connecting.
  ASSERT_TRUE(core::test::WaitUntil([&] { return service_->Journal().size() == 1; }));
  client.Close();
  // 5 s is shorter than both the 10 s stall and the client's 20 s limit, so neither the answer nor
  // a timeout can have ended the call.
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  Result<LoginModel> m = call.get();
  EXPECT_FALSE(m);
}

}  // namespace
}  // namespace desktop::constant
