// The whole desktop application behind its page: the test host (devhost)
// with the real App, store, service client, generator and core, the page in
// Debian's Chromium driven by a Playwright scenario (frontend/tests/devhost),
// the stand-in service, nginx and our VLESS + REALITY + Vision servers. The
// application keeps its fixed ports (mixed 15715, DNS 1053): each scenario
// runs in a network namespace of its own (needs root), so parallel suites
// never meet.
#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/testing/netns.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/testing/wait.h"
#include "desktop/constant/config.h"
#include "tests/interop/core_e2e_support.h"
#include "tests/interop/fake_service.h"
#include "test_paths.h"

namespace desktop::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using core::test::e2e::kUUID;
using core::test::e2e::VisionServer;

constexpr char kEnv[] = "MORVANEX_DEVHOST_E2E_CHILD";

Json ServerEntry(const VisionServer& s) {
  return {{"host", "127.0.0.1"}, {"port", s.Port()}, {"publicKey", s.public_key},
          {"servername", "example.com"}, {"uuid", std::string(kUUID)}};
}

// The stand-in's login answer: two regions, each with one of our servers,
// and a notice.
Json LoginScenario(const VisionServer& us, const VisionServer& jp) {
  const Json user = {
      {"email", "user@example.com"},
      {"expired_date", "2027-01-31"},
      {"noti", "周末维护"},
      {"traffic",
       {{"conf2", {{"us", {ServerEntry(us)}}, {"jp", {ServerEntry(jp)}}}},
        {"assets",
         {{"button", {{"us", {{"title", "美国"}, {"url", "https://pictures.invalid/us.png"}}},
                      {"jp", {{"title", "日本"}, {"url", "https://pictures.invalid/jp.png"}}}}}}}}}};
  return {{"login", {{"body", {{"login_status", 0}, {"user_status", 1}, {"user", user}}}}}};
}

// Writes the servers' session counts to a file for the scenario, every
// 50 ms until destroyed.
class StatsFile {
 public:
  StatsFile(std::string path, const VisionServer& us, const VisionServer& jp)
      : path_(std::move(path)), thread_([this, &us, &jp] {
          while (!stop_) {
            const std::string tmp = path_ + ".tmp";
            std::ofstream(tmp) << Json{{"us", us.stats.sessions.load()}, {"jp", jp.stats.sessions.load()}}.dump();
            std::filesystem::rename(tmp, path_);
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~StatsFile() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Scenario {
  std::string spec;    // the Playwright file under frontend/tests/devhost
  std::string button;  // the update dialog's button
};

// The host in this namespace with the peers, the scenario run against it.
void RunScenario(const Scenario& scenario) {
  ASSERT_EQ(core::test::RunCommand("ip link set lo up").exit_code, 0);
  core::test::TempDir dir;
  if (!core::test::e2e::MakeHome(dir)) return;
  core::test::e2e::Nginx web(dir);
  ASSERT_TRUE(web.Ready());
  VisionServer us, jp;
  FakeService service;
  ASSERT_TRUE(service.Ready());
  service.SetScenario(LoginScenario(us, jp));
  const std::string health = web.URL("127.0.0.1", "/generate_204");
  const std::string rules = service.URL("ruleset");
  // Every provider's file fresh, so the core fetches none.
  core::test::e2e::WriteRuleSets(constant::GetConfig({}, true, {health, rules}));
  const std::string home = dir.Path() + "/home";
  std::filesystem::create_directories(home);

  // The desktop's proxy settings in memory: the store's file is what counts.
  core::test::Peer host({"env", "HOME=" + home, "GSETTINGS_BACKEND=memory", "DEVHOST_DIR=" + dir.Path(), "MORVANEX_BASE_URL=" + service.BaseURL(),
                         "MORVANEX_CA_FILE=" + service.CAFile(), "MORVANEX_LOGIN_KEY=" + kFakeServiceKey,
                         "MORVANEX_IV_SEED=" + kFakeServiceSeed, "MORVANEX_DNS_SERVER=127.0.0.1:9",
                         "MORVANEX_HEALTH_URL=" + health, "MORVANEX_RULE_LIST_URL=" + rules, DEVHOST_EXE},
                        dir.Path());
  ASSERT_TRUE(host.WaitForLogLine("devhost listening ", 30s)) << host.Output();
  const std::string out = host.Output();
  const size_t at = out.find("devhost listening ") + 18;
  const std::string url = out.substr(at, out.find('\n', at) - at);

  const std::string stats = dir.Path() + "/stats.json";
  StatsFile writer(stats, us, jp);
  const core::test::CommandResult run = core::test::RunCommand(fmt::format(
      "env DEVHOST_URL='{}' DEVHOST_HOME='{}' NGINX_PORT={} STATS_FILE='{}' SERVICE_CONTROL='{}' UPDATE_BUTTON='{}' "
      "timeout 300 '{}/scripts/frontend-test' devhost '{}/results' '{}' 2>&1",
      url, home, web.Port(), stats, service.ControlURL(), scenario.button, SOURCE_ROOT, dir.Path(), scenario.spec));
  EXPECT_EQ(run.exit_code, 0) << run.out;

  // The update dialog ended the host through the page's quit, the address
  // opened first when the button asked for it.
  EXPECT_EQ(host.WaitExit(20s), 0) << host.Output();
  const std::string log = core::test::e2e::ReadFile(dir.Path() + "/proxy.log");
  const bool download = scenario.button == "前往下载";
  EXPECT_EQ(log.find(R"(runtime: {"arg":"https://)") != std::string::npos, download) << log;
  EXPECT_NE(log.find(R"(runtime: {"call":"Quit"})"), std::string::npos) << log;
}

// What the namespace needs from the machine, checked before it is made.
bool HavePeers() {
  return core::test::RequirePeer("nginx") && core::test::RequirePeer("node", "nodejs") &&
         core::test::RequirePeer("chromium") && core::test::RequirePeer("ip", "iproute2") && HaveFakeServicePeers();
}

TEST(DesktopDevhost, SystemProxyModeOnLoopback) {
  REQUIRE_ROOT("to give the application's fixed ports a network namespace of their own");
  if (!HavePeers()) return;
  core::test::RunChildTests(CLONE_NEWNET, "DesktopDevhostNamespaceChild.RunBySystemProxyModeOnLoopback", kEnv);
}

TEST(DesktopDevhostNamespaceChild, RunBySystemProxyModeOnLoopback) {
  if (!core::test::IsChild(kEnv)) GTEST_SKIP() << "runs only inside the namespace made by its parent test";
  RunScenario({"system-proxy.spec.ts", "前往下载"});
}

}  // namespace
}  // namespace desktop::test
