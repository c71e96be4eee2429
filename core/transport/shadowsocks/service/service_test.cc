#include "core/transport/shadowsocks/service/service.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "core/common/net/full_reader.h"
#include "core/common/net/packet/packet.h"
#include "core/common/net/udp_conn.h"
#include "core/common/utils/base64.h"
#include "core/testing/fake_clock.h"
#include "core/testing/memory_conn.h"
#include "core/transport/shadowsocks/core/cipher.h"
#include "core/transport/shadowsocks/shadowaead_2022/shadowaead_2022.h"

namespace core::transport::shadowsocks::service {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
namespace s22 = shadowaead_2022;

std::span<const uint8_t> AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

constexpr char kPassword[] = "service-secret";
const std::string kKey16 = utils::EncodeBase64(std::vector<uint8_t>(16, 7));
const std::string kKey32 = utils::EncodeBase64(std::vector<uint8_t>(32, 9));
const socks5::Addr kTarget = socks5::ParseAddr("example.com:443");

// Echoes every connection and every flow's datagrams (a reply from the
// address the datagram was sent to), and keeps what it was handed.
class EchoHandler final : public Handler {
 public:
  Task<Error> NewConnection(ContextPtr, net::ConnPtr conn, Metadata md) override {
    {
      std::lock_guard lk(mu);
      conns.push_back(md);
    }
    std::vector<uint8_t> buf(4096);
    for (;;) {
      IoResult r = co_await conn->Read(buf);
      if (r.n > 0 && (co_await conn->Write(std::span(buf).first(r.n))).err) break;
      if (r.err) break;
    }
    (void)conn->Close();  // the test's client has what it needs
    co_return Error();
  }
  Task<Error> NewPacketConnection(ContextPtr, net::PacketConnPtr conn, Metadata md) override {
    {
      std::lock_guard lk(mu);
      flows.push_back(md);
    }
    for (;;) {
      net::WaitReadResult r = co_await conn->WaitReadFrom();
      if (r.err) co_return r.err.Timeout() ? Error() : r.err;
      std::string reply = "re:" + Str(r.Data());
      (void)co_await conn->WriteTo(AsBytes(reply), r.addr);  // the test checks what arrives
    }
  }
  void NewError(const ContextPtr&, const Error& err) override {
    std::lock_guard lk(mu);
    errors.push_back(err.Message());
  }

  std::mutex mu;
  std::vector<Metadata> conns, flows;
  std::vector<std::string> errors;
};

struct Fixture {
  std::shared_ptr<EchoHandler> handler = std::make_shared<EchoHandler>();
  TaskGroup tasks{"service test"};
  ServicePtr service;

  Fixture(std::string_view method, std::string_view password, TimeSourcePtr clock = nullptr) {
    Options o;
    o.handler = handler;
    o.tasks = &tasks;
    o.clock = std::move(clock);
    Result<ServicePtr> s = New(method, password, std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().Message();
    if (s.ok()) service = *s;
  }
  ~Fixture() {
    if (service) service->Close();
    BlockOn(tasks.Close());
  }
};

// The client's stream for a method: the target and the payload go out with
// the first write.
Task<net::ConnPtr> ClientStream(std::string_view method, std::string_view password, net::ConnPtr raw,
                                const TimeSourcePtr& clock) {
  if (method.starts_with("2022-")) {
    Result<s22::CipherPtr> c = s22::Cipher::New(method, password, clock);
    co_return std::make_shared<s22::ClientConn>(raw, *c, kTarget, false);
  }
  Result<CipherPtr> c = PickCipher(method == "none" ? "dummy" : method, {}, password);
  net::ConnPtr conn = (*c)->StreamConn(raw);
  co_return std::make_shared<EarlyConn>(conn, kTarget);
}

// One request through the service over an in-memory pair: what the client
// reads back, or the service's error.
struct Exchange {
  std::string echoed;
  Error server_err;
};
Exchange RunTcp(Fixture& f, std::string_view method, std::string_view password, const TimeSourcePtr& clock,
                std::string payload) {
  return BlockOn([&]() -> Task<Exchange> {
    auto [c, s] = test::MemoryConnPair(co_await asio::this_coro::executor);
    Exchange out;
    auto server = [&, s = s]() -> Task<void> {
      Metadata md;
      md.Source = net::Addr::Tcp(*AddrPort::Parse("127.0.0.1:40000"));
      out.server_err = co_await f.service->NewConnection(Context::Background(), s, md);
      (void)s->Close();  // as the listener does after a failure
    };
    auto client = [&, c = c]() -> Task<void> {
      net::ConnPtr conn = co_await ClientStream(method, password, c, clock);
      if ((co_await conn->Write(AsBytes(payload))).err) co_return;
      std::vector<uint8_t> got(payload.size());
      if (!(co_await net::ReadFull(*conn, got))) out.echoed = Str(got);
      (void)conn->Close();  // ends the server's echo
    };
    co_await (server() && client());
    co_return out;
  }());
}

TEST(ShadowsocksService, StreamsOfEveryMethod) {
  struct Case {
    const char* method;
    std::string password;
  };
  for (const Case& c : std::vector<Case>{{"none", ""},
                                         {"aes-128-gcm", kPassword},
                                         {"aes-192-gcm", kPassword},
                                         {"aes-256-gcm", kPassword},
                                         {"chacha20-ietf-poly1305", kPassword},
                                         {"xchacha20-ietf-poly1305", kPassword},
                                         {"2022-blake3-aes-128-gcm", kKey16},
                                         {"2022-blake3-aes-256-gcm", kKey32},
                                         {"2022-blake3-chacha20-poly1305", kKey32}}) {
    SCOPED_TRACE(c.method);
    auto clock = std::make_shared<test::FakeClock>();
    Fixture f(c.method, c.password, clock);
    ASSERT_TRUE(f.service);
    const std::string payload(70000, 'x');  // more than one chunk each way
    Exchange e = RunTcp(f, c.method, c.password, clock, payload);
    EXPECT_TRUE(e.server_err.IsNil()) << e.server_err.Message();
    EXPECT_EQ(e.echoed, payload);
    ASSERT_EQ(f.handler->conns.size(), 1u);
    EXPECT_EQ(f.handler->conns[0].Protocol, "shadowsocks");
    EXPECT_EQ(f.handler->conns[0].Destination, kTarget);
    EXPECT_EQ(f.handler->conns[0].Source.String(), "127.0.0.1:40000");
  }
}

TEST(ShadowsocksService, ConstructionFailures) {
  struct Case {
    const char* method;
    std::string password;
    const char* err;
  };
  for (const Case& c : std::vector<Case>{
           {"aes-128-gcm-siv", kPassword, "unknown method: aes-128-gcm-siv"},
           {"rabbit128-poly1305", kPassword, "unknown method: rabbit128-poly1305"},
           {"AES-128-GCM", kPassword, "unknown method: AES-128-GCM"},
           {"2022-blake3-aes-128-gcm", kKey32, "key size error: need 16 bytes"},
           {"2022-blake3-aes-256-gcm", "not base64!", "decode key: illegal base64 data"},
       }) {
    SCOPED_TRACE(c.method);
    TaskGroup tasks;
    Options o;
    o.handler = std::make_shared<EchoHandler>();
    o.tasks = &tasks;
    Result<ServicePtr> s = New(c.method, c.password, std::move(o));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.err);
  }
}

// A 2022 request whose bytes come again (a replayed salt) is refused, the
// first one served; a request stamped outside the 30-second window too.
TEST(ShadowsocksService, Refuses2022ReplaysAndStaleRequests) {
  auto clock = std::make_shared<test::FakeClock>();
  Fixture f("2022-blake3-aes-128-gcm", kKey16, clock);
  ASSERT_TRUE(f.service);
  Result<s22::CipherPtr> cipher = s22::Cipher::New("2022-blake3-aes-128-gcm", kKey16, clock);
  ASSERT_TRUE(cipher.ok());

  // A recorded first flight, sent twice.
  std::vector<uint8_t> flight(s22::RequestHeaderSize(16, kTarget, 0, 5));
  const std::vector<uint8_t> salt(16, 0x42);
  s22::SealRequestHeader(*(*cipher)->SessionAEAD(salt), salt, (*cipher)->UnixNow(), kTarget, 0, AsBytes("hello"),
                         flight.data());
  auto send = [&](std::vector<uint8_t> bytes) {
    return BlockOn([&]() -> Task<Error> {
      auto [c, s] = test::MemoryConnPair(co_await asio::this_coro::executor);
      auto server = [&, s = s]() -> Task<Error> {
        Metadata md;  // a named value: g++ 12 mis-copies an aggregate temporary into a coroutine's frame
        Error err = co_await f.service->NewConnection(Context::Background(), s, md);
        (void)s->Close();  // as the listener does
        co_return err;
      };
      auto client = [&, c = c]() -> Task<void> {
        (void)co_await c->Write(bytes);  // the server's verdict is what counts
        uint8_t b[64];
        (void)co_await c->Read(b);  // until the server ends
        (void)c->Close();  // done
      };
      Error err = co_await (server() && client());
      co_return err;
    }());
  };
  EXPECT_TRUE(send(flight).IsNil());
  EXPECT_TRUE(send(flight).Is(s22::ErrSaltReplayed));
  EXPECT_EQ(f.handler->conns.size(), 1u);

  // Window edges: 30 seconds off either way passes, 31 does not.
  struct Case {
    int64_t offset;
    bool ok;
  };
  uint8_t next_salt = 1;
  for (const Case& c : {Case{-30, true}, Case{30, true}, Case{-31, false}, Case{31, false}}) {
    SCOPED_TRACE(c.offset);
    const std::vector<uint8_t> s(16, next_salt++);
    std::vector<uint8_t> bytes(flight.size());
    s22::SealRequestHeader(*(*cipher)->SessionAEAD(s), s, (*cipher)->UnixNow() + c.offset, kTarget, 0,
                           AsBytes("hello"), bytes.data());
    Error err = send(bytes);
    if (c.ok) {
      EXPECT_TRUE(err.IsNil()) << err.Message();
    } else {
      EXPECT_TRUE(err.Is(s22::ErrBadTimestamp)) << err.Message();
    }
  }

  // The salt filter forgets after its generations: the same salt (with a
  // fresh timestamp) passes again once enough time went by.
  clock->Advance(5min);
  std::vector<uint8_t> again(flight.size());
  s22::SealRequestHeader(*(*cipher)->SessionAEAD(salt), salt, (*cipher)->UnixNow(), kTarget, 0, AsBytes("hello"),
                         again.data());
  EXPECT_TRUE(send(again).IsNil());
}

// A salt is kept for at least two windows (60 s) after it was first seen,
// and forgotten within four.
TEST(Shadowsocks2022, SaltFilterKeepsSaltsForTwoWindows) {
  auto clock = std::make_shared<test::FakeClock>();
  s22::SaltFilter filter(clock);
  const std::vector<uint8_t> a(16, 1), b(16, 2);
  EXPECT_TRUE(filter.Check(a));
  EXPECT_FALSE(filter.Check(a));
  clock->Advance(59s);
  EXPECT_FALSE(filter.Check(a));
  EXPECT_TRUE(filter.Check(b));
  clock->Advance(30s);  // a generation later: both are in the previous one
  EXPECT_FALSE(filter.Check(a));
  EXPECT_FALSE(filter.Check(b));
  clock->Advance(60s);  // b was seen 90 s ago
  EXPECT_TRUE(filter.Check(a));
  EXPECT_TRUE(filter.Check(b));
}

// The datagram side over real loopback sockets: the client's datagrams reach
// the handler's flow with their destination, its replies come back sealed
// with the replying address in front.
std::shared_ptr<net::UdpConn> LoopbackUdp(const Executor& ex) {
  asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return net::UdpConn::New(std::move(s));
}

TEST(ShadowsocksService, DatagramsOfEveryMethod) {
  struct Case {
    const char* method;
    std::string password;
  };
  for (const Case& c : std::vector<Case>{{"none", ""},
                                         {"aes-256-gcm", kPassword},
                                         {"chacha20-ietf-poly1305", kPassword},
                                         {"2022-blake3-aes-128-gcm", kKey16},
                                         {"2022-blake3-chacha20-poly1305", kKey32}}) {
    SCOPED_TRACE(c.method);
    auto clock = std::make_shared<test::FakeClock>();
    Fixture f(c.method, c.password, clock);
    ASSERT_TRUE(f.service);
    Error err = BlockOn([&]() -> Task<Error> {
      const Executor ex = co_await asio::this_coro::executor;
      net::PacketConnPtr server = net::packet::NewThreadSafePacketConn(LoopbackUdp(ex));
      net::PacketConnPtr raw = LoopbackUdp(ex);
      net::PacketConnPtr client;
      if (std::string_view(c.method).starts_with("2022-")) {
        client = std::make_shared<s22::ClientPacketConn>(raw, *s22::Cipher::New(c.method, c.password, clock));
      } else {
        client = (*PickCipher(std::string_view(c.method) == "none" ? "dummy" : c.method, {}, c.password))
                     ->PacketConn(raw);
      }
      const net::Addr server_addr = server->LocalAddr();
      // The listener's read loop, for a bounded number of datagrams.
      auto serve = [&](int n) -> Task<void> {
        for (int i = 0; i < n; ++i) {
          net::WaitReadResult r = co_await server->WaitReadFrom();
          if (r.err) co_return;
          (void)f.service->NewPacket(Context::Background(), server, std::move(r.buffer), r.addr);
        }
      };
      auto talk = [&]() -> Task<Error> {
        for (const std::string& msg : {std::string("one"), std::string("two")}) {
          std::vector<uint8_t> d(kTarget.Bytes().begin(), kTarget.Bytes().end());
          d.insert(d.end(), msg.begin(), msg.end());
          IoResult w = co_await client->WriteTo(d, server_addr);
          if (w.err) co_return w.err;
          (void)client->SetReadDeadline(std::chrono::steady_clock::now() + 5s);  // a lost datagram fails the test
          net::WaitReadResult r = co_await client->WaitReadFrom();
          if (r.err) co_return r.err;
          const std::string want = Str(kTarget.Bytes()) + "re:" + msg;
          if (Str(r.Data()) != want) co_return Error::New("reply differs: " + Str(r.Data()));
        }
        co_return Error();
      };
      Error e = co_await (serve(2) && talk());
      (void)client->Close();
      (void)server->Close();
      co_return e;
    }());
    EXPECT_TRUE(err.IsNil()) << err.Message();
    EXPECT_EQ(f.service->Flows(), 1u);
    ASSERT_EQ(f.handler->flows.size(), 1u);
    EXPECT_EQ(f.handler->flows[0].Destination, kTarget);
  }
}

// 2022 datagrams: a packet ID seen before, and a timestamp off by more than
// the window, are dropped; the sender's first datagram is taken.
TEST(ShadowsocksService, Refuses2022DatagramReplays) {
  auto clock = std::make_shared<test::FakeClock>();
  Fixture f("2022-blake3-aes-256-gcm", kKey32, clock);
  ASSERT_TRUE(f.service);
  s22::CipherPtr cipher = *s22::Cipher::New("2022-blake3-aes-256-gcm", kKey32, clock);
  s22::PacketCodec codec(cipher);
  auto datagram = [&](uint64_t packet_id, int64_t offset) {
    s22::PacketHeader h;
    h.session_id = 77;
    h.packet_id = packet_id;
    h.timestamp = cipher->UnixNow() + offset;
    std::vector<uint8_t> body(kTarget.Bytes().begin(), kTarget.Bytes().end());
    body.push_back('x');
    pool::Buffer out = pool::Buffer::New(2048);
    Result<std::span<uint8_t>> sealed = codec.Seal(h, body, out.FreeBytes());
    out.Extend(sealed->size());
    return out;
  };
  Error e1, e2, e3, e4, e5;
  BlockOn([&]() -> Task<void> {
    net::PacketConnPtr socket = LoopbackUdp(co_await asio::this_coro::executor);
    const net::Addr from = net::Addr::Udp(*AddrPort::Parse("127.0.0.1:9"));
    e1 = f.service->NewPacket(Context::Background(), socket, datagram(5, 0), from);
    e2 = f.service->NewPacket(Context::Background(), socket, datagram(5, 0), from);
    e3 = f.service->NewPacket(Context::Background(), socket, datagram(6, -31), from);
    e4 = f.service->NewPacket(Context::Background(), socket, datagram(4, 30), from);
    e5 = f.service->NewPacket(Context::Background(), socket, datagram(5000, 0), from);
    f.service->Close();
    (void)socket->Close();
    co_return;
  }());
  EXPECT_TRUE(e1.IsNil()) << e1.Message();
  EXPECT_TRUE(e2.Is(s22::ErrPacketReplayed)) << e2.Message();
  EXPECT_TRUE(e3.Is(s22::ErrBadTimestamp)) << e3.Message();
  EXPECT_TRUE(e4.IsNil()) << e4.Message();  // older, not seen, within the window
  EXPECT_TRUE(e5.IsNil()) << e5.Message();
}

}  // namespace
}  // namespace core::transport::shadowsocks::service
