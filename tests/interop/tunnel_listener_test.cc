// Fixed-target tunnels in front of a routing tunnel with DIRECT and REJECT:
// dig over UDP and TCP through a `tunnels` entry to a dnsmasq, 10 MiB echoed
// by a socat through a TCP forwarder, and the forwarder's proxy name taking
// the connection past the mode (or failing it when no such proxy exists).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "adapter_peers.h"
#include "core/adapter/outbound/direct.h"
#include "core/adapter/outbound/reject.h"
#include "core/adapter/proxy.h"
#include "core/listener/config/config.h"
#include "core/listener/listener.h"
#include "core/listener/tunnel/tunnel.h"
#include "core/testing/log_lines.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/testing/wait.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/tunnel.h"

namespace core {
namespace {

using namespace std::chrono_literals;

// A routing tunnel in Direct mode with the proxies DIRECT and REJECT.
struct Router {
  tunnel::statistic::Manager manager;
  std::unique_ptr<tunnel::Tunnel> tun;
  Router() {
    tunnel::Tunnel::Options o;
    o.ownHandlers = true;
    o.manager = &manager;
    tun = std::make_unique<tunnel::Tunnel>(std::move(o));
    tun->UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())},
                        {"REJECT", adapter::NewProxy(adapter::outbound::NewReject())}},
                       {});
    tun->SetMode(tunnel::TunnelMode::Direct);
    tun->OnRunning();
  }
  ~Router() {
    BlockOn(tun->Close());
    BlockOn(manager.Close());
  }
};

// A blocking TCP client on 127.0.0.1:port whose reads and writes give up
// after 20 s; -1 when it cannot connect.
int Dial(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends data and reads back as many bytes (or until EOF or a timeout).
std::string Echo(uint16_t port, const std::string& data) {
  const int fd = Dial(port);
  if (fd < 0) return "cannot connect";
  std::thread writer([&] {
    for (size_t off = 0; off < data.size();) {
      const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
  std::string got;
  std::vector<char> buf(1 << 16);
  while (got.size() < data.size()) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);  // a writer stuck on a full buffer ends
  writer.join();
  ::close(fd);
  return got;
}

std::string Dig(uint16_t port, const std::string& extra) {
  return test::RunCommand(fmt::format("dig -p {} @127.0.0.1 +short +time=5 +tries=1 {} x.adapter.test A", port, extra))
      .out;
}

// A `tunnels` entry with tcp and udp in front of dnsmasq: dig gets its answer
// over both; the entry's removal frees both ports.
TEST(TunnelListener, DigThroughTunnelsEntry) {
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  REQUIRE_PEER("dig", "dnsutils");
  const size_t tasks_before = ProcessTasks().Size();
  adapter::outbound::peers::Dnsmasq dns;
  Router router;
  const uint16_t p = test::FreeUdpTcpPort();
  Result<listener::config::Tunnel> entry =
      listener::config::Tunnel::ParseShort(fmt::format("tcp/udp,127.0.0.1:{},127.0.0.1:{}", p, dns.port));
  ASSERT_TRUE(entry.ok()) << entry.error().Message();
  test::LogLines logs;
  BlockOn(listener::PatchTunnel({*entry}, router.tun->TCPIn(), router.tun->UDPIn()));
  const std::string at = fmt::format("127.0.0.1:{}", p);
  const std::string target = fmt::format("127.0.0.1:{}", dns.port);
  std::vector<std::string> lines = logs.Take();
  for (const char* net : {"tcp", "udp"}) {
    const std::string want = fmt::format("Tunnel({}/{}) proxy  listening at: {}", net, target, at);
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << ::testing::PrintToString(lines);
  }

  EXPECT_EQ(Dig(p, ""), "10.1.2.3\n");
  EXPECT_EQ(Dig(p, "+tcp"), "10.1.2.3\n");
  EXPECT_EQ(Dig(p, ""), "10.1.2.3\n");  // a second flow from another port

  BlockOn(listener::PatchTunnel({}, router.tun->TCPIn(), router.tun->UDPIn()));
  EXPECT_FALSE(test::AcceptsTcp(p));
  EXPECT_NE(Dig(p, ""), "10.1.2.3\n");
  EXPECT_TRUE(test::WaitUntil([&] { return ProcessTasks().Size() <= tasks_before; }));
}

// 10 MiB through a TCP forwarder to a socat echo come back unchanged; the
// proxy name picks the proxy whatever the mode says, and a name no proxy has
// fails the connection.
TEST(TunnelListener, TcpForwarderEchoAndProxyName) {
  REQUIRE_PEER("socat");
  const size_t tasks_before = ProcessTasks().Size();
  test::TempDir dir;
  const uint16_t echo = test::FreeTcpPort();
  // cat echoes (socat's own PIPE stalls once a read outgrows the pipe).
  test::Peer socat({"socat", "-b", "131072", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", echo),
                    "EXEC:cat"},
                   dir.Path());
  ASSERT_TRUE(socat.WaitForTcpPort(echo, 10s)) << socat.Output();
  Router router;
  test::LogLines logs;
  const std::string target = fmt::format("127.0.0.1:{}", echo);
  std::vector<std::unique_ptr<listener::tunnel::Listener>> fwd;
  for (const char* proxy : {"", "DIRECT", "REJECT", "missing"}) {
    Result<std::unique_ptr<listener::tunnel::Listener>> l =
        listener::tunnel::Listener::New("127.0.0.1:0", target, proxy, router.tun->TCPIn());
    ASSERT_TRUE(l.ok()) << l.error().Message();
    fwd.push_back(std::move(*l));
  }
  auto port = [&](size_t i) {
    const std::string a = fwd[i]->Address();
    return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  };

  std::string big(10 << 20, '\0');
  std::mt19937 rng(7);
  for (char& c : big) c = static_cast<char>(rng());
  const std::string back = Echo(port(0), big);
  EXPECT_EQ(back.size(), big.size());
  EXPECT_TRUE(back == big);
  EXPECT_EQ(Echo(port(1), "through DIRECT"), "through DIRECT");
  EXPECT_EQ(Echo(port(2), "rejected"), "");
  EXPECT_EQ(Echo(port(3), "no such proxy"), "");
  std::vector<std::string> lines;
  EXPECT_TRUE(test::WaitUntil([&] {
    for (std::string& l : logs.Take()) lines.push_back(std::move(l));
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& l) { return l.find("proxy missing not found") != std::string::npos; });
  }));

  for (auto& l : fwd) BlockOn(l->Close());
  EXPECT_TRUE(test::WaitUntil([&] { return ProcessTasks().Size() <= tasks_before; }, 20s));
}

}  // namespace
}  // namespace core
