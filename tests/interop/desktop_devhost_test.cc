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
#include "tests/interop/tun_e2e_support.h"
#include "test_paths.h"

namespace desktop::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using core::test::e2e::kUUID;
using core::test::e2e::VisionServer;

constexpr char kEnv[] = "MORVANEX_DEVHOST_E2E_CHILD";

// One of our servers as the service lists it.
Json ServerEntry(const VisionServer& s, const std::string& host = "127.0.0.1", int port = 0) {
  return {{"host", host}, {"port", port ? port : s.Port()}, {"publicKey", s.public_key},
          {"servername", "example.com"}, {"uuid", std::string(kUUID)}};
}

// The stand-in's login answer: two regions, each with one server, and a
// notice.
Json LoginScenario(const Json& us, const Json& jp) {
  const Json user = {
      {"email", "user@example.com"},
      {"expired_date", "2027-01-31"},
      {"noti", "周末维护"},
      {"traffic",
       {{"conf2", {{"us", {us}}, {"jp", {jp}}}},
        {"assets",
         {{"button", {{"us", {{"title", "美国"}, {"url", "https://pictures.invalid/us.png"}}},
                      {"jp", {{"title", "日本"}, {"url", "https://pictures.invalid/jp.png"}}}}}}}}}};
  return {{"login", {{"body", {{"login_status", 0}, {"user_status", 1}, {"user", user}}}}}};
}

// Writes our servers' session counts, by name, to a file for the scenario,
// every 50 ms until destroyed.
class StatsFile {
 public:
  using Servers = std::vector<std::pair<std::string, const VisionServer*>>;
  StatsFile(std::string path, Servers servers)
      : path_(std::move(path)), servers_(std::move(servers)), thread_([this] {
          while (!stop_) {
            Json counts = Json::object();
            for (const auto& [name, server] : servers_) counts[name] = server->stats.sessions.load();
            const std::string tmp = path_ + ".tmp";
            std::ofstream(tmp) << counts.dump();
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
  Servers servers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The test host with the application's settings pointing at the stand-in
// service (base_url) and the generator's URLs; its page's URL once it listens.
struct Host {
  Host(const core::test::TempDir& dir, const std::string& base_url, const std::string& ca_file,
       const std::string& health, const std::string& rules)
      : home(dir.Path() + "/home"),
        log(dir.Path() + "/proxy.log"),
        // The desktop's proxy settings in memory: the store's file is what counts.
        peer(((void)std::filesystem::create_directories(dir.Path() + "/home"),
              std::vector<std::string>{"env", "HOME=" + home, "GSETTINGS_BACKEND=memory", "DEVHOST_DIR=" + dir.Path(),
                                       "MORVANEX_BASE_URL=" + base_url, "MORVANEX_CA_FILE=" + ca_file,
                                       "MORVANEX_LOGIN_KEY=" + kFakeServiceKey, "MORVANEX_IV_SEED=" + kFakeServiceSeed,
                                       "MORVANEX_DNS_SERVER=127.0.0.1:9", "MORVANEX_HEALTH_URL=" + health,
                                       "MORVANEX_RULE_LIST_URL=" + rules, DEVHOST_EXE}),
             dir.Path()) {
    if (!peer.WaitForLogLine("devhost listening ", 30s)) return;
    const std::string out = peer.Output();
    const size_t at = out.find("devhost listening ") + 18;
    url = out.substr(at, out.find('\n', at) - at);
  }

  // Runs a scenario file of frontend/tests/devhost against the host, with
  // env (NAME='value' words) for it.
  core::test::CommandResult Run(const std::string& spec, const std::string& env, const std::string& results) const {
    return core::test::RunCommand(fmt::format(
        "env DEVHOST_URL='{}' DEVHOST_HOME='{}' {} timeout 240 '{}/scripts/frontend-test' devhost '{}' '{}' 2>&1", url,
        home, env, SOURCE_ROOT, results, spec));
  }

  std::string home, log, url;
  core::test::Peer peer;
};

// System-proxy mode with everything on this namespace's loopback. The
// update dialog's button ends the run.
void SystemProxyScenario(const std::string& button) {
  ASSERT_EQ(core::test::RunCommand("ip link set lo up").exit_code, 0);
  core::test::TempDir dir;
  if (!core::test::e2e::MakeHome(dir)) return;
  core::test::e2e::Nginx web(dir);
  ASSERT_TRUE(web.Ready());
  VisionServer us, jp;
  FakeService service;
  ASSERT_TRUE(service.Ready());
  service.SetScenario(LoginScenario(ServerEntry(us), ServerEntry(jp)));
  const std::string health = web.URL("127.0.0.1", "/generate_204");
  const std::string rules = service.URL("ruleset");
  // Every provider's file fresh, so the core fetches none.
  core::test::e2e::WriteRuleSets(constant::GetConfig({}, true, {health, rules}));

  Host host(dir, service.BaseURL(), service.CAFile(), health, rules);
  ASSERT_NE(host.url, "") << host.peer.Output();
  const std::string stats = dir.Path() + "/stats.json";
  StatsFile writer(stats, {{"us", &us}, {"jp", &jp}});
  const core::test::CommandResult run = host.Run(
      "system-proxy.spec.ts",
      fmt::format("NGINX_PORT={} STATS_FILE='{}' SERVICE_CONTROL='{}' UPDATE_BUTTON='{}'", web.Port(), stats,
                  service.ControlURL(), button),
      dir.Path() + "/results");
  EXPECT_EQ(run.exit_code, 0) << run.out;

  // The update dialog ended the host through the page's quit, the address
  // opened first when the button asked for it.
  EXPECT_EQ(host.peer.WaitExit(20s), 0) << host.peer.Output();
  const std::string log = core::test::e2e::ReadFile(host.log);
  const bool download = button == "前往下载";
  EXPECT_EQ(log.find(R"(runtime: {"arg":"https://)") != std::string::npos, download) << log;
  EXPECT_NE(log.find(R"(runtime: {"call":"Quit"})"), std::string::npos) << log;
}

// TUN mode in two namespaces: the host in A (this one), the stand-in
// service, nginx and our server in B, which has no route out. The host
// reaches the service through a relay pair over the far address (before the
// switch); the page drives the switch, the scenario checks A's adapter,
// routes and rules, DNS and traffic; the tray's quit ends the host.
void TunScenario() {
  using core::test::e2e::kFar;
  using core::test::e2e::kWebPort;
  std::string why;
  std::unique_ptr<core::test::TwoNamespaces> topo = core::test::TwoNamespaces::Make(&why);
  if (!topo) {
    std::fprintf(stderr, "namespace set-up refused: %s\n", why.c_str());
    std::exit(core::test::kChildRefused);
  }
  core::test::TempDir dir;
  if (!core::test::e2e::MakeHome(dir)) return;

  // B: nginx, our server and the service, made from a thread in B (so are
  // the processes they start), with relays to them on the far address.
  std::unique_ptr<core::test::Peer> nginx = core::test::e2e::StartNginx(*topo, dir);
  std::unique_ptr<VisionServer> vision;
  std::unique_ptr<FakeService> service;
  topo->RunInB([&] {
    vision = std::make_unique<VisionServer>();
    service = std::make_unique<FakeService>();
    if (service->Ready()) service->SetScenario(LoginScenario(ServerEntry(*vision, kFar), ServerEntry(*vision, kFar)));
  });
  ASSERT_TRUE(service->Ready());
  const int https = std::stoi(service->BaseURL().substr(service->BaseURL().rfind(':') + 1));
  std::vector<std::unique_ptr<core::test::Peer>> relays;
  for (const int port : {static_cast<int>(vision->Port()), https})
    relays.push_back(std::make_unique<core::test::Peer>(
        std::vector<std::string>{"ip", "netns", "exec", topo->B(), "socat",
                                 fmt::format("TCP-LISTEN:{},bind={},reuseaddr,fork", port, kFar),
                                 fmt::format("TCP:127.0.0.1:{}", port)},
        dir.Path()));
  // A: the service's address as it is in B.
  relays.push_back(std::make_unique<core::test::Peer>(
      std::vector<std::string>{"socat", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", https),
                               fmt::format("TCP:{}:{}", kFar, https)},
      dir.Path()));
  ASSERT_TRUE(core::test::WaitUntil([&] { return core::test::AcceptsTcp(https); }, 10s));

  const std::string health = fmt::format("http://localhost:{}/generate_204", kWebPort);
  const std::string rules = "http://127.0.0.1:1/ruleset";
  core::test::e2e::WriteRuleSets(constant::GetConfig({}, false, {health, rules}));
  ASSERT_EQ(core::test::e2e::OurRulesAndRoutes(), "");

  Host host(dir, service->BaseURL(), service->CAFile(), health, rules);
  ASSERT_NE(host.url, "") << host.peer.Output();
  const std::string stats = dir.Path() + "/stats.json";
  StatsFile writer(stats, {{"b", vision.get()}});
  const core::test::CommandResult run =
      host.Run("tun.spec.ts", fmt::format("FAR={} WEB_PORT={} STATS_FILE='{}'", kFar, kWebPort, stats),
               dir.Path() + "/results");
  EXPECT_EQ(run.exit_code, 0) << run.out;

  // Quitting leaves nothing in A's rule table.
  EXPECT_EQ(host.peer.WaitExit(20s), 0) << host.peer.Output();
  EXPECT_EQ(core::test::e2e::OurRulesAndRoutes(), "");
  EXPECT_NE(core::test::e2e::ReadFile(host.log).find(R"(runtime: {"call":"Quit"})"), std::string::npos);
}

// What the namespace needs from the machine, checked before it is made.
bool HavePeers() {
  return core::test::RequirePeer("nginx") && core::test::RequirePeer("node", "nodejs") &&
         core::test::RequirePeer("chromium") && core::test::RequirePeer("ip", "iproute2") && HaveFakeServicePeers() &&
         // Built before: the namespaces have no network for npm.
         core::test::Require(std::filesystem::exists(SOURCE_ROOT "/frontend/dist/index.html") &&
                                 std::filesystem::exists(SOURCE_ROOT "/frontend/node_modules/.lockfile-sha256"),
                             "the built front end and its packages (scripts/build-frontend)");
}

TEST(DesktopDevhost, SystemProxyModeOnLoopback) {
  REQUIRE_ROOT("to give the application's fixed ports a network namespace of their own");
  if (!HavePeers()) return;
  core::test::RunChildTests(CLONE_NEWNET, "DesktopDevhostNamespaceChild.RunBySystemProxyModeOnLoopback", kEnv);
}

// The update dialog's other button ends the application too, without
// opening an address (the download button is in the scenario above).
TEST(DesktopDevhost, UpdateDialogCancelEndsTheApplication) {
  if (!HavePeers()) return;
  core::test::TempDir dir;
  FakeService service;
  ASSERT_TRUE(service.Ready());
  service.SetScenario({{"version", {{"body", {{"v", "9.0.0"}}}}}});
  Host host(dir, service.BaseURL(), service.CAFile(), "http://127.0.0.1:1/generate_204", "http://127.0.0.1:1/ruleset");
  ASSERT_NE(host.url, "") << host.peer.Output();
  const core::test::CommandResult run = host.Run("update.spec.ts", "UPDATE_BUTTON='取消'", dir.Path() + "/results");
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(host.peer.WaitExit(20s), 0) << host.peer.Output();
  const std::string log = core::test::e2e::ReadFile(host.log);
  EXPECT_EQ(log.find(R"(runtime: {"arg":)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(runtime: {"call":"Quit"})"), std::string::npos) << log;
}

TEST(DesktopDevhost, TunModeInNamespaces) {
  REQUIRE_ROOT("to open the adapter in network namespaces of the test's own");
  if (!HavePeers() || !core::test::RequirePeer("socat") || !core::test::RequirePeer("dig", "bind9-dnsutils")) return;
  core::test::RunChildTests(core::test::kTwoNamespaceFlags, "DesktopDevhostNamespaceChild.RunByTunModeInNamespaces",
                            kEnv);
}

TEST(DesktopDevhostNamespaceChild, RunByTunModeInNamespaces) {
  if (!core::test::IsChild(kEnv)) GTEST_SKIP() << "runs only inside the namespaces made by its parent test";
  TunScenario();
}

TEST(DesktopDevhostNamespaceChild, RunBySystemProxyModeOnLoopback) {
  if (!core::test::IsChild(kEnv)) GTEST_SKIP() << "runs only inside the namespace made by its parent test";
  SystemProxyScenario("前往下载");
}

}  // namespace
}  // namespace desktop::test
