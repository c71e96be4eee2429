// Proxy groups in the whole core, started from YAML by the runner: a relay of
// two of our VLESS + REALITY + Vision servers behind the mixed port carries
// curl to a loopback nginx, the first server reaching only the second; and a
// url-test group moves from a member slowed by a delaying forwarder to the
// fast one once the health check has timed both; and a group whose members
// come from an HTTP proxy provider carries curl the same way.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/testing/threaded_server.h"
#include "core/testing/wait.h"
#include "test_paths.h"
#include "tests/interop/core_e2e_support.h"

namespace core::test::e2e {
namespace {

using namespace std::chrono_literals;

// Forwards every connection to 127.0.0.1:target after holding it for delay.
class DelayingForwarder {
 public:
  DelayingForwarder(uint16_t target, std::chrono::milliseconds delay)
      : server_([target, delay](int fd) { Serve(fd, target, delay); }) {}
  uint16_t Port() const { return server_.Port(); }

 private:
  static void Serve(int fd, uint16_t target, std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(target);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (up >= 0) ::close(up);
      return;
    }
    // Both directions until both have ended; each end seen passes on as a
    // half-close. Every wait is bounded.
    bool open[2] = {true, true};  // fd -> up, up -> fd
    char buf[65536];
    for (int idle = 0; (open[0] || open[1]) && idle < 60;) {
      pollfd p[2] = {{fd, static_cast<short>(open[0] ? POLLIN : 0), 0}, {up, static_cast<short>(open[1] ? POLLIN : 0), 0}};
      const int n = ::poll(p, 2, 1000);
      if (n < 0) break;
      if (n == 0) {
        ++idle;
        continue;
      }
      idle = 0;
      for (int i = 0; i < 2; ++i) {
        if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = i == 0 ? fd : up, to = i == 0 ? up : fd;
        const ssize_t r = ::recv(from, buf, sizeof buf, 0);
        if (r <= 0 || ::send(to, buf, static_cast<size_t>(r), MSG_NOSIGNAL) != r) {
          open[i] = false;
          ::shutdown(to, SHUT_WR);
        }
      }
    }
    ::close(up);
  }

  ThreadedServer server_;
};

std::vector<std::string> Destinations(VisionServer& s) {
  std::lock_guard lk(s.stats.mu);
  return s.stats.destinations;
}

// The member named by the log's last connection through group.
std::string LastMember(const std::string& log_path, const std::string& group) {
  const std::string log = ReadFile(log_path);
  const std::string mark = "using " + group + "[";
  const size_t at = log.rfind(mark);
  if (at == std::string::npos) return "";
  const size_t from = at + mark.size();
  return log.substr(from, log.find(']', from) - from);
}

std::string Header(uint16_t mixed) {
  // The GeoIP data is fetched at start when missing: from loopback port 0
  // here, which refuses, so nothing leaves the machine.
  return "mixed-port: " + std::to_string(mixed) +
         "\nallow-lan: false\nmode: rule\nlog-level: info\n"
         "geox-url: { mmdb: 'http://127.0.0.1:0/Country.mmdb' }\n";
}

TEST(GroupsE2E, RelayOfTwoVisionServersCarriesCurl) {
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("curl");
  TempDir dir;
  Nginx web(dir);
  ASSERT_TRUE(web.Ready());
  VisionServer first, second;
  const uint16_t mixed = FreeTcpPort();
  const std::string config = Header(mixed) + "proxies:\n- " + first.ProxyYAML("first") + "\n- " +
                             second.ProxyYAML("second") +
                             "\nproxy-groups:\n- { name: chain, type: relay, proxies: [first, second] }\n"
                             "rules:\n- DOMAIN,localhost,chain\n- MATCH,DIRECT\n";
  const std::string file = dir.Write("config.yaml", config);
  Peer runner({QUORL_RUNNER, "-d", dir.Path(), file}, dir.Path());
  ASSERT_TRUE(runner.WaitForTcpPort(mixed, 20s)) << ReadFile(dir.Path() + "/proxy.log");

  const std::string body = dir.Path() + "/body";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(CurlStatus("-x http://127.0.0.1:" + std::to_string(mixed), web.URL("localhost"), body), "200");
    EXPECT_EQ(ReadFile(body), "hello from nginx\n");
  }
  // The first server was asked only for the second; the second for nginx.
  const std::string to_second = "127.0.0.1:" + std::to_string(second.Port());
  const std::string to_web = "127.0.0.1:" + std::to_string(web.Port());
  EXPECT_EQ(Destinations(first), (std::vector<std::string>{to_second, to_second}));
  EXPECT_EQ(Destinations(second), (std::vector<std::string>{to_web, to_web}));
  const std::string log = ReadFile(dir.Path() + "/proxy.log");
  EXPECT_NE(log.find("using chain"), std::string::npos) << log;
  EXPECT_EQ(runner.Terminate(30s), 0) << ReadFile(dir.Path() + "/proxy.log") << runner.Output();
}

TEST(GroupsE2E, GroupUsesAnHttpProxyProvider) {
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("curl");
  TempDir dir;
  Nginx web(dir);
  ASSERT_TRUE(web.Ready());
  VisionServer server;
  // The provider's list, downloaded from nginx; the filter keeps only "vision".
  dir.Write("www/sub.yaml", "proxies:\n- " + server.ProxyYAML("vision") + "\n- " + server.ProxyYAML("dropped") + "\n");
  const uint16_t mixed = FreeTcpPort();
  const std::string config = Header(mixed) + "proxy-providers:\n  sub: { type: http, url: '" +
                             web.URL("127.0.0.1", "/sub.yaml") + "', path: ./providers/sub.yaml, filter: vision }\n"
                             "proxy-groups:\n- { name: pool, type: select, use: [sub] }\n"
                             "rules:\n- DOMAIN,localhost,pool\n- MATCH,DIRECT\n";
  const std::string file = dir.Write("config.yaml", config);
  Peer runner({QUORL_RUNNER, "-d", dir.Path(), file}, dir.Path());
  ASSERT_TRUE(runner.WaitForTcpPort(mixed, 20s)) << ReadFile(dir.Path() + "/proxy.log");

  // The provider loads on a task of its own after start; until then the
  // group has no member but COMPATIBLE.
  const std::string body = dir.Path() + "/body";
  std::string status;
  for (int i = 0; i < 20 && status != "200"; ++i) {
    if (i > 0) std::this_thread::sleep_for(250ms);
    status = CurlStatus("-x http://127.0.0.1:" + std::to_string(mixed), web.URL("localhost"), body);
  }
  EXPECT_EQ(status, "200") << ReadFile(dir.Path() + "/proxy.log");
  EXPECT_EQ(ReadFile(body), "hello from nginx\n");
  const std::string to_web = "127.0.0.1:" + std::to_string(web.Port());
  EXPECT_EQ(Destinations(server), (std::vector<std::string>{to_web}));
  // The download was kept where the entry says.
  EXPECT_EQ(ReadFile(dir.Path() + "/config/providers/sub.yaml"), ReadFile(dir.Path() + "/www/sub.yaml"));
  const std::string log = ReadFile(dir.Path() + "/proxy.log");
  EXPECT_NE(log.find("using pool[vision]"), std::string::npos) << log;
  EXPECT_EQ(runner.Terminate(30s), 0) << ReadFile(dir.Path() + "/proxy.log") << runner.Output();
}

TEST(GroupsE2E, URLTestMovesToTheFasterMemberAfterTheHealthCheck) {
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("curl");
  TempDir dir;
  Nginx web(dir);
  ASSERT_TRUE(web.Ready());
  VisionServer slow_server, fast_server;
  DelayingForwarder delay(slow_server.Port(), 400ms);
  ASSERT_NE(delay.Port(), 0);
  // The slow member reaches its server through the forwarder.
  std::string slow = slow_server.ProxyYAML("slow");
  const std::string real_port = "port: " + std::to_string(slow_server.Port());
  slow.replace(slow.find(real_port), real_port.size(), "port: " + std::to_string(delay.Port()));
  const uint16_t mixed = FreeTcpPort();
  const std::string config = Header(mixed) + "proxies:\n- " + slow + "\n- " + fast_server.ProxyYAML("fast") +
                             "\nproxy-groups:\n- { name: quick, type: url-test, interval: 1, url: '" +
                             web.URL("localhost", "/generate_204") +
                             "', proxies: [slow, fast] }\n"
                             "rules:\n- DOMAIN,localhost,quick\n- MATCH,DIRECT\n";
  const std::string file = dir.Write("config.yaml", config);
  Peer runner({QUORL_RUNNER, "-d", dir.Path(), file}, dir.Path());
  ASSERT_TRUE(runner.WaitForTcpPort(mixed, 20s)) << ReadFile(dir.Path() + "/proxy.log");
  const std::string via_mixed = "-x http://127.0.0.1:" + std::to_string(mixed);
  const std::string log_path = dir.Path() + "/proxy.log";

  // Before any check every member is alive without a delay: the first.
  ASSERT_EQ(CurlStatus(via_mixed, web.URL("localhost")), "200");
  EXPECT_EQ(LastMember(log_path, "quick"), "slow") << ReadFile(log_path);
  // Used, the group's lazy check runs every second; the choice is computed
  // again at most every 10 s.
  EXPECT_TRUE(WaitUntil(
      [&] { return CurlStatus(via_mixed, web.URL("localhost")) == "200" && LastMember(log_path, "quick") == "fast"; },
      60s))
      << ReadFile(log_path);
  EXPECT_EQ(runner.Terminate(30s), 0) << ReadFile(log_path) << runner.Output();
}

}  // namespace
}  // namespace core::test::e2e
