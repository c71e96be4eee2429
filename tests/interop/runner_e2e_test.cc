// The core runner started from one YAML file: curl through its mixed, HTTP
// and SOCKS ports reaches a loopback nginx over each rule's path (DIRECT, and
// a load-balance group of two VLESS + REALITY + Vision servers of our own),
// REJECT refuses, traffic moves to the other server once the one in use dies
// and the health check has seen it, and SIGTERM shuts the ports and ends the
// process cleanly.
#include <gtest/gtest.h>

#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/testing/wait.h"
#include "test_paths.h"
#include "tests/interop/core_e2e_support.h"

namespace core::test::e2e {
namespace {

using namespace std::chrono_literals;

// The member of "balance" named by the log's last connection through it.
std::string LastMember(const std::string& log_path) {
  const std::string log = ReadFile(log_path);
  const std::string mark = "using balance[";
  const size_t at = log.rfind(mark);
  if (at == std::string::npos) return "";
  const size_t from = at + mark.size();
  return log.substr(from, log.find(']', from) - from);
}

TEST(CoreRunner, RulesGroupFailoverAndShutdown) {
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("curl");
  TempDir dir;
  Nginx web(dir);
  ASSERT_TRUE(web.Ready());
  auto a = std::make_unique<VisionServer>();
  auto b = std::make_unique<VisionServer>();
  const uint16_t mixed = FreeTcpPort(), http = FreeTcpPort(), socks = FreeTcpPort();
  // Our VLESS servers take the destination "localhost" or 127.0.0.1 as an
  // address; a health check to "127.0.0.1" in a URL goes out as a name.
  const std::string config =
      "mixed-port: " + std::to_string(mixed) + "\nport: " + std::to_string(http) +
      "\nsocks-port: " + std::to_string(socks) +
      "\nallow-lan: false\nmode: rule\nlog-level: info\n"
      // The GeoIP data is fetched at start when missing: from loopback port
      // 0 here, which refuses, so nothing leaves the machine.
      "geox-url: { mmdb: 'http://127.0.0.1:0/Country.mmdb' }\n"
      "proxies:\n- " + a->ProxyYAML("a") + "\n- " + b->ProxyYAML("b") +
      "\nproxy-groups:\n- { name: balance, type: load-balance, strategy: consistent-hashing, interval: 1, url: '" +
      web.URL("localhost", "/generate_204") + "', proxies: [a, b] }\n"
      "rules:\n- DOMAIN,blocked.test,REJECT\n- DOMAIN,localhost,balance\n"
      "- IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n- MATCH,DIRECT\n";
  const std::string file = dir.Write("config.yaml", config);
  Peer runner({QUORL_RUNNER, "-d", dir.Path(), file}, dir.Path());
  ASSERT_TRUE(runner.WaitForTcpPort(mixed, 20s)) << ReadFile(dir.Path() + "/proxy.log");
  ASSERT_TRUE(runner.WaitForTcpPort(http, 20s));
  ASSERT_TRUE(runner.WaitForTcpPort(socks, 20s));

  const std::string via_mixed = "-x http://127.0.0.1:" + std::to_string(mixed);
  // The ports open while the start still loads the group, and the core drops
  // connections until it has: ready once a request goes through.
  ASSERT_TRUE(WaitUntil([&] { return CurlStatus(via_mixed, web.URL("127.0.0.1")) == "200"; }, 30s))
      << ReadFile(dir.Path() + "/proxy.log");
  struct Case {
    std::string name, proxy, host, want;
    bool through_group;
  };
  const std::vector<Case> cases = {
      {"DIRECT via mixed", via_mixed, "127.0.0.1", "200", false},
      {"DIRECT via HTTP", "-x http://127.0.0.1:" + std::to_string(http), "127.0.0.1", "200", false},
      {"DIRECT via SOCKS", "--socks5-hostname 127.0.0.1:" + std::to_string(socks), "127.0.0.1", "200", false},
      {"group via mixed", via_mixed, "localhost", "200", true},
      {"group via SOCKS (mixed port)", "--socks5-hostname 127.0.0.1:" + std::to_string(mixed), "localhost", "200",
       true},
      {"REJECT via mixed", via_mixed, "blocked.test", "502", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = a->stats.sessions + b->stats.sessions;
    const std::string body = dir.Path() + "/body";
    EXPECT_EQ(CurlStatus(c.proxy, web.URL(c.host), body), c.want);
    if (c.want == "200") {
      EXPECT_EQ(ReadFile(body), "hello from nginx\n");
    }
    // Health checks also open sessions: the group's path adds at least one,
    // the others none of their own (checked by the failover below).
    if (c.through_group) {
      EXPECT_GT(a->stats.sessions + b->stats.sessions, before);
    }
  }
  // REJECT through SOCKS: the connection ends without an answer.
  EXPECT_NE(CurlStatus("--socks5-hostname 127.0.0.1:" + std::to_string(mixed), web.URL("blocked.test")), "200");

  // The member that carries "localhost" dies; after a health check the group
  // carries it through the other.
  ASSERT_EQ(CurlStatus(via_mixed, web.URL("localhost")), "200");
  const std::string first = LastMember(dir.Path() + "/proxy.log");
  ASSERT_TRUE(first == "a" || first == "b") << first;
  (first == "a" ? a : b)->server.reset();
  const std::string other = first == "a" ? "b" : "a";
  EXPECT_TRUE(WaitUntil(
      [&] {
        return CurlStatus(via_mixed, web.URL("localhost")) == "200" && LastMember(dir.Path() + "/proxy.log") == other;
      },
      60s))
      << ReadFile(dir.Path() + "/proxy.log");

  // The log file holds standard output; what the runner says on standard
  // error (a crash on the way out) is the peer's output.
  EXPECT_EQ(runner.Terminate(30s), 0) << ReadFile(dir.Path() + "/proxy.log") << runner.Output();
  for (uint16_t port : {mixed, http, socks}) EXPECT_FALSE(AcceptsTcp(port)) << port;
  const std::string log = ReadFile(dir.Path() + "/proxy.log");
  EXPECT_NE(log.find("Quorl shutting down"), std::string::npos) << log;
  EXPECT_NE(log.find("using balance"), std::string::npos) << log;
}

// The log of an earlier run is truncated at start.
TEST(CoreRunner, RefusedConfigurationExitsWithoutListening) {
  TempDir dir;
  dir.Write("proxy.log", "a line of an earlier run\n");
  const uint16_t mixed = FreeTcpPort();
  const std::string file = dir.Write("config.yaml", "mixed-port: " + std::to_string(mixed) + "\nrules: [ oops\n");
  Peer runner({QUORL_RUNNER, "-d", dir.Path(), file}, dir.Path());
  EXPECT_TRUE(WaitUntil([&] { return !runner.Running(); }, 20s));
  EXPECT_FALSE(AcceptsTcp(mixed));
  const std::string log = ReadFile(dir.Path() + "/proxy.log");
  EXPECT_NE(log.find("config.UnmarshalRawConfigError:  "), std::string::npos) << log;
  EXPECT_EQ(log.find("earlier run"), std::string::npos) << log;
}

}  // namespace
}  // namespace core::test::e2e
