// The application object over its real surroundings: the service client
// against the stand-in service, and the core of this process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/app/app.h"
#include "desktop/app/app_test_support.h"
#include "core/component/mmdb/test_writer.h"
#include "core/constant/path.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "tests/interop/fake_service.h"

namespace desktop::app {
namespace {

using Json = nlohmann::ordered_json;

class AppServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!desktop::test::HaveFakeServicePeers()) return;  // recorded as a skip, or a failure under CI
    service_ = std::make_unique<desktop::test::FakeService>();
    ASSERT_TRUE(service_->Ready());
    client_ = MakeClientService(service_->Options(pictures_.Path()));
    Result<constant::Paths> p = constant::MakePaths(home_.Path());
    ASSERT_TRUE(p) << p.error().Message();
    app_ = std::make_unique<App>(*p, core_, *client_);
    app_->InitConfig(p->Store);
    app_->startup(page_);
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp gave up early, and app_ is then still null.
    if (app_) app_->shutdown();
  }

  // Members end in reverse order: the App goes first, then the page, core, client and service it
  // was built on, and the folders last.
  core::test::TempDir home_, pictures_;
  std::unique_ptr<desktop::test::FakeService> service_;
  std::unique_ptr<Service> client_;
  test::RecordingCore core_;
  test::RecordingPage page_;
  std::unique_ptr<App> app_;
};

TEST_F(AppServiceTest, LoginAutomaticLoginAndVersion) {
  // A non-fatal failure recorded in SetUp does not keep gtest from running the body, which would
  // then use a null service.
  if (!service_) return;
  const Json map = {{"us", {{{"host", "10.0.0.1"}, {"port", 443}, {"uuid", "u"}}}}};
  const Json user = {{"email", "User@Example.com"}, {"expired_date", "2027-01-31"}, {"noti", "hi"},
                     {"traffic", {{"conf2", map}}}};
  service_->SetScenario({{"login", {{"body", {{"login_status", 0}, {"user_status", 1}, {"user", user}}}}},
                         {"version", {{"body", {{"v", "9.0.0"}}}}}});

  LoginInfo info = app_->Login(false, "user@example.com", "p4ss");
  EXPECT_EQ(ToJSON(info), ToJSON(MakeLoginInfo(0, "", 1, "", "2027-01-31", "hi")));
  EXPECT_TRUE(app_->IsLogin());
  // The store holds the conf2 object alone, without the user or traffic levels around it.
  EXPECT_EQ(Json::parse(app_->Store().Config()), map);
  // Address and password are empty here, so the App has to supply the address from what the first
  // login left behind; the journal check below shows which spelling it kept.
  info = app_->Login(true, "", "");
  EXPECT_EQ(info.LoginStatus, 0);
  EXPECT_FALSE(app_->CheckVersion());

  Json j = service_->Journal();
  ASSERT_EQ(j.size(), 3u) << j.dump();
  EXPECT_EQ(j[0]["path"], "/user/login_v2");
  // The automatic login sends the address as the service spelt it.
  EXPECT_EQ(j[1]["path"], "/user/check_by_app_v2");
  EXPECT_EQ(Json::parse(j[1]["body"].get<std::string>())["email"], "User@Example.com");
  EXPECT_EQ(j[2]["path"], "/app/pc_version");

  // An answer that does not decode is the network failure.
  service_->SetScenario({{"login", {{"raw", "<html>busy</html>"}}}});
  // The capture spans this one call and ends before the checks, so their own messages still reach
  // the terminal.
  testing::internal::CaptureStdout();
  info = app_->Login(false, "user@example.com", "p4ss");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ToJSON(info), ToJSON(MakeLoginInfo(5, "网络错误")));
  EXPECT_NE(out.find("login failed: "), std::string::npos);
}

// A port on 127.0.0.1 that this test holds open, and one it freed.
int BoundPort(int* fd) {
  *fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // 0 reports failure, which no bound socket has as its port. The zeroed sin_port above asks the
  // kernel to choose one.
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(*fd, 1) != 0) return 0;
  socklen_t len = sizeof a;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(LibCore, StartCountsOnlyWhenTheListenersListen) {
  // The core's home holds the country database, so nothing is downloaded.
  if (!core::test::RequirePeer("perl", "libmaxmind-db-writer-perl")) return;
  core::test::TempDir home;
  core::constant::Path.SetHomeDir(home.Path());
  ASSERT_EQ(core::mmdb::test::WriteMMDB(home.Path() + "/Country.mmdb", "GeoLite2-Country",
                                        {{"1.0.0.0/24", "{ country => { iso_code => 'CN' } }"}}),
            "");
  std::unique_ptr<Core> core = MakeLibCore(std::chrono::seconds(20));
  auto config = [](int port) {
    return "mixed-port: " + std::to_string(port) +
           "\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nlog-level: info\nrules:\n  - MATCH,DIRECT\n";
  };
  int busy_fd = -1;
  const int busy = BoundPort(&busy_fd);
  ASSERT_NE(busy, 0);
  int free_fd = -1;
  // busy_fd is still bound at this point, so the two ports differ.
  const int free_port = BoundPort(&free_fd);
  ASSERT_NE(free_port, 0);
  ::close(free_fd);

  struct Case {
    const char* what;
    std::string text;
    bool started;
  };
  const std::vector<Case> cases = {
      {"the mixed port is taken", config(busy), false},
      {"a free port", config(free_port), true},
      {"a text that does not parse", "mixed-port: [", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(core->StartProxy(c.text), c.started);
    // Shut down after refused starts too, so that no listener of one case is met by the next.
    core->Shutdown();
  }
  ::close(busy_fd);
}

}  // namespace
}  // namespace desktop::app
