// The desktop application's service client against a stand-in service
// (tests/fake_service/fake_service.py: python3 with python3-cryptography)
// over HTTPS with a throw-away CA. The stand-in opens every login body with
// its own implementation of the sealing and keeps a journal of requests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "desktop/constant/service.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "test_paths.h"

namespace desktop::constant {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string kKey = "QWERTYUIOPASDFGHJKLZXCVBNMQWERTY";
const std::string kSeed = "0123456789abcdefXYZ";

std::string Run(const std::string& cmd) { return core::test::RunCommand(cmd).out; }

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class FakeService {
 public:
  FakeService()
      : peer_({"/usr/bin/python3", std::string(FAKE_SERVICE), dir_.Path(), kKey, kSeed}, dir_.Path()) {
    if (!peer_.WaitForLogLine("ready ", 20s)) return;
    std::istringstream line(peer_.Output().substr(peer_.Output().find("ready ") + 6));
    line >> https_port_ >> control_port_;
  }
  bool Ready() const { return https_port_ != 0 && control_port_ != 0; }
  std::string BaseURL() const { return "https://127.0.0.1:" + std::to_string(https_port_) + "/"; }
  std::string URL(const std::string& path) const { return BaseURL() + path; }
  std::string CAFile() const { return dir_.Path() + "/ca.pem"; }

  void SetScenario(const Json& s) {
    const std::string file = dir_.Write("scenario.json", s.dump());
    Post("/scenario", file);
    Post("/reset", "/dev/null");
  }
  Json Journal() const {
    return Json::parse(Run("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(control_port_) + "/journal"));
  }

 private:
  void Post(const std::string& path, const std::string& file) {
    (void)Run("curl -s --max-time 10 -X POST --data-binary @" + file + " http://127.0.0.1:" +
              std::to_string(control_port_) + path);
  }
  core::test::TempDir dir_;
  core::test::Peer peer_;
  int https_port_ = 0;
  int control_port_ = 0;
};

bool HavePeers() {
  if (!core::test::RequirePeer("curl")) return false;
  return core::test::Require(std::system("/usr/bin/python3 -c 'import cryptography' >/dev/null 2>&1") == 0,
                             "python3-cryptography");
}

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!HavePeers()) return;  // recorded as a skip, or a failure under CI
    service_ = std::make_unique<FakeService>();
    ASSERT_TRUE(service_->Ready());
  }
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
    int64_t status;
  };
  const Json user = {{"email", "User@Example.com"},
                     {"expired_date", "2027-01-31"},
                     {"noti", "notice"},
                     {"traffic", {{"conf2", {{"us", {{{"host", "127.0.0.1"}, {"port", 4433}, {"uuid", "u"}}}}}}}}};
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
    Result<LoginModel> m = client.Login("user@example.com", "secret", false);
    ASSERT_EQ(m.ok(), c.ok) << (m ? "" : m.error().Message());
    if (!c.ok) continue;
    EXPECT_EQ(m->LoginStatus, c.status);
  }
  service_->SetScenario({{"login", cases[0].login}});
  Result<LoginModel> m = client.Login("user@example.com", "secret", false);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->User && m->User->Traffic && m->User->Traffic->Conf2);
  const Reality& r = m->User->Traffic->Conf2->at("us").at(0);
  EXPECT_EQ(r.Host, "127.0.0.1");
  EXPECT_EQ(r.Port, 4433);
  EXPECT_EQ(m->User->ExpiredDate, "2027-01-31");
}

TEST_F(ServiceTest, BodiesHeadersAndTrace) {
  ServiceClient client(Options());
  service_->SetScenario({{"login", {{"body", {{"login_status", 1}}}}}});
  testing::internal::CaptureStdout();
  ASSERT_TRUE(client.Login("user@example.com", "p4ss", false));
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(client.Login("user@example.com", "ignored", true));

  Json j = service_->Journal();
  ASSERT_EQ(j.size(), 2u) << j.dump();
  EXPECT_EQ(j[0]["path"], "/user/login_v2");
  EXPECT_EQ(j[0]["keys"], Json({"email", "device_id", "password", "device_name", "device_spec", "device_os"}));
  Json body = Json::parse(j[0]["body"].get<std::string>());
  EXPECT_EQ(body["password"], "p4ss");
  EXPECT_EQ(body["device_id"], "0123456789abcdef");
  EXPECT_EQ(body["device_os"], "Debian GNU/Linux 12");
  EXPECT_EQ(body["device_spec"], "Linux");
  // An automatic login sends the address and the device id, never a password.
  EXPECT_EQ(j[1]["path"], "/user/check_by_app_v2");
  EXPECT_EQ(j[1]["keys"], Json({"email", "device_id"}));
  EXPECT_EQ(j[1]["body"].get<std::string>().find("ignored"), std::string::npos);

  const Json& h = j[0]["headers"];
  EXPECT_EQ(h["User-Agent"], std::string(kUserAgent));
  EXPECT_EQ(h["Connection"], "Keep-Alive");
  EXPECT_EQ(h["Content-Type"].get<std::string>().rfind("multipart/form-data; boundary=", 0), 0u);

  EXPECT_NE(out.find("Login: user@example.com\n"), std::string::npos) << out;
  size_t at = 0;
  for (const char* line : {"Connect start: ", "Connect done: ", "Got Conn: ", "Got first response byte: ",
                           "Response done: ", "Total time: "}) {
    size_t next = out.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << " in\n" << out;
    at = next;
  }
}

TEST_F(ServiceTest, PicturesStoredOnlyOnSuccessAndOnlyWhenAbsent) {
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
  ASSERT_TRUE(client.Login("user@example.com", "p", false));
  client.WaitDownloads();
  EXPECT_EQ(Slurp(Picture("us_background.png")), "first background");
  EXPECT_EQ(Slurp(Picture("us_button.png")), "button bytes");
  EXPECT_FALSE(Exists(Picture("jp_background.png")));  // a 404 page is no picture
  EXPECT_FALSE(Exists(pictures_.Path() + "/../evil_button.png"));

  // A second login fetches again but replaces nothing.
  service_->SetScenario(scenario("second background"));
  ASSERT_TRUE(client.Login("user@example.com", "p", false));
  client.WaitDownloads();
  EXPECT_EQ(Slurp(Picture("us_background.png")), "first background");
  int fetched = 0;
  for (const Json& e : service_->Journal()) fetched += e["path"] == "/pic/us_bg";
  EXPECT_EQ(fetched, 1);

  // A refused login fetches nothing.
  service_->SetScenario({{"login", {{"body", {{"login_status", 2}, {"user", scenario("x")["login"]["body"]["user"]}}}}}});
  ASSERT_TRUE(client.Login("user@example.com", "p", false));
  client.WaitDownloads();
  EXPECT_EQ(service_->Journal().size(), 1u);
}

TEST_F(ServiceTest, VersionCheck) {
  ServiceClient client(Options());
  struct Case {
    Json version;
    bool up_to_date;
  };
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
    EXPECT_EQ(client.CheckVersion(), c.up_to_date);
  }
  Json j = service_->Journal();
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
  EXPECT_FALSE(strict.Login("user@example.com", "p", false));
  EXPECT_TRUE(strict.CheckVersion());
  EXPECT_TRUE(service_->Journal().empty());

  // A service that answers nothing within the limit.
  ServiceClient client(Options(1s));
  service_->SetScenario({{"login", {{"stall", 10}, {"body", {{"login_status", 0}}}}},
                         {"version", {{"stall", 10}, {"body", {{"v", "9.0.0"}}}}}});
  auto start = std::chrono::steady_clock::now();
  Result<LoginModel> m = client.Login("user@example.com", "p", false);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Timeout()) << m.error().Message();
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(client.CheckVersion());
}

// The service's name goes to the client's own name server (dnsmasq here),
// never to the system's.
TEST_F(ServiceTest, NameResolvedByTheClientsOwnServer) {
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  core::test::TempDir dir;
  const uint16_t port = core::test::FreeUdpTcpPort();
  core::test::Peer dns({"dnsmasq", "-k", "--log-facility=-", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                        "--bind-interfaces", "--listen-address=127.0.0.1", "--port=" + std::to_string(port),
                        "--pid-file=", "--user=root", "--host-record=service.test,127.0.0.1", "--local=/#/"},
                       dir.Path());
  ASSERT_TRUE(dns.WaitForLogLine("started, version", 5s));

  ServiceOptions o = Options();
  o.BaseURL = "https://service.test:" + service_->BaseURL().substr(std::string("https://127.0.0.1:").size());
  o.DNSServer = "127.0.0.1:" + std::to_string(port);
  ServiceClient client(o);
  service_->SetScenario({{"login", {{"body", {{"login_status", 0}}}}}});
  testing::internal::CaptureStdout();
  Result<LoginModel> m = client.Login("user@example.com", "p", true);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_NE(out.find("DNS start: "), std::string::npos) << out;
  EXPECT_LT(out.find("DNS start: "), out.find("DNS done: "));
  EXPECT_LT(out.find("DNS done: "), out.find("Connect start: "));

  // A name the server does not know fails the login.
  o.BaseURL = "https://unknown.test:1/";
  ServiceClient lost(o);
  EXPECT_FALSE(lost.Login("user@example.com", "p", true));
}

}  // namespace
}  // namespace desktop::constant
