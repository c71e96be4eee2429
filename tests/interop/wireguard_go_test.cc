// Our WireGuard device against wireguard-go (configured with wg), across a
// veth pair between two network namespaces the test makes (needs root): our
// device, fed hand-built IPv4/UDP packets through an in-memory interface,
// reaches a UDP echo on wireguard-go's side of the tunnel and reads the
// replies, with and without a pre-shared key; our persistent keep-alives
// show in wg's transfer counters.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/component/dialer/dialer.h"
#include "core/testing/netns.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/transport/wireguard/device.h"
#include "core/transport/wireguard/stack_device.h"
#include "tests/fixtures/wireguard/ip_packet.h"
#include "tests/interop/wireguard_go_peer.h"

namespace core::transport::wireguard {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildEnv = "CORE_WIREGUARD_GO_NETNS_CHILD";
constexpr const char* kStackChildEnv = "CORE_WIREGUARD_STACK_NETNS_CHILD";

class LogErrors final : public ErrorHandler {
 public:
  void NewError(ContextPtr, Error err) override { std::fprintf(stderr, "bind: %s\n", err.Message().c_str()); }
};

// Sends one packet through the tunnel and waits (bounded) for the echo.
std::string Echo(PacketPipe& pipe, const std::string& text) {
  for (int attempt = 0; attempt < 20; ++attempt) {  // the first packets wait for the handshake
    pipe.Inject(test::wg::Ipv4Udp({10, 9, 0, 1}, {10, 9, 0, 2}, 5555, 7777, text));
    for (int i = 0; i < 10; ++i) {
      if (auto b = pipe.Delivered().TryPop()) return test::wg::UdpPayload(b->Bytes());
      std::this_thread::sleep_for(50ms);
    }
  }
  return "";
}

// wg show IF transfer: "<peer>\t<rx>\t<tx>"; rx of the one peer, -1 on failure.
long long ReceivedByPeer(const test::TwoNamespaces& topo, const std::string& ifname) {
  auto r = test::RunCommand(topo.InB("wg show " + ifname + " transfer"));
  const auto tab = r.out.find('\t');
  if (r.exit_code != 0 || tab == std::string::npos) return -1;
  return std::atoll(r.out.c_str() + tab + 1);
}

TEST(WireGuardGoInterop, EchoThroughTheTunnel) {
  REQUIRE_PEER("wireguard-go");
  REQUIRE_PEER("wg", "wireguard-tools");
  REQUIRE_PEER("ip", "iproute2");
  REQUIRE_PEER("python3");
  REQUIRE_ROOT("wireguard-go needs a TUN device inside a network namespace of the test's own");
  test::RunChildTests(test::kTwoNamespaceFlags, "WireGuardGoNamespaceChild.*", kChildEnv);
}

TEST(WireGuardGoNamespaceChild, RunByEchoThroughTheTunnel) {
  if (!test::IsChild(kChildEnv)) {
    GTEST_SKIP() << "runs only inside the namespaces made by WireGuardGoInterop.EchoThroughTheTunnel";
  }
  WgGoPeer peer;
  if (!peer.Start()) return;
  auto& topo = peer.topo;
  const std::string& ifname = peer.ifname;
  const Key& our_private = peer.our_private;
  const Key& peer_private = peer.peer_private;
  const Key& psk = peer.psk;
  test::Peer& wggo = *peer.wggo;
  const Executor ex = Runtime::Default().Worker(0);
  for (const bool with_psk : {false, true}) {
    SCOPED_TRACE(with_psk ? "with a pre-shared key" : "without a pre-shared key");
    if (with_psk) {
      ASSERT_EQ(std::system(topo->InB("wg set " + ifname + peer.peer_line + " preshared-key " + peer.psk_file).c_str()),
                0);
    }
    auto pipe = std::make_shared<PacketPipe>(1408);
    auto bind = std::make_shared<Bind>(Context::Background(), std::make_shared<LogErrors>(), dialer::NewDialer({}),
                                       true, "10.200.0.2:51820", Reserved{});
    auto device = Device::New(Context::Background(), ex, pipe, bind, Logger{}, 0);
    std::string conf = "private_key=" + Hex(our_private) + "\npublic_key=" + Hex(PublicKey(peer_private)) +
                       "\nendpoint=10.200.0.2:51820\nallowed_ip=0.0.0.0/0\npersistent_keepalive_interval=1";
    if (with_psk) conf += "\npreshared_key=" + Hex(psk);
    ASSERT_FALSE(device->IpcSet(conf));
    ASSERT_FALSE(BlockOn(ex, device->Up()));

    EXPECT_EQ(Echo(*pipe, "hello through the tunnel"), "hello through the tunnel") << wggo.Output();
    const std::string big(1300, 'x');
    EXPECT_EQ(Echo(*pipe, big), big);
    const auto peers = BlockOn(ex, [](std::shared_ptr<Device> d) -> Task<std::vector<PeerStatus>> {
      co_return d->Peers();
    }(device));
    EXPECT_EQ(peers.at(0).handshakes, 1u);

    // Idle now: our keep-alives (32 bytes each, every second) keep arriving.
    const long long before = ReceivedByPeer(*topo, ifname);
    ASSERT_GE(before, 0);
    bool grew = false;
    for (int i = 0; i < 100 && !grew; ++i) {
      std::this_thread::sleep_for(100ms);
      grew = ReceivedByPeer(*topo, ifname) >= before + 2 * 32;
    }
    EXPECT_TRUE(grew) << "no keep-alives seen by the peer";
    BlockOn(ex, device->Close());
  }
}


// The userspace stack as the device's interface: a TCP connection and a UDP
// socket inside the tunnel, to wireguard-go's side.
TEST(WireGuardGoInterop, StackThroughTheTunnel) {
  REQUIRE_PEER("wireguard-go");
  REQUIRE_PEER("wg", "wireguard-tools");
  REQUIRE_PEER("ip", "iproute2");
  REQUIRE_PEER("python3");
  REQUIRE_ROOT("wireguard-go needs a TUN device inside a network namespace of the test's own");
  test::RunChildTests(test::kTwoNamespaceFlags, "WireGuardStackNamespaceChild.*", kStackChildEnv);
}

Task<std::string> TcpEcho(std::shared_ptr<StackDevice> stack, std::string data) {
  auto c = co_await stack->DialTcp(*AddrPort::Parse("10.9.0.2:7000"));
  if (!c.ok()) co_return "dial: " + c.error().Message();
  net::ConnPtr conn = *c;
  (void)conn->SetDeadline(std::chrono::steady_clock::now() + 30s);  // a stall fails the test instead of hanging it
  std::string got;
  auto writer = [](net::ConnPtr conn, const std::string& data) -> Task<Error> {
    co_return (co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()))).err;
  };
  // Write and read at once: the echo sends back while we send.
  Error werr;
  bool wrote = false;
  const Executor ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, [&]() -> Task<void> {
    werr = co_await writer(conn, data);
    wrote = true;
  }, [](std::exception_ptr) {});
  std::vector<uint8_t> buf(65536);
  while (got.size() < data.size()) {
    auto r = co_await conn->Read(buf);
    if (r.err) co_return "read: " + r.err.Message();
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
  }
  while (!wrote) co_await asio::post(ex, asio::use_awaitable);
  (void)conn->Close();
  if (werr) co_return "write: " + werr.Message();
  co_return got;
}

Task<std::string> UdpEcho(std::shared_ptr<StackDevice> stack, std::string text) {
  auto pc = stack->ListenUdp(IPAddr::V4(10, 9, 0, 2));
  if (!pc.ok()) co_return "listen: " + pc.error().Message();
  const net::Addr to = net::Addr::Udp(*AddrPort::Parse("10.9.0.2:7777"));
  std::vector<uint8_t> buf(4096);
  for (int attempt = 0; attempt < 10; ++attempt) {  // the first datagram may wait for the handshake
    auto w = co_await (*pc)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), to);
    if (w.err) co_return "write: " + w.err.Message();
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
    auto r = co_await (*pc)->ReadFrom(buf);
    if (!r.err) {
      (void)(*pc)->Close();
      co_return std::string(reinterpret_cast<const char*>(buf.data()), r.n) + " from " + r.addr.String();
    }
  }
  (void)(*pc)->Close();
  co_return "no echo";
}

TEST(WireGuardStackNamespaceChild, RunByStackThroughTheTunnel) {
  if (!test::IsChild(kStackChildEnv)) {
    GTEST_SKIP() << "runs only inside the namespaces made by WireGuardGoInterop.StackThroughTheTunnel";
  }
  WgGoPeer peer;
  if (!peer.Start()) return;
  auto stack = NewStackDevice({*IPPrefix::Parse("10.9.0.1/32")}, 1408);
  ASSERT_TRUE(stack.ok()) << stack.error().Message();
  ASSERT_FALSE((*stack)->Start());
  const Executor ex = Runtime::Default().Worker(0);
  auto bind = std::make_shared<Bind>(Context::Background(), std::make_shared<LogErrors>(), dialer::NewDialer({}), true,
                                     "10.200.0.2:51820", Reserved{});
  auto device = Device::New(Context::Background(), ex, *stack, bind, Logger{}, 0);
  ASSERT_FALSE(device->IpcSet("private_key=" + Hex(peer.our_private) + "\npublic_key=" +
                              Hex(PublicKey(peer.peer_private)) + "\nendpoint=10.200.0.2:51820\nallowed_ip=0.0.0.0/0"));
  ASSERT_FALSE(BlockOn(ex, device->Up()));

  EXPECT_EQ(BlockOn(NewConnectionExecutor(), UdpEcho(*stack, "datagram")), "datagram from 10.9.0.2:7777");
  // Many times lwIP's send buffer and window, so flow control takes part.
  std::string data(1 << 20, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  const std::string back = BlockOn(NewConnectionExecutor(), TcpEcho(*stack, data));
  EXPECT_EQ(back.size(), data.size()) << back.substr(0, 200);
  EXPECT_TRUE(back == data);
  BlockOn(ex, device->Close());
}

}  // namespace
}  // namespace core::transport::wireguard
