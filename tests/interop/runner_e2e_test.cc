// The core runner started from one YAML file: curl through its mixed, HTTP
// and SOCKS ports reaches a loopback nginx over each rule's path (DIRECT, and
// a load-balance group of two VLESS + REALITY + Vision servers of our own),
// REJECT refuses, traffic moves to the other server once the one in use dies
// and the health check has seen it, and SIGTERM shuts the ports and ends the
// process cleanly.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>
#include <mutex>
#include <random>
#include <thread>

#include "core/testing/loopback.h"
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

// A blocking TCP connection to 127.0.0.1:port whose reads and writes give up
// after 20 s; -1 when it cannot connect.
int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool RecvAll(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = ::recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A SOCKS5 CONNECT (no authentication) to 127.0.0.1:port; true on success.
bool Socks5Connect(int fd, uint16_t port) {
  const uint8_t hello[] = {5, 1, 0};
  uint8_t method[2];
  const uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  uint8_t rep[10];
  return SendAll(fd, hello, sizeof hello) && RecvAll(fd, method, sizeof method) && method[1] == 0 &&
         SendAll(fd, req, sizeof req) && RecvAll(fd, rep, sizeof rep) && rep[1] == 0;
}

// An HTTP CONNECT to 127.0.0.1:port; true on a 200 answer.
bool HttpConnect(int fd, uint16_t port) {
  const std::string target = "127.0.0.1:" + std::to_string(port);
  const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  if (!SendAll(fd, req.data(), req.size())) return false;
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && head.size() < 4096) {  // byte by byte: nothing past the head
    if (!RecvAll(fd, &c, 1)) return false;
    head += c;
  }
  return head.starts_with("HTTP/1.1 200");
}

// An HTTP server on 127.0.0.1 that answers every request with body, but not
// before `hold` has passed since it came and the test has called Release.
class HoldingHttpServer {
 public:
  HoldingHttpServer(std::string body, std::chrono::milliseconds hold) : body_(std::move(body)), hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HoldingHttpServer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  // True once a request has come in (within timeout).
  bool WaitForRequest(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return requests_ > 0; });
  }
  int Answered() {
    std::lock_guard lk(mu_);
    return answered_;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  void Serve() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (stop_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string req;
      char buf[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t r = ::recv(c, buf, sizeof buf, 0);
        if (r <= 0) break;
        req.append(buf, static_cast<size_t>(r));
      }
      const auto came = std::chrono::steady_clock::now();
      std::unique_lock lk(mu_);
      ++requests_;
      cv_.notify_all();
      // Bounded: a test that never releases gets its answer after 30 s.
      cv_.wait_until(lk, came + 30s, [&] { return stop_ || released_; });
      lk.unlock();
      std::this_thread::sleep_until(came + hold_);
      const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                               "\r\nConnection: close\r\n\r\n" + body_;
      (void)SendAll(c, resp.data(), resp.size());
      ::close(c);
      lk.lock();
      ++answered_;
    }
  }

  std::string body_;
  std::chrono::milliseconds hold_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false, released_ = false;
  int requests_ = 0, answered_ = 0;
  std::thread thread_;
};

// A start whose rule provider is still downloading: the ports already
// accept, and a SOCKS5 and an HTTP CONNECT client are told yes at once.
// Their bytes must reach the server once the start has finished, not be
// dropped by a tunnel that does not run yet.
TEST(CoreRunner, ConnectionsAcceptedDuringStartAreServed) {
  TempDir dir;
  AcceptServer echo(Echo);
  HoldingHttpServer rules("payload:\n  - DOMAIN,blocked.test\n", 2s);
  ASSERT_NE(rules.Port(), 0);
  const uint16_t mixed = FreeTcpPort();
  const std::string config =
      "mixed-port: " + std::to_string(mixed) +
      "\nallow-lan: false\nmode: rule\nlog-level: info\n"
      "geox-url: { mmdb: 'http://127.0.0.1:0/Country.mmdb' }\n"
      "rule-providers:\n  held: { type: http, behavior: classical, interval: 86400, path: ./rules/held.yaml, "
      "url: 'http://127.0.0.1:" + std::to_string(rules.Port()) + "/held.yaml' }\n"
      "rules:\n- RULE-SET,held,REJECT\n- MATCH,DIRECT\n";
  const std::string file = dir.Write("config.yaml", config);
  // Started with a low soft descriptor limit, which the start raises.
  Peer runner({"sh", "-c", "ulimit -Sn 256 && exec \"$0\" \"$@\"", QUORL_RUNNER, "-d", dir.Path(), file},
              dir.Path());
  // The listeners open before the providers load: once the download has
  // been asked for, the port accepts and the start is not done.
  ASSERT_TRUE(rules.WaitForRequest(20s)) << ReadFile(dir.Path() + "/proxy.log");
  ASSERT_TRUE(AcceptsTcp(mixed));
  {
    std::string soft, hard;
    std::ifstream limits("/proc/" + std::to_string(runner.Pid()) + "/limits");
    for (std::string line; std::getline(limits, line);) {
      if (!line.starts_with("Max open files")) continue;
      std::istringstream f(line.substr(14));
      f >> soft >> hard;
    }
    EXPECT_NE(soft, "256");
    EXPECT_EQ(soft, hard) << "the soft descriptor limit was not raised";
  }

  constexpr size_t kBytes = 1 << 20;
  std::mt19937 rng(7);
  struct Client {
    std::string name;
    int fd = -1;
    std::vector<uint8_t> sent, got;
    bool wrote = false;
    std::thread writer;
  };
  Client clients[2];
  clients[0].name = "SOCKS5";
  clients[1].name = "CONNECT";
  clients[0].fd = ConnectLoopback(mixed);
  ASSERT_TRUE(clients[0].fd >= 0 && Socks5Connect(clients[0].fd, echo.Port()));
  clients[1].fd = ConnectLoopback(mixed);
  ASSERT_TRUE(clients[1].fd >= 0 && HttpConnect(clients[1].fd, echo.Port()));
  for (Client& c : clients) {
    c.sent.resize(kBytes);
    for (uint8_t& b : c.sent) b = static_cast<uint8_t>(rng());
    c.writer = std::thread([&c] { c.wrote = SendAll(c.fd, c.sent.data(), c.sent.size()); });
  }
  EXPECT_EQ(rules.Answered(), 0);  // both were told yes inside the window
  rules.Release();
  for (Client& c : clients) {
    SCOPED_TRACE(c.name);
    c.got.resize(kBytes);
    EXPECT_TRUE(RecvAll(c.fd, c.got.data(), c.got.size()));
    c.writer.join();
    EXPECT_TRUE(c.wrote);
    EXPECT_TRUE(c.got == c.sent) << "the echoed bytes differ";
    ::close(c.fd);
  }
  EXPECT_EQ(runner.Terminate(30s), 0) << runner.Output();
  const std::string log = ReadFile(dir.Path() + "/proxy.log");
  EXPECT_EQ(log.find("tunnel not running"), std::string::npos) << log;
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

  // The ports open while the start may still be loading: what they accept
  // waits for it.
  const std::string via_mixed = "-x http://127.0.0.1:" + std::to_string(mixed);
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

// A listener that cannot start fails the run: the runner exits with status 3
// and says why on standard error, with the line the log got.
TEST(CoreRunner, ListenerThatCannotStartFailsTheRun) {
  AcceptServer busy(Echo);  // holds a port on 127.0.0.1
  struct Case {
    std::string name, port;
  };
  const Case cases[] = {{"beyond 65535", "70000"}, {"negative", "-1"}, {"in use", std::to_string(busy.Port())}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const uint16_t socks = FreeTcpPort();
    const std::string file = dir.Write(
        "config.yaml", "mixed-port: " + c.port + "\nsocks-port: " + std::to_string(socks) +
                           "\nallow-lan: false\nmode: rule\nlog-level: info\n"
                           "geox-url: { mmdb: 'http://127.0.0.1:0/Country.mmdb' }\nrules:\n- MATCH,DIRECT\n");
    Peer runner({QUORL_RUNNER, "-d", dir.Path(), file}, dir.Path());
    EXPECT_EQ(runner.WaitExit(30s), 3) << runner.Output();
    const std::string said = runner.Output();
    EXPECT_NE(said.find("quorl-runner: Start Mixed(http+socks) server error: "), std::string::npos) << said;
    EXPECT_EQ(said.find("SOCKS server error"), std::string::npos) << said;  // the one that opened is not named
    const std::string log = ReadFile(dir.Path() + "/proxy.log");
    EXPECT_NE(log.find("Start Mixed(http+socks) server error: "), std::string::npos) << log;
    EXPECT_FALSE(AcceptsTcp(socks));  // shut down on the way out
  }
}

// SIGTERM while a large configuration is still being parsed ends the
// process at once, not after the parse.
TEST(CoreRunner, StopDuringParseEndsPromptly) {
  TempDir dir;
  std::string config = "mixed-port: 0\nmode: rule\nlog-level: info\nrules:\n";
  for (int i = 0; i < 300000; ++i) config += "- DOMAIN,host" + std::to_string(i) + ".example.com,DIRECT\n";
  config += "- MATCH,DIRECT\n";
  const std::string file = dir.Write("config.yaml", config);
  Peer runner({QUORL_RUNNER, "-d", dir.Path(), file}, dir.Path());
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir.Path() + "/proxy.log").find("Init Config.") != std::string::npos; },
                        20s));
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(runner.Terminate(20s), 0) << runner.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
  EXPECT_NE(runner.Output().find("quorl-runner: stopped before the configuration was applied"), std::string::npos)
      << runner.Output();
}

}  // namespace
}  // namespace core::test::e2e
