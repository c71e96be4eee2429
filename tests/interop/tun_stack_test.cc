// The TCP engines ("system": the kernel; "gvisor": lwIP) against the real
// kernel, in the two-namespace topology (needs root): applications in A reach
// B through the adapter, and a relaying handler carries each connection and
// flow to its destination over sockets bound to the physical link. Peers in
// B: nginx, dnsmasq, and TCP/UDP echo servers of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/common/net/relay.h"
#include "core/common/sync.h"
#include "core/component/dialer/dialer.h"
#include "core/component/resolver/resolver.h"
#include "core/component/tun/kernel_stack.h"
#include "core/component/tun/lwip_stack.h"
#include "core/component/tun/tun.h"
#include "core/testing/netns.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"

namespace core::tun::stack_interop {
namespace {

using namespace std::chrono_literals;

constexpr char kEnv[] = "QUORL_TUN_STACK_NAMESPACE_CHILD";
constexpr uint16_t kHttpPort = 8080, kEchoPort = 9000, kUdpEchoPort = 9001, kDnsPort = 5353, kRefusedPort = 9999,
                   kStallPort = 9998, kDeadlinePort = 9997, kWriteDeadlinePort = 9996;

void RunChild(const std::string& test) {
  REQUIRE_PEER("ip", "iproute2");
  test::RunChildTests(test::kTwoNamespaceFlags, "TunStackNamespaceChild.RunBy" + test, kEnv);
}
#define STACK_CHILD_ONLY(parent) \
  if (!test::IsChild(kEnv)) GTEST_SKIP() << "runs only inside the namespaces made by TunStackInterop." parent

// Carries every connection and flow to its destination over the physical
// link; refuses TCP to kRefusedPort and never reads connections to
// kStallPort (until the stack closes); on kDeadlinePort it checks the read
// deadline (see TcpSuite). Counts flows per application source.
class RelayHandler final : public Handler {
 public:
  Task<Error> NewConnection(ContextPtr ctx, net::ConnPtr conn, Metadata md) override {
    {
      std::lock_guard lk(mu_);
      tcp_sources_.push_back(md.Source.String());
    }
    if (md.Destination.Port() == kRefusedPort) co_return Error::New("refused by the test");
    if (md.Destination.Port() == kStallPort) {
      co_await Sleep(60s);  // the stack's Close cancels it
      co_return Error();
    }
    if (md.Destination.Port() == kDeadlinePort) co_return co_await DeadlineExchange(conn);
    if (md.Destination.Port() == kWriteDeadlinePort) co_return co_await WriteUntilDeadline(conn);
    // The kernel's connections are sockets (copiers splice); lwIP's are not.
    if (conn->RemoteAddr().String() != md.Source.String() || conn->LocalAddr().String() != md.Destination.String() ||
        (conn->NativeHandle() < 0) == native) {
      co_return Error::New("addresses or socket not passed on");
    }
    auto remote = co_await dialer::DialContext(ctx, "tcp", md.Destination.String());
    if (!remote.ok()) co_return remote.error();
    co_await net::Relay(conn, *remote);
    co_return Error();
  }

  Task<Error> NewPacketConnection(ContextPtr ctx, net::PacketConnPtr conn, Metadata md) override {
    {
      std::lock_guard lk(mu_);
      udp_flows_[md.Source.String()]++;
    }
    // No local address: the socket is then bound to the physical link.
    auto out = co_await dialer::ListenPacket(ctx, "udp", "");
    if (!out.ok()) co_return out.error();
    net::PacketConnPtr remote = *out;
    auto up = [conn, remote]() -> Task<void> {
      for (;;) {
        net::WaitReadResult r = co_await conn->WaitReadFrom();
        if (r.err) co_return;
        (void)co_await remote->WriteTo(r.Data(), r.addr);
      }
    };
    auto down = [conn, remote]() -> Task<void> {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        net::PacketResult r = co_await remote->ReadFrom(buf);
        if (r.err) co_return;
        (void)co_await conn->WriteTo(std::span(buf.data(), r.n), r.addr);
      }
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (up() || down());
    (void)remote->Close();
    (void)conn->Close();
    co_return Error();
  }

  bool native = true;

  // A read that the deadline cuts off, then (deadline cleared) "timeout" out,
  // one byte in and back, and the end.
  // 8 MiB to an application that does not read yet: the write deadline
  // ends the write part way; the bytes taken so far still arrive.
  static Task<Error> WriteUntilDeadline(net::ConnPtr conn) {
    std::vector<uint8_t> big(8 << 20, 'w');
    (void)conn->SetWriteDeadline(std::chrono::steady_clock::now() + 300ms);
    IoResult r = co_await conn->Write(big);
    if (r.err != ErrDeadlineExceeded || r.n == 0 || r.n >= big.size()) {
      co_return Error::New(fmt::format("write: {} bytes, {}", r.n, r.err ? r.err.Message() : "no error"));
    }
    co_return Error();
  }

  static Task<Error> DeadlineExchange(net::ConnPtr conn) {
    uint8_t b[16];
    (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
    IoResult r = co_await conn->Read(b);
    if (r.err != ErrDeadlineExceeded) co_return Error::New("the read deadline did not end the read");
    (void)conn->SetReadDeadline({});
    const std::string_view msg = "timeout";
    r = co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    if (r.err) co_return r.err;
    r = co_await conn->Read(b);
    if (r.err) co_return r.err;
    r = co_await conn->Write(std::span(b, r.n));
    co_return r.err;
  }

  void NewError(ContextPtr, const Error& err) override {
    std::lock_guard lk(mu_);
    errors_.push_back(err.Message());
  }

  std::vector<std::string> Errors() {
    std::lock_guard lk(mu_);
    return errors_;
  }
  int UdpFlowsFrom(const std::string& source) {
    std::lock_guard lk(mu_);
    return udp_flows_[source];
  }

 private:
  std::mutex mu_;
  std::vector<std::string> tcp_sources_;
  std::map<std::string, int> udp_flows_;
  std::vector<std::string> errors_;
};

// A socket of B's (made on a thread inside B).
int SocketInB(const test::TwoNamespaces& topo, int family, int type, const char* ip, uint16_t port) {
  int fd = -1;
  topo.RunInB([&] {
    fd = socket(family, type | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, ip, &a->sin_addr);
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, ip, &a->sin6_addr);
      len = sizeof(*a);
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (type == SOCK_STREAM && listen(fd, 512) != 0)) {
      close(fd);
      fd = -1;
    }
  });
  return fd;
}

// In B: TCP echo (echoes until the client's end, then says "bye" and
// closes) and UDP echo (a request "big:N" is answered with N bytes).
class EchoServers {
 public:
  explicit EchoServers(const test::TwoNamespaces& topo) {
    for (auto [family, ip] : {std::pair{AF_INET, "10.201.0.1"}, std::pair{AF_INET6, "fd00:201::1"}}) {
      int t = SocketInB(topo, family, SOCK_STREAM, ip, kEchoPort);
      int u = SocketInB(topo, family, SOCK_DGRAM, ip, kUdpEchoPort);
      EXPECT_GE(t, 0);
      EXPECT_GE(u, 0);
      fds_.push_back(t);
      fds_.push_back(u);
      threads_.emplace_back([this, t] { Accept(t); });
      threads_.emplace_back([this, u] { Udp(u); });
    }
  }
  ~EchoServers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    for (int fd : fds_) close(fd);
  }

 private:
  bool Wait(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }
  void Accept(int listener) {
    std::vector<std::thread> conns;
    while (Wait(listener)) {
      int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns.emplace_back([this, c] {
        std::vector<char> buf(65536);
        for (;;) {
          if (!Wait(c)) break;
          ssize_t n = read(c, buf.data(), buf.size());
          if (n <= 0) {
            if (n == 0) (void)!send(c, "bye", 3, MSG_NOSIGNAL);
            break;
          }
          for (ssize_t off = 0; off < n;) {
            ssize_t w = send(c, buf.data() + off, size_t(n - off), MSG_NOSIGNAL);
            if (w <= 0) break;
            off += w;
          }
        }
        close(c);
      });
    }
    for (auto& t : conns) t.join();
  }
  void Udp(int fd) {
    std::vector<char> buf(65536);
    while (Wait(fd)) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::string req(buf.data(), size_t(n));
      std::string reply = req;
      if (req.rfind("big:", 0) == 0) {
        reply.assign(std::stoul(req.substr(4)), 'z');
        for (size_t i = 0; i < reply.size(); ++i) reply[i] = char('a' + i % 26);
      }
      sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::atomic<bool> stop_{false};
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

// The topology, the adapter with routes to B's far addresses, and the stack.
struct World {
  std::unique_ptr<test::TwoNamespaces> topo;
  std::unique_ptr<Tun> tun;
  std::shared_ptr<RelayHandler> handler = std::make_shared<RelayHandler>();
  // The engine under test: "system" or "gvisor".
  std::string kind = "system";
  std::unique_ptr<KernelStack> kernel;
  std::unique_ptr<LwipStack> lwip;

  // prefix4: the adapter's IPv4 prefix (a /32 leaves no room for the fake
  // source in it).
  // offload: the device hands over 64 KiB segments with partial checksums.
  explicit World(const char* prefix4 = "172.19.0.1/30", bool offload = false) : prefix4_(prefix4) {
    std::string why;
    topo = test::TwoNamespaces::Make(&why);
    if (!topo) {
      std::fprintf(stderr, "namespace set-up refused: %s\n", why.c_str());
      std::exit(test::kChildRefused);
    }
    Options o;
    o.Name = "tun-s";
    o.MTU = 1500;
    o.Inet4Address = {*IPPrefix::Parse(prefix4_)};
    o.Inet6Address = {*IPPrefix::Parse("fdfe:dcba:9876::1/126")};
    o.Offload = offload;
    auto t = Open(o, NewConnectionExecutor());
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().Message());
    if (!t.ok()) return;
    tun = std::move(*t);
    EXPECT_EQ(test::RunCommand("ip route add 10.201.0.0/24 dev tun-s").exit_code, 0);
    EXPECT_EQ(test::RunCommand("ip -6 route add fd00:201::/64 dev tun-s").exit_code, 0);
    dialer::DefaultInterface.Store("va0");  // the handler's sockets bypass the adapter
    resolver::DisableIPv6.Store(false);
  }
  ~World() {
    CloseStack();
    dialer::DefaultInterface.Store("");
    resolver::DisableIPv6.Store(true);
    if (tun) (void)tun->Close();
  }

  bool StartStack(bool endpoint_independent_nat, size_t nat_capacity = 0) {
    CloseStack();
    StackOptions s;
    s.Tun = tun.get();
    s.Name = "tun-s";
    s.MTU = 1500;
    s.Inet4Address = {*IPPrefix::Parse(prefix4_)};
    s.Inet6Address = {*IPPrefix::Parse("fdfe:dcba:9876::1/126")};
    s.EndpointIndependentNat = endpoint_independent_nat;
    s.UDPTimeout = 60;
    s.Handler = handler;
    handler->native = kind == "system";
    Error e;
    if (kind == "system") {
      KernelStackTuning tuning;
      tuning.nat.grace = 1s;
      tuning.nat.capacity = nat_capacity;
      kernel = NewKernelStack(std::move(s), tuning);
      e = kernel->Start();
    } else {
      LwipStackTuning tuning;
      tuning.nat.grace = 1s;
      lwip = NewLwipStack(std::move(s), tuning);
      e = lwip->Start();
    }
    EXPECT_FALSE(e) << e.Message();
    return !e;
  }
  const char* prefix4_;

  void CloseStack() {
    if (kernel) (void)BlockOn(kernel->Close());
    if (lwip) (void)BlockOn(lwip->Close());
    kernel.reset();
    lwip.reset();
  }
  size_t TcpFlows() const { return kernel ? kernel->TcpFlows() : lwip->TcpFlows(); }
  size_t UdpFlows() const { return kernel ? kernel->UdpFlows() : lwip->UdpFlows(); }
  uint64_t UdpDropped() const { return kernel ? kernel->UdpDropped() : lwip->UdpDropped(); }
};

// A connected blocking TCP socket to ip:port (through the adapter).
int Connect(const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len;
  int family = strchr(ip, ':') ? AF_INET6 : AF_INET;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip, &a->sin_addr);
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    len = sizeof(*a);
  }
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string Sha256(const std::string& command) {
  auto r = test::RunCommand(command + " | sha256sum");
  return r.out.substr(0, 64);
}

// nginx in B on 10.201.0.1:8080 and [fd00:201::1]:8080, serving "small" and
// "big" (10 MiB of noise) from dir.
std::unique_ptr<test::Peer> StartNginx(const World& w, test::TempDir& dir) {
  const std::string d = dir.Path();
  {
    std::string big(10 << 20, '\0');
    std::mt19937 rng(7);
    for (auto& c : big) c = char(rng());
    dir.Write("www/big", big);
    dir.Write("www/small", "small\n");
  }
  dir.Write("nginx.conf", "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d +
                              "/error.log;\nworker_rlimit_nofile 4096; events { worker_connections 1024; }\n"
                              "http { access_log off; client_body_temp_path " + d + "; proxy_temp_path " + d +
                              "; fastcgi_temp_path " + d + "; uwsgi_temp_path " + d + "; scgi_temp_path " + d +
                              ";\n server { listen 10.201.0.1:8080; listen [fd00:201::1]:8080; root " + d +
                              "/www; } }\n");
  auto nginx = std::make_unique<test::Peer>(
      std::vector<std::string>{"ip", "netns", "exec", w.topo->B(), "nginx", "-e", d + "/early-error.log", "-p", d, "-c",
                               d + "/nginx.conf"},
      d);
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = test::RunCommand(w.topo->InB("curl -s -o /dev/null http://10.201.0.1:8080/small")).exit_code == 0;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(up) << nginx->Output();
  if (!up) return nullptr;
  return nginx;
}

// The TCP suite, for either engine.
void TcpSuite(const std::string& kind, bool offload = false) {
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("curl");
  World w("172.19.0.1/30", offload);
  w.kind = kind;
  ASSERT_TRUE(w.tun);
  ASSERT_TRUE(w.StartStack(false));
  EchoServers echo(*w.topo);

  test::TempDir dir;
  const std::string d = dir.Path();
  auto nginx = StartNginx(w, dir);
  ASSERT_TRUE(nginx);

  // curl in A downloads 10 MiB from nginx in B, over both families.
  const std::string want = Sha256("cat " + d + "/www/big");
  EXPECT_EQ(Sha256("curl -s --max-time 30 http://10.201.0.1:8080/big"), want);
  EXPECT_EQ(Sha256("curl -s --max-time 30 'http://[fd00:201::1]:8080/big'"), want);

  // 10 MiB up and echoed back, then a half-close: the server still answers
  // after our end of stream.
  for (const char* ip : {"10.201.0.1", "fd00:201::1"}) {
    SCOPED_TRACE(ip);
    int fd = Connect(ip, kEchoPort);
    ASSERT_GE(fd, 0) << strerror(errno) << testing::PrintToString(w.handler->Errors());
    std::string sent(10 << 20, '\0');
    std::mt19937 rng(3);
    for (auto& c : sent) c = char(rng());
    std::thread writer([&] {
      for (size_t off = 0; off < sent.size();) {
        ssize_t n = send(fd, sent.data() + off, std::min<size_t>(65536, sent.size() - off), MSG_NOSIGNAL);
        if (n <= 0) break;
        off += size_t(n);
      }
      shutdown(fd, SHUT_WR);
    });
    std::string got;
    std::vector<char> buf(65536);
    for (;;) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      got.append(buf.data(), size_t(n));
    }
    writer.join();
    close(fd);
    EXPECT_EQ(got.size(), sent.size() + 3);
    EXPECT_TRUE(got == sent + "bye") << "the echoed bytes differ" << testing::PrintToString(w.handler->Errors());
  }

  // 200 connections at once.
  auto r = test::RunCommand(
      "curl -s --max-time 60 --parallel --parallel-max 200 -o /dev/null -w '%{http_code}\\n' "
      "'http://10.201.0.1:8080/small?[1-200]'");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 200);
  size_t ok = 0;
  for (size_t pos = 0; (pos = r.out.find("200\n", pos)) != std::string::npos; pos += 4) ++ok;
  EXPECT_EQ(ok, 200u) << r.out.substr(0, 400);

  // The handler's read deadline passes while the application is silent; the
  // connection goes on, and the handler's end closes it with a FIN.
  {
    int fd = Connect("10.201.0.1", kDeadlinePort);
    ASSERT_GE(fd, 0);
    char buf[16];
    ASSERT_EQ(recv(fd, buf, 7, MSG_WAITALL), 7) << strerror(errno) << testing::PrintToString(w.handler->Errors());
    EXPECT_EQ(std::string(buf, 7), "timeout");
    ASSERT_EQ(send(fd, "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(recv(fd, buf, 1, 0), 1);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(recv(fd, buf, 1, 0), 0) << strerror(errno);
    close(fd);
  }

  // The handler's write deadline ends its write to a reader that waits; what
  // it wrote before still arrives, then the end (no reset).
  {
    int fd = Connect("10.201.0.1", kWriteDeadlinePort);
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(1s);
    size_t got = 0;
    std::vector<char> buf(65536);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) got += size_t(n);
    EXPECT_EQ(n, 0) << strerror(errno) << testing::PrintToString(w.handler->Errors());
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, size_t(8) << 20);
    close(fd);
  }

  // A handler that fails at once resets the connection. Several times: the
  // handler's executor comes round-robin, and one that is the device
  // reader's must still not start the handler inside the stack's input.
  for (int i = 0; i < 24; ++i) {
    int fd = Connect("10.201.0.1", kRefusedPort);
    int err = errno;  // the reset came before connect returned
    if (fd >= 0) {
      char c;
      errno = 0;
      EXPECT_EQ(read(fd, &c, 1), -1);
      err = errno;
      close(fd);
    }
    ASSERT_EQ(err, ECONNRESET) << i;
    auto errors = w.handler->Errors();
    EXPECT_NE(std::find(errors.begin(), errors.end(), "refused by the test"), errors.end());
  }

  // Everything closed: the NAT table empties after the grace.
  bool empty = false;
  for (int i = 0; i < 150 && !empty; ++i) {
    empty = w.TcpFlows() == 0;
    if (!empty) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(empty) << w.TcpFlows() << " flows left";
}

TEST(TunStackInterop, TcpThroughTheKernel) { RunChild("TcpThroughTheKernel"); }
TEST(TunStackNamespaceChild, RunByTcpThroughTheKernel) {
  STACK_CHILD_ONLY("TcpThroughTheKernel");
  TcpSuite("system");
}

TEST(TunStackInterop, TcpThroughTheKernelWithOffload) { RunChild("TcpThroughTheKernelWithOffload"); }
TEST(TunStackNamespaceChild, RunByTcpThroughTheKernelWithOffload) {
  STACK_CHILD_ONLY("TcpThroughTheKernelWithOffload");
  TcpSuite("system", true);
}

TEST(TunStackInterop, TcpThroughLwip) { RunChild("TcpThroughLwip"); }
TEST(TunStackNamespaceChild, RunByTcpThroughLwip) {
  STACK_CHILD_ONLY("TcpThroughLwip");
  TcpSuite("gvisor");
}

void UdpSuite(const std::string& kind, bool offload = false) {
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  REQUIRE_PEER("dig", "dnsutils");
  World w("172.19.0.1/30", offload);
  w.kind = kind;
  ASSERT_TRUE(w.tun);
  EchoServers echo(*w.topo);
  test::TempDir dir;
  test::Peer dnsmasq({"ip", "netns", "exec", w.topo->B(), "dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                      "--bind-interfaces", "--listen-address=10.201.0.1", "--port=5353", "--user=root",
                      "--pid-file=" + dir.Path() + "/dnsmasq.pid", "--address=/stack.test/10.9.8.7"},
                     dir.Path());
  ASSERT_TRUE(dnsmasq.WaitForLogLine("started", 10s)) << dnsmasq.Output();

  for (bool ein : {false, true}) {
    SCOPED_TRACE(ein ? "endpoint-independent NAT" : "endpoint-dependent NAT");
    ASSERT_TRUE(w.StartStack(ein));
    // dig through the adapter to dnsmasq in B.
    auto r = test::RunCommand("dig +short +time=3 +tries=2 @10.201.0.1 -p 5353 stack.test");
    EXPECT_EQ(r.out, "10.9.8.7\n") << testing::PrintToString(w.handler->Errors()) << " flows "
                                    << w.UdpFlows() << " dropped " << w.UdpDropped();

    // One socket to two destinations: one flow or two.
    for (auto [family, ip, local] : {std::tuple{AF_INET, "10.201.0.1", "172.19.0.1"},
                                     std::tuple{AF_INET6, "fd00:201::1", "fdfe:dcba:9876::1"}}) {
      int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_storage to{};
      socklen_t len;
      uint16_t* port;
      if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&to);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a->sin_addr);
        port = &a->sin_port;
        len = sizeof(*a);
      } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&to);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, ip, &a->sin6_addr);
        port = &a->sin6_port;
        len = sizeof(*a);
      }
      std::vector<char> buf(65536);
      // A reply of 4000 bytes is above the MTU: it must arrive whole.
      *port = htons(kUdpEchoPort);
      ASSERT_EQ(sendto(fd, "big:4000", 8, 0, reinterpret_cast<sockaddr*>(&to), len), 8);
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      ASSERT_EQ(n, 4000) << strerror(errno);
      EXPECT_EQ(buf[3999], char('a' + 3999 % 26));
      if (family == AF_INET) {
        // The same socket to dnsmasq: a second destination.
        *port = htons(kDnsPort);
        ASSERT_EQ(sendto(fd, "\x12\x34\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12, 0,
                         reinterpret_cast<sockaddr*>(&to), len),
                  12);
        EXPECT_GT(recv(fd, buf.data(), buf.size(), 0), 0) << strerror(errno);
      }
      sockaddr_storage me{};
      socklen_t me_len = sizeof me;
      getsockname(fd, reinterpret_cast<sockaddr*>(&me), &me_len);
      uint16_t my_port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&me)->sin_port)
                                           : ntohs(reinterpret_cast<sockaddr_in6*>(&me)->sin6_port);
      std::string source = family == AF_INET ? fmt::format("{}:{}", local, my_port)
                                             : fmt::format("[{}]:{}", local, my_port);
      EXPECT_EQ(w.handler->UdpFlowsFrom(source), family == AF_INET && !ein ? 2 : 1) << source;
      close(fd);
    }
  }
  EXPECT_EQ(w.handler->Errors(), std::vector<std::string>{});
}

TEST(TunStackInterop, FullTableAndNoRoomInThePrefix) { RunChild("FullTableAndNoRoomInThePrefix"); }
TEST(TunStackNamespaceChild, RunByFullTableAndNoRoomInThePrefix) {
  STACK_CHILD_ONLY("FullTableAndNoRoomInThePrefix");
  World w("172.19.0.1/32");  // the fake source 172.19.0.2 needs a route of its own
  ASSERT_TRUE(w.tun);
  ASSERT_TRUE(w.StartStack(false, /*nat_capacity=*/1));
  EXPECT_NE(test::RunCommand("ip route show 172.19.0.2").out.find("dev tun-s"), std::string::npos);
  EchoServers echo(*w.topo);

  int first = Connect("10.201.0.1", kEchoPort);
  ASSERT_GE(first, 0) << strerror(errno) << testing::PrintToString(w.handler->Errors());
  ASSERT_EQ(send(first, "hi", 2, MSG_NOSIGNAL), 2);
  char buf[8];
  ASSERT_EQ(read(first, buf, 2), 2);
  // The table is full: the next SYN is answered with a reset.
  errno = 0;
  EXPECT_EQ(Connect("10.201.0.1", kEchoPort), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  // Once the first has ended (and its grace passed), there is room again.
  shutdown(first, SHUT_WR);
  while (read(first, buf, sizeof buf) > 0) {
  }
  close(first);
  int again = -1;
  for (int i = 0; i < 50 && again < 0; ++i) {
    std::this_thread::sleep_for(100ms);
    again = Connect("10.201.0.1", kEchoPort);
  }
  EXPECT_GE(again, 0) << "no room after the first flow ended";
  if (again >= 0) close(again);
}

TEST(TunStackInterop, UdpFlows) { RunChild("UdpFlows"); }
TEST(TunStackNamespaceChild, RunByUdpFlows) {
  STACK_CHILD_ONLY("UdpFlows");
  UdpSuite("system");
}

TEST(TunStackInterop, UdpFlowsWithOffload) { RunChild("UdpFlowsWithOffload"); }
TEST(TunStackNamespaceChild, RunByUdpFlowsWithOffload) {
  STACK_CHILD_ONLY("UdpFlowsWithOffload");
  UdpSuite("system", true);
}

TEST(TunStackInterop, UdpFlowsBesideLwip) { RunChild("UdpFlowsBesideLwip"); }
TEST(TunStackNamespaceChild, RunByUdpFlowsBesideLwip) {
  STACK_CHILD_ONLY("UdpFlowsBesideLwip");
  UdpSuite("gvisor");
}

// A handler that stops reading: lwIP's window closes, so the application's
// writes stall and the stack holds at most about one window for it.
TEST(TunStackInterop, LwipStalledReaderBoundsMemory) { RunChild("LwipStalledReaderBoundsMemory"); }
TEST(TunStackNamespaceChild, RunByLwipStalledReaderBoundsMemory) {
  STACK_CHILD_ONLY("LwipStalledReaderBoundsMemory");
  World w;
  w.kind = "gvisor";
  ASSERT_TRUE(w.tun);
  ASSERT_TRUE(w.StartStack(false));
  int fd = Connect("10.201.0.1", kStallPort);
  ASSERT_GE(fd, 0) << strerror(errno);
  // Without back-pressure all 64 MiB would go; with it the sender stops at
  // its own socket buffer plus the window.
  constexpr size_t kLimit = 64 << 20;
  std::vector<char> chunk(65536, 'x');
  size_t sent = 0;
  auto last_progress = std::chrono::steady_clock::now();
  const auto end = last_progress + 15s;
  while (sent < kLimit && std::chrono::steady_clock::now() < end &&
         std::chrono::steady_clock::now() - last_progress < 1s) {
    ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += size_t(n);
      last_progress = std::chrono::steady_clock::now();
    } else {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_LT(sent, size_t(16) << 20);
  EXPECT_GT(w.lwip->Queued(), 0u);
  EXPECT_LE(w.lwip->Queued(), size_t(256) << 10);
  EXPECT_EQ(w.lwip->Connections(), 1u);
  close(fd);
}

// Closing the stack ends every live connection: the applications see a
// reset (or the end) instead of waiting, and no connection is left.
TEST(TunStackInterop, LwipCloseEndsLiveConnections) { RunChild("LwipCloseEndsLiveConnections"); }
TEST(TunStackNamespaceChild, RunByLwipCloseEndsLiveConnections) {
  STACK_CHILD_ONLY("LwipCloseEndsLiveConnections");
  World w;
  w.kind = "gvisor";
  ASSERT_TRUE(w.tun);
  ASSERT_TRUE(w.StartStack(false));
  EchoServers echo(*w.topo);
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) {
    int fd = Connect(i % 2 ? "fd00:201::1" : "10.201.0.1", kEchoPort);
    ASSERT_GE(fd, 0) << strerror(errno);
    fds.push_back(fd);
    ASSERT_EQ(send(fd, "hi", 2, MSG_NOSIGNAL), 2);
    char buf[2];
    ASSERT_EQ(recv(fd, buf, 2, MSG_WAITALL), 2);  // relayed: the connection is live
  }
  int stalled = Connect("10.201.0.1", kStallPort);
  ASSERT_GE(stalled, 0);
  ASSERT_EQ(send(stalled, "unread", 6, MSG_NOSIGNAL), 6);
  fds.push_back(stalled);
  for (int i = 0; i < 100 && w.lwip->Connections() < fds.size(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(w.lwip->Connections(), fds.size());

  auto* stack = w.lwip.get();
  (void)BlockOn(stack->Close());
  // The handler tasks have ended; their last references go right after.
  for (int i = 0; i < 100 && stack->Connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stack->Connections(), 0u);
  for (int fd : fds) {
    char c;
    errno = 0;
    ssize_t n = read(fd, &c, 1);  // the socket's time-out is 10 s
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << strerror(errno);
    close(fd);
  }
  w.lwip.reset();
}

// A host firewall that drops new input: "gvisor" answers the applications'
// TCP in user space, so their connections never enter the input path as new
// ones; "system" hands them to the kernel through the adapter, where the
// policy drops them.
TEST(TunStackInterop, DropInputPolicy) { RunChild("DropInputPolicy"); }
TEST(TunStackNamespaceChild, RunByDropInputPolicy) {
  STACK_CHILD_ONLY("DropInputPolicy");
  REQUIRE_PEER("nft", "nftables");
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("curl");
  World w;
  ASSERT_TRUE(w.tun);
  test::TempDir dir;
  auto nginx = StartNginx(w, dir);
  ASSERT_TRUE(nginx);
  auto nft = test::RunCommand(
      "nft 'add table inet quorl_test; "
      "add chain inet quorl_test input { type filter hook input priority 0; policy drop; }; "
      "add rule inet quorl_test input iif lo accept; "
      "add rule inet quorl_test input ct state established,related accept' 2>&1");
  if (nft.exit_code != 0) GTEST_SKIP() << "nftables refused the ruleset: " << nft.out;
  const std::string curl = "curl -s --max-time 5 http://10.201.0.1:8080/small";

  w.kind = "gvisor";
  ASSERT_TRUE(w.StartStack(false));
  EXPECT_EQ(test::RunCommand(curl).out, "small\n") << testing::PrintToString(w.handler->Errors());

  w.kind = "system";
  ASSERT_TRUE(w.StartStack(false));
  EXPECT_NE(test::RunCommand(curl).exit_code, 0) << "the drop policy let a new connection in";
  (void)test::RunCommand("nft delete table inet quorl_test");
}

}  // namespace
}  // namespace core::tun::stack_interop

#undef STACK_CHILD_ONLY
