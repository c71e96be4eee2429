#include "core/adapter/outbound/socks5.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/common/net/full_reader.h"
#include "core/testing/loopback.h"
#include "core/testing/wait.h"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace s5 = transport::socks5;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A SOCKS5 server that answers one command with a fixed bound address and
// records what the client sent; after the reply it holds the connection until
// the client closes it (or closes it itself when close_after_reply).
struct ScriptedSocks5 {
  // Set this and close_after_reply before the client connects: Serve reads both without taking mu.
  std::vector<uint8_t> bound;  // the bound address in SOCKS form
  bool close_after_reply = false;
  std::mutex mu;
  std::vector<uint8_t> received;      // greeting, login and request, as sent
  std::atomic<bool> client_closed{false};
  // Declared last so that it is built after, and destroyed before, the members Serve uses through
  // this.
  test::AcceptServer server{[this](net::ConnPtr c) { return Serve(c); }};

  void Record(std::span<const uint8_t> b) {
    std::lock_guard lock(mu);
    received.insert(received.end(), b.begin(), b.end());
  }
  // Returns a copy made under the lock, so the caller can compare it while Serve may still be
  // appending.
  std::vector<uint8_t> Received() {
    std::lock_guard lock(mu);
    return received;
  }

  Task<void> Serve(net::ConnPtr c) {
    uint8_t head[2];
    if (co_await net::ReadFull(*c, head)) co_return;
    Record(head);
    std::vector<uint8_t> methods(head[1]);
    if (co_await net::ReadFull(*c, methods)) co_return;
    Record(methods);
    // Accepts the first method the client offers, so the client's own offer decides whether a
    // login follows. An empty offer is answered with 0xff, the protocol's code for no acceptable
    // method.
    const uint8_t method = methods.empty() ? 0xff : methods[0];
    const uint8_t choice[] = {5, method};
    (void)co_await c->Write(choice);
    if (method == 2) {
      uint8_t ver_ulen[2];
      if (co_await net::ReadFull(*c, ver_ulen)) co_return;
      Record(ver_ulen);
      // One byte more than the name, because the password's length follows it directly. For "u"
      // and "pw" this reads 'u', 2 and user.back() then sizes the password buffer.
      std::vector<uint8_t> user(ver_ulen[1] + 1);
      if (co_await net::ReadFull(*c, user)) co_return;
      Record(user);
      std::vector<uint8_t> pass(user.back());
      // An empty password has no bytes to wait for, so the read is skipped.
      if (!pass.empty() && co_await net::ReadFull(*c, pass)) co_return;
      Record(pass);
      const uint8_t ok[] = {1, 0};
      (void)co_await c->Write(ok);
    }
    uint8_t req[4];
    if (co_await net::ReadFull(*c, req)) co_return;
    Record(req);
    // Bytes left after the address type: 4 + 2 port bytes for IPv4, 16 + 2 for IPv6. A name (type
    // 3) carries its own length byte first, so its size is worked out below.
    size_t rest = req[3] == 1 ? 6 : req[3] == 4 ? 18 : 0;
    if (req[3] == 3) {
      uint8_t len;
      if (co_await net::ReadFull(*c, std::span(&len, 1))) co_return;
      Record(std::span(&len, 1));
      rest = len + 2u;
    }
    std::vector<uint8_t> target(rest);
    if (co_await net::ReadFull(*c, target)) co_return;
    Record(target);
    // Version 5, status 0 for success and a reserved zero; bound supplies the rest, starting with
    // its address type byte.
    std::vector<uint8_t> reply = {5, 0, 0};
    reply.insert(reply.end(), bound.begin(), bound.end());
    (void)co_await c->Write(reply);
    if (close_after_reply) {
      (void)c->Close();
      co_return;
    }
    uint8_t buf[64];
    // Discards whatever arrives until a read fails, which is how the client's close shows up here.
    // With close_after_reply this point is not reached and client_closed stays false.
    while (!(co_await c->Read(buf)).err) {
    }
    client_closed = true;
  }
};

// A plain UDP socket on 127.0.0.1 that plays the server's relay (or a
// stranger), read with a time limit.
struct UdpSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  uint16_t port = 0;
  // Binds with port 0, so the kernel picks a free port, and getsockname reads the choice back. The
  // five-second receive limit turns a missing datagram into a failed check instead of a hang.
  UdpSocket() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpSocket() { ::close(fd); }
  // One datagram and the port it came from.
  std::pair<std::vector<uint8_t>, uint16_t> Receive() {
    std::vector<uint8_t> b(2048);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A failed or timed-out receive gives an empty datagram, and its port is 0 because from was
    // zeroed.
    b.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return {b, ntohs(from.sin_port)};
  }
  void SendTo(uint16_t to, const std::vector<uint8_t>& b) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
};

// Type 1, the four address bytes, then the port with its high byte first: 4000 is 0x0fa0 and
// becomes 15, 160.
std::vector<uint8_t> IPv4Bound(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return {1, a, b, c, d, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}

// The datagram a relay sends back from `from` carrying payload.
std::vector<uint8_t> Datagram(const s5::Addr& from, std::string_view payload) {
  // Two reserved bytes and fragment number 0, meaning the datagram stands alone.
  std::vector<uint8_t> d = {0, 0, 0};
  d.insert(d.end(), from.Bytes().begin(), from.Bytes().end());
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

Socks5Option Options(uint16_t port) {
  Socks5Option o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UDP = true;
  return o;
}

MetadataPtr Target(constant::NetWork network = constant::NetWork::TCP) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = network;
  m->DstIP = IPAddr::V4(10, 0, 0, 1);
  m->DstPort = 53;
  return m;
}

// Opens an association with a five-second limit on the setup only: the context is cancelled before
// the result is returned, and the tests go on using the connection after that.
Result<constant::PacketConnPtr> Associate(const std::shared_ptr<Socks5>& s) {
  return BlockOn([](std::shared_ptr<Socks5> s) -> Task<Result<constant::PacketConnPtr>> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    Result<constant::PacketConnPtr> pc = co_await s->ListenPacketContext(ctx, Target(constant::NetWork::UDP), {});
    cancel();
    co_return pc;
  }(s));
}

// Looks one layer below the adapter's wrapper; null if that layer is not a socksPacketConn. The
// pointer owns nothing, so use it only while pc is held.
const socksPacketConn* Inner(const constant::PacketConnPtr& pc) {
  return dynamic_cast<const socksPacketConn*>(pc->Upstream().get());
}

TEST(Socks5, Construction) {
  Socks5Option o = Options(1080);
  o.TLS = true;
  o.Fingerprint = "abcd";
  Result<std::shared_ptr<Socks5>> bad = NewSocks5(o);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "fingerprint string length error,need sha256 fingerprint");
  o.TLS = false;  // the pin is read only with tls
  ASSERT_TRUE(NewSocks5(o).ok());

  o.Server = "::1";
  Result<std::shared_ptr<Socks5>> s = NewSocks5(o);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->Addr(), "[::1]:1080");
  EXPECT_EQ((*s)->Type(), constant::AdapterType::Socks5);
  EXPECT_EQ((*s)->SupportWithDialer(), constant::NetWork::TCP);
  EXPECT_FALSE((*s)->SupportUOT());
  EXPECT_TRUE((*s)->SupportUDP());
  // Socks5 does not override this method, so the answer is the base class's; it matches
  // SupportWithDialer, which names TCP alone.
  Result<constant::PacketConnPtr> pc = BlockOn((*s)->ListenPacketWithDialer(Context::Background(), nullptr, Target()));
  ASSERT_FALSE(pc.ok());
  EXPECT_TRUE(pc.error().Is(constant::ErrNotSupport));
}

TEST(Socks5, CredentialsOffered) {
  struct Case {
    std::string user, pass;
    std::vector<uint8_t> sent;  // greeting (and login) and request, as the server saw them
  } cases[] = {
      {"", "", {5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0, 53}},
      {"", "secret", {5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0, 53}},  // a password alone offers nothing
      {"u", "", {5, 1, 2, 1, 1, 'u', 0, 5, 1, 0, 1, 10, 0, 0, 1, 0, 53}},  // an empty password is sent
      {"u", "pw", {5, 1, 2, 1, 1, 'u', 2, 'p', 'w', 5, 1, 0, 1, 10, 0, 0, 1, 0, 53}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.pass);
    ScriptedSocks5 server;
    server.bound = IPv4Bound(0, 0, 0, 0, 0);
    Socks5Option o = Options(server.server.Port());
    o.UserName = c.user;
    o.Password = c.pass;
    std::shared_ptr<Socks5> s = *NewSocks5(o);
    Result<constant::ConnPtr> conn = BlockOn(s->DialContext(Context::Background(), Target(), {}));
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    EXPECT_EQ((*conn)->Chains(), constant::Chain{"s"});
    (void)(*conn)->Close();
    EXPECT_TRUE(test::WaitUntil([&] { return server.client_closed.load(); }));
    EXPECT_EQ(server.Received(), c.sent);
  }
}

TEST(Socks5, AssociationBoundAddress) {
  UdpSocket relay;
  struct Case {
    std::string name;
    std::vector<uint8_t> bound;
    std::string relay, err;  // the relay address used, or the error
  } cases[] = {
      {"unspecified: the server's IP", IPv4Bound(0, 0, 0, 0, 4000), "127.0.0.1:4000", ""},
      {"specified", IPv4Bound(127, 0, 0, 9, 4001), "127.0.0.9:4001", ""},
      {"specified IPv6", {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x0f, 0xa2}, "[::1]:4002", ""},
      {"a name", {3, 1, 'x', 0x0f, 0xa0}, "", "invalid UDP bind address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSocks5 server;
    server.bound = c.bound;
    std::shared_ptr<Socks5> s = *NewSocks5(Options(server.server.Port()));
    Result<constant::PacketConnPtr> pc = Associate(s);
    if (!c.err.empty()) {
      ASSERT_FALSE(pc.ok());
      EXPECT_EQ(pc.error().Message(), c.err);
      // The control connection was closed with the failure.
      EXPECT_TRUE(test::WaitUntil([&] { return server.client_closed.load(); }));
      continue;
    }
    ASSERT_TRUE(pc.ok()) << pc.error().Message();
    ASSERT_NE(Inner(*pc), nullptr);
    EXPECT_EQ(Inner(*pc)->RelayAddr().String(), c.relay);
    // UDP ASSOCIATE names no source: our socket is not open yet.
    const std::vector<uint8_t> request = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> got = server.Received();
    // Guards the end() - 10 below. The ten-byte request comes last, after the three-byte greeting
    // 5, 1, 0.
    ASSERT_GE(got.size(), request.size());
    EXPECT_EQ(std::vector<uint8_t>(got.end() - 10, got.end()), request);
    // Closing the packet connection ends the control connection.
    (void)(*pc)->Close();
    EXPECT_TRUE(test::WaitUntil([&] { return server.client_closed.load(); }));
  }
}

TEST(Socks5, AssociationDatagrams) {
  UdpSocket relay, stranger;
  ScriptedSocks5 server;
  server.bound = IPv4Bound(0, 0, 0, 0, relay.port);
  std::shared_ptr<Socks5> s = *NewSocks5(Options(server.server.Port()));
  Result<constant::PacketConnPtr> pc = Associate(s);
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  constant::PacketConnPtr c = *pc;

  // Writes: the header names the target, IPv4 as type 1, IPv6 as type 4;
  // the count is the whole datagram's.
  struct Write {
    net::Addr to;
    std::vector<uint8_t> header;
  } writes[] = {
      {net::Addr::Udp(*AddrPort::Parse("10.0.0.1:53")), {0, 0, 0, 1, 10, 0, 0, 1, 0, 53}},
      {net::Addr::Udp(*AddrPort::Parse("[2001:db8::1]:53")),
       {0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}},
  };
  // The association's local port is learned from the source of its datagrams, since the relay and
  // the stranger need it to send back.
  uint16_t client_port = 0;
  for (const Write& w : writes) {
    IoResult r = BlockOn(c->WriteTo(Bytes("ping"), w.to));
    ASSERT_FALSE(r.err) << r.err.Message();
    // Header plus the four bytes of "ping": 10 + 4 = 14 for IPv4 and 22 + 4 = 26 for IPv6.
    EXPECT_EQ(r.n, w.header.size() + 4);
    auto [d, from] = relay.Receive();
    std::vector<uint8_t> want = w.header;
    want.insert(want.end(), {'p', 'i', 'n', 'g'});
    EXPECT_EQ(d, want);
    client_port = from;
  }
  ASSERT_NE(client_port, 0);

  // Turns one read into a string, either payload and source or the error, so each check below is a
  // single comparison. The deadline ends a read that gets no datagram.
  auto read = [&]() {
    return BlockOn([](constant::PacketConnPtr c) -> Task<std::string> {
      (void)c->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
      std::vector<uint8_t> buf(2048);
      net::PacketResult r = co_await c->ReadFrom(buf);
      if (r.err) co_return "error: " + r.err.Message();
      co_return std::string(buf.begin(), buf.begin() + r.n) + " from " + r.addr.String();
    }(c));
  };
  const s5::Addr dns = s5::ParseAddr("10.0.0.1:53");
  // A stranger's datagram is dropped; the relay's next one is read.
  stranger.SendTo(client_port, Datagram(dns, "forged"));
  relay.SendTo(client_port, Datagram(dns, "pong"));
  EXPECT_EQ(read(), "pong from 10.0.0.1:53");
  // A reply addressed by name fails its read; the association goes on.
  relay.SendTo(client_port, Datagram(s5::ParseAddr("example.com:53"), "named"));
  EXPECT_EQ(read(), "error: parse udp addr error");
  // The third byte is the fragment number; 1 marks a piece of a larger datagram, which is rejected
  // rather than reassembled.
  relay.SendTo(client_port, {0, 0, 1, 1, 10, 0, 0, 1, 0, 53, 'x'});
  EXPECT_EQ(read(), "error: discarding fragmented payload");
  // Read after two failed reads, this shows that a bad datagram costs one read and leaves the
  // socket open.
  relay.SendTo(client_port, Datagram(s5::ParseAddr("[2001:db8::1]:53"), "six"));
  EXPECT_EQ(read(), "six from [2001:db8::1]:53");
  (void)c->Close();
}

TEST(Socks5, ServerEndsAssociation) {
  UdpSocket relay;
  ScriptedSocks5 server;
  server.bound = IPv4Bound(127, 0, 0, 1, relay.port);
  server.close_after_reply = true;
  std::shared_ptr<Socks5> s = *NewSocks5(Options(server.server.Port()));
  Result<constant::PacketConnPtr> pc = Associate(s);
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  // The control connection's end closes the socket: a pending read ends.
  net::PacketResult r = BlockOn([](constant::PacketConnPtr c) -> Task<net::PacketResult> {
    (void)c->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    std::vector<uint8_t> buf(64);
    co_return co_await c->ReadFrom(buf);
  }(*pc));
  ASSERT_TRUE(r.err);
  // A timeout would mean that the socket stayed open and only the deadline ended the read, so the
  // error must be of another kind.
  EXPECT_FALSE(r.err.Timeout()) << r.err.Message();
  (void)(*pc)->Close();
}

}  // namespace
}  // namespace core::adapter::outbound
