// The core driven through its embedding interface as the desktop application
// drives it, with the configuration its generator writes (system-proxy mode):
// its servers are our loopback VLESS + REALITY + Vision servers, its health
// and rule-list URLs a loopback nginx, its rule-set files written fresh, so
// nothing leaves the machine. The generated text listens on fixed ports
// (mixed 15715, DNS 1053; the generator's tests check them): here they move
// to free ports, so two suites on one machine never meet.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/constant/config.h"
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

// The generator's fixed ports, as they appear in its text.
constexpr std::string_view kMixedLine = "mixed-port: 15715\n";
constexpr std::string_view kDNSListen = "listen: 127.0.0.1:1053\n";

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

// text with its fixed mixed and DNS ports replaced by these.
std::string MovePorts(std::string text, uint16_t mixed, uint16_t dns) {
  for (auto [from, to] : {std::pair{kMixedLine, "mixed-port: " + std::to_string(mixed) + "\n"},
                          std::pair{kDNSListen, "listen: 127.0.0.1:" + std::to_string(dns) + "\n"}}) {
    const size_t at = text.find(from);
    if (at == std::string::npos) return "";
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string DigAt(uint16_t port, const std::string& name) {
  const std::string cmd = "dig +short +time=5 +tries=1 -p " + std::to_string(port) + " @127.0.0.1 A " + name;
  return RunCommand(cmd).out;
}

// The number of process tasks once it has stayed the same for half a second
// (bounded to 10 s).
size_t SettledProcessTasks() {
  size_t n = ProcessTasks().Size();
  auto since = std::chrono::steady_clock::now();
  const auto until = since + 10s;
  while (std::chrono::steady_clock::now() < until && std::chrono::steady_clock::now() - since < 500ms) {
    std::this_thread::sleep_for(10ms);
    if (const size_t now = ProcessTasks().Size(); now != n) {
      n = now;
      since = std::chrono::steady_clock::now();
    }
  }
  return n;
}

// The core's home folder. The core runs on after a test (its process tasks,
// among them the GeoIP set-up of the last start, end only with the program)
// and reads the folder: it stays until the program ends. Gone earlier, the
// set-up finds no data and downloads it from the Internet.
const TempDir& Home() {
  static const TempDir dir;
  return dir;
}

// Closes the ports at the end of a test.
struct ShutdownOnExit {
  ~ShutdownOnExit() { BlockOn(hub::executor::Shutdown()); }
};

desktop::Reality Server(const VisionServer& s) {
  return {"127.0.0.1", "", s.Port(), s.public_key, "example.com", std::string(kUUID)};
}

TEST(DesktopConfig, ServesUpdatesProxiesAndShutsDown) {
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("curl");
  REQUIRE_PEER("dig");
  const TempDir& dir = Home();
  if (!MakeHome(dir)) return;
  ShutdownOnExit shutdown;
  Nginx web(dir);
  ASSERT_TRUE(web.Ready());
  VisionServer first, second;
  const desktop::GeneratorSettings settings{web.URL("localhost", "/generate_204"),
                                            "http://127.0.0.1:" + std::to_string(web.Port()) + "/ruleset"};
  const uint16_t mixed = FreeTcpPort(), dns_port = FreeUdpTcpPort();
  const std::string text = MovePorts(desktop::GetConfig({Server(first)}, true, settings), mixed, dns_port);
  ASSERT_NE(text, "") << "the generator's fixed ports moved";
  auto Dig = [dns_port](const std::string& name) { return DigAt(dns_port, name); };
  WriteRuleSets(text);

  // The port opens while the apply still loads the providers; what it
  // accepts meanwhile waits for the tunnel to run.
  auto ready = [&] { return AcceptsTcp(mixed); };
  ASSERT_TRUE(lib::StartProxy(text));
  ASSERT_TRUE(WaitUntil(ready, 30s));
  const std::string via = "-x http://127.0.0.1:" + std::to_string(mixed);
  EXPECT_EQ(CurlStatus(via, web.URL("localhost")), "200");  // proxy_applications -> balance
  EXPECT_EQ(CurlStatus(via, web.URL("127.0.0.1")), "200");
  EXPECT_GT(first.stats.sessions, 0);
  EXPECT_NE(CurlStatus(via, web.URL("blocked.test")), "200");  // Hijacking -> REJECT
  EXPECT_TRUE(Dig("example.com").starts_with("198.18.")) << Dig("example.com");  // a fake address

  // Another region: only the proxies change, the socket stays.
  const std::string inode = ListeningInode(mixed);
  ASSERT_NE(inode, "");
  const std::string dns = dns::CurrentServerAddr();
  ASSERT_TRUE(lib::UpdateConfig(desktop::FormatConfig({Server(second)}, settings)));
  const int first_before = first.stats.sessions;
  EXPECT_EQ(CurlStatus(via, web.URL("localhost")), "200");
  EXPECT_TRUE(WaitUntil([&] { return second.stats.completed > 0; }));
  EXPECT_EQ(first.stats.sessions, first_before);
  EXPECT_NE(CurlStatus(via, web.URL("blocked.test")), "200");  // the rules stay
  EXPECT_EQ(ListeningInode(mixed), inode);
  EXPECT_EQ(dns::CurrentServerAddr(), dns);

  // A new start with the same mixed port keeps the listening socket too.
  ASSERT_TRUE(lib::StartProxy(text));
  EXPECT_TRUE(WaitUntil(
      [&] { return CurlStatus(via, web.URL("localhost")) == "200" && first.stats.sessions > first_before; }, 30s));
  EXPECT_EQ(ListeningInode(mixed), inode);

  // Shutdown closes the port and leaves the DNS listener; a later start opens
  // the port anew.
  BlockOn(hub::executor::Shutdown());
  EXPECT_FALSE(AcceptsTcp(mixed));
  EXPECT_EQ(ListeningInode(mixed), "");
  EXPECT_TRUE(Dig("example.com").starts_with("198.18."));
  EXPECT_EQ(tunnel::Default().Status(), tunnel::TunnelStatus::Running);
  ASSERT_TRUE(lib::StartProxy(text));
  ASSERT_TRUE(WaitUntil(ready, 30s));  // the port was closed: open again means this apply
  EXPECT_NE(ListeningInode(mixed), inode);
  EXPECT_EQ(CurlStatus(via, web.URL("localhost")), "200");
}

// Shutdown closes the HTTP and SOCKS ports as well, and a later start
// opens all three anew; a text that does not decode or parse starts nothing
// and leaves the running configuration; an empty text applies the defaults.
TEST(EmbeddingInterface, ShutdownRestartRefusalsAndDefaults) {
  const TempDir& dir = Home();
  if (!MakeHome(dir)) return;
  ShutdownOnExit shutdown;
  const uint16_t mixed = FreeTcpPort(), http = FreeTcpPort(), socks = FreeTcpPort();
  const std::string text = "mixed-port: " + std::to_string(mixed) + "\nport: " + std::to_string(http) +
                           "\nsocks-port: " + std::to_string(socks) + "\nlog-level: warning\n";
  auto all = [&](bool open) {
    return WaitUntil(
        [&] { return AcceptsTcp(mixed) == open && AcceptsTcp(http) == open && AcceptsTcp(socks) == open; }, 30s);
  };
  ASSERT_TRUE(lib::StartProxy(text));
  ASSERT_TRUE(all(true));
  BlockOn(hub::executor::Shutdown());
  EXPECT_TRUE(all(false));
  ASSERT_TRUE(lib::StartProxy(text));
  EXPECT_TRUE(all(true));
  EXPECT_TRUE(WaitUntil([] { return log::CurrentLevel() == log::LogLevel::Warning; }));

  // The probes' connections end as process tasks of their own, some while
  // the count is read: it counts once they have gone.
  const size_t tasks = SettledProcessTasks();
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
