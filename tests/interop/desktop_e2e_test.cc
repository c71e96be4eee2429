// The core driven through its embedding interface as the desktop application
// drives it, with the configuration its generator writes (system-proxy mode):
// its servers are our loopback VLESS + REALITY + Vision servers, its health
// and rule-list URLs a loopback nginx, its rule-set files written fresh, so
// nothing leaves the machine. The generated text listens on fixed ports
// (mixed 15715, DNS 1053).
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "constant/config.h"
#include "core/common/task_group.h"
#include "core/component/mmdb/test_writer.h"
#include "core/constant/path.h"
#include "core/dns/server.h"
#include "core/hub/executor/executor.h"
#include "core/lib/lib.h"
#include "core/listener/listener.h"
#include "core/log/log.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/testing/wait.h"
#include "core/tunnel/tunnel.h"
#include "tests/fixtures/geodata/dat_writer.h"
#include "tests/interop/core_e2e_support.h"

namespace core::test::e2e {
namespace {

using namespace std::chrono_literals;
namespace desktop = ::desktop::constant;

constexpr uint16_t kMixedPort = 15715;
constexpr uint16_t kDNSPort = 1053;

// Accepted connections' handlers are process tasks: end them before the
// program's globals go.
class EndProcessTasks : public ::testing::Environment {
 public:
  void TearDown() override {
    BlockOn(hub::executor::Shutdown());
    ProcessTasks().Cancel();
    (void)BlockOn(ProcessTasks().Join());
  }
};
const auto* const kEnd = ::testing::AddGlobalTestEnvironment(new EndProcessTasks);

// The inode of the socket listening on 127.0.0.1:port ("" when none).
std::string ListeningInode(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, loc, rem, st, q, tr, retr, uid, timeout, inode;
    f >> sl >> loc >> rem >> st >> q >> tr >> retr >> uid >> timeout >> inode;
    if (loc == local && st == "0A") return inode;
  }
  return "";
}

std::string Dig(const std::string& name) {
  const std::string cmd = "dig +short +time=5 +tries=1 -p " + std::to_string(kDNSPort) + " @127.0.0.1 A " + name;
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

desktop::Reality Server(const VisionServer& s) {
  return {"127.0.0.1", "", s.Port(), s.public_key, "example.com", std::string(kUUID)};
}

TEST(DesktopConfig, ServesUpdatesProxiesAndShutsDown) {
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("curl");
  REQUIRE_PEER("dig");
  TempDir dir;
  if (!MakeHome(dir)) return;
  Nginx web(dir);
  ASSERT_TRUE(web.Ready());
  VisionServer first, second;
  const desktop::GeneratorSettings settings{web.URL("localhost", "/generate_204"),
                                            "http://127.0.0.1:" + std::to_string(web.Port()) + "/ruleset"};
  const std::string text = desktop::GetConfig({Server(first)}, true, settings);
  WriteRuleSets(text);

  ASSERT_TRUE(lib::StartProxy(text));
  ASSERT_TRUE(WaitUntil([] { return Accepts(kMixedPort); }, 30s));
  const std::string via = "-x http://127.0.0.1:" + std::to_string(kMixedPort);
  EXPECT_EQ(CurlStatus(via, web.URL("localhost")), "200");  // proxy_applications -> balance
  EXPECT_EQ(CurlStatus(via, web.URL("127.0.0.1")), "200");
  EXPECT_GT(first.stats.sessions, 0);
  EXPECT_NE(CurlStatus(via, web.URL("blocked.test")), "200");  // Hijacking -> REJECT
  EXPECT_TRUE(Dig("example.com").starts_with("198.18.")) << Dig("example.com");  // a fake address

  // Another region: only the proxies change, the socket stays.
  const std::string inode = ListeningInode(kMixedPort);
  ASSERT_NE(inode, "");
  const std::string dns = dns::CurrentServerAddr();
  ASSERT_TRUE(lib::UpdateConfig(desktop::FormatConfig({Server(second)}, settings)));
  const int first_before = first.stats.sessions;
  EXPECT_EQ(CurlStatus(via, web.URL("localhost")), "200");
  EXPECT_TRUE(WaitUntil([&] { return second.stats.completed > 0; }));
  EXPECT_EQ(first.stats.sessions, first_before);
  EXPECT_NE(CurlStatus(via, web.URL("blocked.test")), "200");  // the rules stay
  EXPECT_EQ(ListeningInode(kMixedPort), inode);
  EXPECT_EQ(dns::CurrentServerAddr(), dns);

  // A new start with the same mixed port keeps the listening socket too.
  ASSERT_TRUE(lib::StartProxy(text));
  EXPECT_TRUE(WaitUntil(
      [&] { return CurlStatus(via, web.URL("localhost")) == "200" && first.stats.sessions > first_before; }, 30s));
  EXPECT_EQ(ListeningInode(kMixedPort), inode);

  // Shutdown closes the port and leaves the DNS listener; a later start opens
  // the port anew.
  BlockOn(hub::executor::Shutdown());
  EXPECT_FALSE(Accepts(kMixedPort));
  EXPECT_EQ(ListeningInode(kMixedPort), "");
  EXPECT_TRUE(Dig("example.com").starts_with("198.18."));
  EXPECT_EQ(tunnel::Default().Status(), tunnel::TunnelStatus::Running);
  ASSERT_TRUE(lib::StartProxy(text));
  ASSERT_TRUE(WaitUntil([] { return Accepts(kMixedPort); }, 30s));
  EXPECT_NE(ListeningInode(kMixedPort), inode);
  EXPECT_EQ(CurlStatus(via, web.URL("localhost")), "200");
}

// Shutdown closes the HTTP and SOCKS ports as well, and a later start
// opens all three anew; a text that does not decode or parse starts nothing
// and leaves the running configuration; an empty text applies the defaults.
TEST(EmbeddingInterface, ShutdownRestartRefusalsAndDefaults) {
  TempDir dir;
  if (!MakeHome(dir)) return;
  const uint16_t mixed = FreeTcpPort(), http = FreeTcpPort(), socks = FreeTcpPort();
  const std::string text = "mixed-port: " + std::to_string(mixed) + "\nport: " + std::to_string(http) +
                           "\nsocks-port: " + std::to_string(socks) + "\nlog-level: warning\n";
  auto all = [&](bool open) {
    return WaitUntil([&] { return Accepts(mixed) == open && Accepts(http) == open && Accepts(socks) == open; }, 30s);
  };
  ASSERT_TRUE(lib::StartProxy(text));
  ASSERT_TRUE(all(true));
  BlockOn(hub::executor::Shutdown());
  EXPECT_TRUE(all(false));
  ASSERT_TRUE(lib::StartProxy(text));
  EXPECT_TRUE(all(true));
  EXPECT_TRUE(WaitUntil([] { return log::CurrentLevel() == log::LogLevel::Warning; }));

  const size_t tasks = ProcessTasks().Size();
  EXPECT_FALSE(lib::StartProxy("mixed-port: [ 1"));                     // does not decode
  EXPECT_LE(ProcessTasks().Size(), tasks);                              // no task started
  EXPECT_FALSE(lib::StartProxy("rules: [ 'MATCH,no-such-proxy' ]"));  // does not parse
  EXPECT_FALSE(lib::UpdateConfig("proxies: { oops"));
  EXPECT_TRUE(all(true));

  // The defaults: no ports, log level info, rule mode.
  ASSERT_TRUE(lib::StartProxy(""));
  EXPECT_TRUE(all(false));
  EXPECT_TRUE(WaitUntil([] { return log::CurrentLevel() == log::LogLevel::Info; }));
  EXPECT_EQ(tunnel::Default().Mode(), tunnel::TunnelMode::Rule);
  EXPECT_EQ(tunnel::Default().Status(), tunnel::TunnelStatus::Running);
}

}  // namespace
}  // namespace core::test::e2e
