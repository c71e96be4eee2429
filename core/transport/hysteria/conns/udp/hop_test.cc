#include "core/transport/hysteria/conns/udp/hop.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "core/testing/fake_clock.h"
#include "tests/hysteria_server/loopback_dialer.h"

namespace core::transport::hysteria::conns::udp {
namespace {

using namespace std::chrono_literals;

// The error depends on the shape of the piece: without a "-" a bad one is an invalid port, with a
// "-" it is an invalid range even when just one end is bad. So "65536" and "1-70000" fail
// differently. An empty text and the end of "443," both leave an empty piece, which is an invalid
// port.
TEST(HysteriaParsePorts, Texts) {
  struct Case {
    const char* text;
    std::vector<uint16_t> ports;
    const Error* err;
  } cases[] = {
      {"443", {443}, nullptr},
      {"443,8443-8445", {443, 8443, 8444, 8445}, nullptr},
      {"8445-8443", {8443, 8444, 8445}, nullptr},
      {"80,80", {80, 80}, nullptr},
      {"0-1,65535", {0, 1, 65535}, nullptr},
      {"443, 8443", {}, &ErrInvalidPort},
      {"", {}, &ErrInvalidPort},
      {"65536", {}, &ErrInvalidPort},
      {"abc", {}, &ErrInvalidPort},
      {"443,", {}, &ErrInvalidPort},
      {"1-2-3", {}, &ErrInvalidPortRange},
      {"-5", {}, &ErrInvalidPortRange},
      {"5-", {}, &ErrInvalidPortRange},
      {"1-70000", {}, &ErrInvalidPortRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parsePorts(c.text);
    if (c.err) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Is(*c.err));
      // The text is compared as well as the kind, so an error wrapped in extra words would fail
      // here.
      EXPECT_EQ(r.error().Message(), c.err->Message());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.ports);
    }
  }
}

// A plain blocking UDP socket on 127.0.0.1 standing for one server port.
struct ServerPort {
  int fd = -1;
  uint16_t port = 0;
  ServerPort() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // The zeroed address asks for port 0, which lets the kernel pick a free port, so the number
    // has to be read back.
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    timeval tv{5, 0};  // bounds every wait of the test
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~ServerPort() { ::close(fd); }
  // Waits for one datagram and returns its bytes with the sender's port, or nullopt when the
  // receive timeout runs out.
  std::optional<std::pair<std::string, uint16_t>> Recv() {
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    return std::make_pair(std::string(buf, static_cast<size_t>(n)), ntohs(from.sin_port));
  }
  void SendTo(const std::string& data, uint16_t port_to) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_to);
    ASSERT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)),
              static_cast<ssize_t>(data.size()));
  }
};

class HysteriaHop : public ::testing::TestWithParam<bool> {
 protected:
  // What goes on the wire for clear bytes, and back.
  std::string Wire(const std::string& clear) {
    if (!obfs) return clear;
    std::vector<uint8_t> out(clear.size() + 16);
    size_t n = obfs->Obfuscate(std::span(reinterpret_cast<const uint8_t*>(clear.data()), clear.size()), out);
    return std::string(out.begin(), out.begin() + static_cast<ptrdiff_t>(n));
  }
  std::string Clear(const std::string& wire) {
    if (!obfs) return wire;
    std::vector<uint8_t> out(wire.size());
    size_t n = obfs->Deobfuscate(std::span(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()), out);
    return std::string(out.begin(), out.begin() + static_cast<ptrdiff_t>(n));
  }
  // Sends from the client; returns which server port got it and the
  // client socket's port it came from.
  std::pair<ServerPort*, uint16_t> SendAndFind(const std::string& clear) {
    // The fake clock moves only in Hop, so the port read here is still the current one when the
    // datagram goes out.
    uint16_t to = conn->CurrentPort();
    const std::string payload = clear;
    const net::Addr ignored = net::Addr::Udp(*AddrPort::Parse("192.0.2.1:7"));  // the destination argument means nothing
    IoResult w = BlockOn(ex, conn->WriteTo(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
                                           ignored));
    EXPECT_FALSE(w.err);
    EXPECT_EQ(w.n, payload.size());
    for (auto& s : servers) {
      // Only the expected port is read: Recv blocks, and on any other port it would wait out the
      // whole timeout.
      if (s.port != to) continue;
      auto got = s.Recv();
      EXPECT_TRUE(got.has_value());
      if (!got) return {nullptr, 0};
      EXPECT_EQ(Clear(got->first), clear);
      return {&s, got->second};
    }
    ADD_FAILURE() << "no server port " << to;
    return {nullptr, 0};
  }
  std::string Read() {
    std::vector<uint8_t> buf(100);
    net::PacketResult r = BlockOn(ex, conn->ReadFrom(buf));
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.addr.Network(), "udp-hop");
    EXPECT_EQ(r.addr.String(), server_text);
    return std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
  }
  // sleeps_before counts the sleeps begun so far, the pending one included: 1 for the first hop, 2
  // for the second. Waiting for the sleeper before advancing matters, since time moved before the
  // sleep has begun would not wake it.
  void Hop(uint64_t sleeps_before) {
    ASSERT_TRUE(clock->BlockUntilSleepsStarted(sleeps_before));
    ASSERT_TRUE(clock->BlockUntilSleepers(1));
    clock->Advance(30s);
    ASSERT_TRUE(clock->BlockUntilSleepsStarted(sleeps_before + 1));  // the hop is done, the next sleep begun
  }

  Executor ex = Runtime::Default().Worker(0);
  obfs::ObfuscatorPtr obfs = GetParam() ? obfs::NewXPlusObfuscator({'h', 'o', 'p'}) : nullptr;
  test::FakeClockPtr clock = std::make_shared<test::FakeClock>();
  std::shared_ptr<test::LoopbackPacketDialer> dialer = std::make_shared<test::LoopbackPacketDialer>();
  ServerPort servers[3];
  // Declared after servers because members are initialised in order and this one reads a port that
  // is already bound.
  std::string server_text = "hop.test:" + std::to_string(servers[0].port);
  std::shared_ptr<ObfsUDPHopClientPacketConn> conn;
};

TEST_P(HysteriaHop, PreviousSocketDeliversUntilTheNextHop) {
  std::string ports = std::to_string(servers[0].port) + "," + std::to_string(servers[1].port) + "," +
                      std::to_string(servers[2].port);
  auto made = BlockOn(ex, NewObfsUDPHopClientPacketConn(server_text, ports, 30s, obfs, dialer, clock));
  ASSERT_TRUE(made.ok()) << made.error().Message();
  conn = *made;
  auto with_fd = std::dynamic_pointer_cast<ObfsUDPHopClientPacketConnWithSyscall>(conn);
  // The loopback dialer's first socket is a native one, so the variant with a descriptor is
  // expected.
  ASSERT_TRUE(with_fd);
  EXPECT_TRUE(with_fd->SyscallConn().ok());

  auto [s1, a] = SendAndFind("one");
  ASSERT_TRUE(s1);
  s1->SendTo(Wire("r1"), a);
  EXPECT_EQ(Read(), "r1");

  Hop(1);
  // One socket from the setup and one from this hop.
  ASSERT_EQ(dialer->Opened().size(), 2u);
  auto [s2, b] = SendAndFind("two");
  ASSERT_TRUE(s2);
  // The server port is picked at random and may repeat, so only the client's source ports are
  // compared.
  EXPECT_NE(a, b);
  // The previous socket still delivers; so does the new one, from any port.
  servers[2].SendTo(Wire("to-old"), a);
  EXPECT_EQ(Read(), "to-old");
  servers[0].SendTo(Wire("to-new"), b);
  EXPECT_EQ(Read(), "to-new");

  // A hop whose socket cannot be opened is skipped: the same socket sends.
  dialer->fail_listen = true;
  // A failed hop must still begin the next sleep, or this call would not see the third one start.
  Hop(2);
  auto [s3, b_again] = SendAndFind("three");
  EXPECT_EQ(b_again, b);
  dialer->fail_listen = false;

  Hop(3);
  // Three hops but three sockets in all: one from the setup, one from the first hop, none from the
  // failed second and one from the third.
  ASSERT_EQ(dialer->Opened().size(), 3u);
  auto [s4, c] = SendAndFind("four");
  EXPECT_NE(c, b);
  // The first socket is gone now: only the newer two deliver.
  EXPECT_EQ(BlockOn(ex, [](std::shared_ptr<net::UdpConn> u) -> Task<int> { co_return u->NativeHandle(); }(
                            dialer->Opened()[0])),
            -1);
  servers[1].SendTo(Wire("to-b"), b);
  EXPECT_EQ(Read(), "to-b");

  ASSERT_FALSE(conn->Close());
  EXPECT_FALSE(conn->Close());  // twice is harmless
  std::vector<uint8_t> buf(8);
  // With the connection closed and nothing queued, a read ends with ErrClosed instead of waiting.
  EXPECT_TRUE(BlockOn(ex, conn->ReadFrom(buf)).err.Is(ErrClosed));
  EXPECT_TRUE(BlockOn(ex, conn->WriteTo(buf, net::Addr())).err.Is(ErrClosed));
  for (auto& u : dialer->Opened()) {
    // The socket is passed as a parameter because parameters are copied into the coroutine frame,
    // while a capture would live only in the temporary lambda. A handle of -1 shows that the
    // socket is closed.
    EXPECT_EQ(BlockOn(ex, [](std::shared_ptr<net::UdpConn> u) -> Task<int> { co_return u->NativeHandle(); }(u)), -1);
  }
  conn.reset();
}

INSTANTIATE_TEST_SUITE_P(Obfs, HysteriaHop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "XPlus" : "Plain"; });

// Each case has one bad input and valid values for the rest, so the message shows which check
// refused it.
TEST(HysteriaHopSetup, RefusesBadInput) {
  Executor ex = Runtime::Default().Worker(0);
  auto dialer = std::make_shared<test::LoopbackPacketDialer>();
  struct Case {
    std::string ports;
    std::chrono::seconds interval;
    std::string server;
    std::string err;
  } cases[] = {
      {"1000", 0s, "s.test:1000", "invalid hop interval"},
      {"1000", -5s, "s.test:1000", "invalid hop interval"},
      {"10-", 10s, "s.test:1000", "invalid port range"},
      {"1000", 10s, "no-port", "address no-port: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ports + " " + c.server);
    auto r = BlockOn(ex, NewObfsUDPHopClientPacketConn(c.server, c.ports, c.interval, nullptr, dialer));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.err);
  }
  EXPECT_TRUE(dialer->Opened().empty());  // nothing was opened for any of them
}

}  // namespace
}  // namespace core::transport::hysteria::conns::udp
