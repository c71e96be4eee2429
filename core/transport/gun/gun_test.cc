// The gRPC transport against an HTTP/2 server of the test's own (libnghttp2's
// server session) on 127.0.0.1: each stream's request body is echoed back as
// its response body, so the client's message frames come back as the
// server's.
#include "core/transport/gun/gun.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/net/tcp_conn.h"
#include "core/testing/loopback.h"
#include "core/testing/script_conn.h"
#include "core/testing/wait.h"
#include "tests/gun_server/gun_server.h"

namespace core::transport::gun {
namespace {

using test::gun::GunServer;

using namespace std::chrono_literals;

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

TEST(GunFrame, HeaderVectors) {
  uint8_t out[kGunFrontHeadroom];
  EXPECT_EQ(Hex(std::span(out, PutGunHeader(out, 5))), "00000000070a05");
  EXPECT_EQ(Hex(std::span(out, PutGunHeader(out, 300))), "000000012f0aac02");
  EXPECT_EQ(Hex(std::span(out, PutGunHeader(out, 0))), "00000000020a00");
  EXPECT_EQ(PutGunHeader(out, uint64_t{1} << 63), kGunFrontHeadroom);  // the longest varint fits the room
  EXPECT_EQ(GunPath(""), "/GunService/Tun");
  EXPECT_EQ(GunPath("a/b"), "/a/b/Tun");
}

std::string Message(const std::string& payload) {
  uint8_t h[kGunFrontHeadroom];
  return std::string(reinterpret_cast<char*>(h), PutGunHeader(h, payload.size())) + payload;
}

// The decoder alone, fed each delivery's chunks: the same payload however
// the body is cut, empty messages passed over, a bad varint an error.
TEST(GunFrame, Decoder) {
  const std::string big(300, 'x');  // a two-byte varint
  struct Case {
    std::string name, body, payload;
    bool bad;
  };
  const std::vector<Case> cases = {
      {"messages", Message("abc") + Message("") + Message(big) + Message("z"), "abc" + big + "z", false},
      {"ten-byte varint", Message("ok") + std::string("\x00\x00\x00\x00\x0c\x0a", 6) + std::string(9, '\xff') + "\x02",
       "ok", true},
      {"eleven-byte varint", std::string("\x00\x00\x00\x00\x0c\x0a", 6) + std::string(10, '\x80') + "\x01", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ForEachDelivery(c.body, [&](const test::Delivery& d) {
      MessageDecoder dec;
      std::string payload;
      Error err;
      for (const std::string& chunk : d.chunks) {
        auto in = std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
        while (!in.empty() && !err) {
          const size_t need = dec.Need();
          ASSERT_GT(need, 0u);
          const bool in_payload = dec.InPayload();
          MessageDecoder::Out out = dec.Feed(in);
          ASSERT_LE(out.used, std::min(need, in.size()));
          ASSERT_TRUE(out.used > 0 || out.err);
          EXPECT_EQ(out.payload.size(), in_payload ? out.used : 0u);
          payload.append(out.payload.begin(), out.payload.end());
          err = out.err;
          in = in.subspan(out.used);
        }
      }
      if (d.complete) {
        EXPECT_EQ(payload, c.payload);
        EXPECT_EQ(err.Is(ErrInvalidLength), c.bad) << err.Message();
        if (c.bad) {
          EXPECT_EQ(dec.Need(), 0u);
        } else {
          EXPECT_FALSE(dec.InPayload());  // between messages
        }
      } else {
        EXPECT_TRUE(c.payload.starts_with(payload));
      }
    });
  }
}

// A transport that dials the server over plain TCP (HTTP/2 without TLS).
TransportWrapPtr Transport(uint16_t port, std::atomic<int>* dials) {
  DialFunc dial = [port, dials](ContextPtr, std::string, std::string) -> Task<Result<net::ConnPtr>> {
    (*dials)++;
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::FromCode(ec);
    s.set_option(asio::ip::tcp::no_delay(true));
    net::ConnPtr c = net::TcpConn::New(std::move(s));
    co_return c;
  };
  return NewHTTP2Client(std::move(dial), nullptr, "", std::nullopt);
}

Config Cfg() {
  Config c;
  c.Host = "example.test";
  return c;
}

// Writes msg and reads as many bytes back.
Task<std::string> Echo(net::ConnPtr c, std::string msg) {
  (void)c->SetDeadline(std::chrono::steady_clock::now() + 10s);
  IoResult w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  if (w.err) co_return "write: " + w.err.Message();
  std::string got;
  std::vector<uint8_t> buf(4096);
  while (got.size() < msg.size()) {
    IoResult r = co_await c->Read(buf);
    got.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) co_return "read: " + r.err.Message();
  }
  (void)c->SetDeadline({});
  co_return got;
}

TEST(Gun, TwoStreamsShareOneConnection) {
  GunServer srv;
  std::atomic<int> dials{0};
  TransportWrapPtr t = Transport(srv.server.Port(), &dials);
  Config cfg = Cfg();
  cfg.ServiceName = "svc";
  net::ConnPtr a = StreamGunWithTransport(t, cfg);
  net::ConnPtr b = StreamGunWithTransport(t, cfg);
  const std::string big(100000, 'x');
  EXPECT_EQ(BlockOn(Echo(a, "first")), "first");
  EXPECT_EQ(BlockOn(Echo(b, "second")), "second");
  EXPECT_TRUE(BlockOn(Echo(a, big)) == big);
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(t->Connections(), 1u);
  EXPECT_EQ(srv.connections.load(), 1);
  EXPECT_EQ(a->FrontHeadroom(), kGunFrontHeadroom);
  (void)a->Close();
  (void)b->Close();
  BlockOn(t->Shutdown());  // its connections' tasks end before the test does
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard lk(srv.mu);
    return srv.requests.size() == 2;
  }, 5s));
  for (auto& h : srv.requests) {
    EXPECT_EQ(h[":method"], "POST");
    EXPECT_EQ(h[":path"], "/svc/Tun");
    EXPECT_EQ(h[":authority"], "example.test");
    EXPECT_EQ(h["content-type"], "application/grpc");
    EXPECT_NE(h["user-agent"].find("1.36.0"), std::string::npos);
  }
}

TEST(Gun, ClosedStreamLeavesTheConnectionForTheNext) {
  GunServer srv;
  srv.max_streams = 1;
  std::atomic<int> dials{0};
  TransportWrapPtr t = Transport(srv.server.Port(), &dials);
  for (int i = 0; i < 3; ++i) {
    net::ConnPtr c = StreamGunWithTransport(t, Cfg());
    EXPECT_EQ(BlockOn(Echo(c, "round " + std::to_string(i))), "round " + std::to_string(i));
    (void)c->Close();
  }
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(t->Connections(), 1u);
  BlockOn(t->Shutdown());  // its connections' tasks end before the test does
}

TEST(Gun, StreamLimitOpensASecondConnection) {
  GunServer srv;
  srv.max_streams = 1;
  std::atomic<int> dials{0};
  TransportWrapPtr t = Transport(srv.server.Port(), &dials);
  net::ConnPtr a = StreamGunWithTransport(t, Cfg());
  EXPECT_EQ(BlockOn(Echo(a, "a")), "a");  // the server's SETTINGS have arrived
  net::ConnPtr b = StreamGunWithTransport(t, Cfg());
  EXPECT_EQ(BlockOn(Echo(b, "b")), "b");
  EXPECT_EQ(BlockOn(Echo(a, "a again")), "a again");
  EXPECT_EQ(dials.load(), 2);
  EXPECT_EQ(t->Connections(), 2u);
  (void)a->Close();
  (void)b->Close();
  BlockOn(t->Shutdown());  // its connections' tasks end before the test does
}

TEST(Gun, Deadlines) {
  GunServer srv;
  std::atomic<int> dials{0};
  TransportWrapPtr t = Transport(srv.server.Port(), &dials);
  net::ConnPtr c = StreamGunWithTransport(t, Cfg());
  // A deadline moved to the zero moment is cleared: the stream stays usable.
  EXPECT_FALSE(c->SetDeadline(std::chrono::steady_clock::now() + 100ms));
  EXPECT_FALSE(c->SetDeadline({}));
  BlockOn([]() -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 400ms);
    co_await timer.async_wait(asio::use_awaitable);
  }());
  EXPECT_EQ(BlockOn(Echo(c, "still open")), "still open");
  // A moment that has passed closes it.
  EXPECT_FALSE(c->SetReadDeadline(std::chrono::steady_clock::now() - 1s));
  Error err = BlockOn([](net::ConnPtr c) -> Task<Error> {
    uint8_t b[16];
    IoResult r = co_await c->Read(b);
    co_return r.err;
  }(c));
  EXPECT_TRUE(err.Is(ErrClosed)) << err.Message();
  BlockOn(t->Shutdown());  // its connections' tasks end before the test does
}

// The server's messages cut at every byte position (each piece a DATA frame
// of its own): a 10000-byte payload read with 4096-byte buffers comes as
// 4096, 4096 and 1808 bytes, whatever the cut.
TEST(Gun, ReadsMessagesCutAnywhere) {
  std::string payload(10000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13);
  uint8_t h[kGunFrontHeadroom];
  const std::string body = std::string(reinterpret_cast<char*>(h), PutGunHeader(h, 3)) + "abc" +
                           std::string(reinterpret_cast<char*>(h), PutGunHeader(h, payload.size())) + payload;
  const size_t header_end = 3 + 6 + 7 + 4;  // both headers and the first payload
  for (size_t cut = 1; cut < header_end + 2; ++cut) {
    SCOPED_TRACE(cut);
    GunServer srv;
    srv.fixed = {body.substr(0, cut), body.substr(cut)};
    std::atomic<int> dials{0};
    TransportWrapPtr t = Transport(srv.server.Port(), &dials);
    net::ConnPtr c = StreamGunWithTransport(t, Cfg());
    std::vector<size_t> sizes;
    std::string got;
    BlockOn([](net::ConnPtr c, std::vector<size_t>* sizes, std::string* got) -> Task<void> {
      (void)c->SetDeadline(std::chrono::steady_clock::now() + 10s);
      IoResult w = co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("go"), 2));
      EXPECT_FALSE(w.err);
      std::vector<uint8_t> buf(4096);
      for (;;) {
        IoResult r = co_await c->Read(buf);
        if (r.n > 0) sizes->push_back(r.n);
        got->append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
        if (r.err) {
          EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.Message();
          break;
        }
      }
    }(c, &sizes, &got));
    EXPECT_EQ(sizes, (std::vector<size_t>{3, 4096, 4096, 1808}));
    EXPECT_TRUE(got == "abc" + payload);
    (void)c->Close();
    BlockOn(t->Shutdown());  // its connections' tasks end before the test does
  }
}

TEST(Gun, BadVarintIsInvalidLength) {
  GunServer srv;
  srv.fixed = {std::string("\x00\x00\x00\x00\x0c\x0a", 6) + std::string(11, '\xff')};
  std::atomic<int> dials{0};
  TransportWrapPtr t = Transport(srv.server.Port(), &dials);
  net::ConnPtr c = StreamGunWithTransport(t, Cfg());
  Error err = BlockOn([](net::ConnPtr c) -> Task<Error> {
    (void)c->SetDeadline(std::chrono::steady_clock::now() + 10s);
    IoResult w = co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("go"), 2));
    if (w.err) co_return w.err;
    uint8_t b[64];
    IoResult r = co_await c->Read(b);
    co_return r.err;
  }(c));
  EXPECT_TRUE(err.Is(ErrInvalidLength)) << err.Message();
  (void)c->Close();
  BlockOn(t->Shutdown());  // its connections' tasks end before the test does
}

TEST(Gun, FailedDialIsEveryReadsError) {
  DialFunc dial = [](ContextPtr, std::string, std::string) -> Task<Result<net::ConnPtr>> {
    co_return Error::New("no route");
  };
  TransportWrapPtr t = NewHTTP2Client(std::move(dial), nullptr, "", std::nullopt);
  net::ConnPtr c = StreamGunWithTransport(t, Cfg());
  auto read = [](net::ConnPtr c) -> Task<Error> {
    uint8_t b[8];
    IoResult r = co_await c->Read(b);
    co_return r.err;
  };
  EXPECT_EQ(BlockOn(read(c)).Message(), "no route");
  EXPECT_EQ(BlockOn(read(c)).Message(), "no route");
  IoResult w = BlockOn(c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1)));
  EXPECT_EQ(w.err.Message(), "no route");
}

}  // namespace
}  // namespace core::transport::gun

namespace core::transport::gun {
namespace {

// Far more than every window of the connection: the request body keeps
// flowing as the server takes it.
TEST(Gun, LongUpload) {
  test::gun::GunServer srv;
  srv.discard = true;
  std::atomic<int> dials{0};
  TransportWrapPtr t = Transport(srv.server.Port(), &dials);
  net::ConnPtr c = StreamGunWithTransport(t, Cfg());
  constexpr size_t kTotal = 16 << 20;
  Error err = BlockOn([](net::ConnPtr c) -> Task<Error> {
    std::vector<uint8_t> chunk(65000, 'u');
    for (size_t sent = 0; sent < kTotal; sent += chunk.size()) {
      IoResult w = co_await c->Write(chunk);
      if (w.err) co_return w.err;
    }
    co_return Error{};
  }(c));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(test::WaitUntil([&] { return srv.received.load() >= kTotal; }, 10s)) << srv.received.load();
  (void)c->Close();
  BlockOn(t->Shutdown());  // its connections' tasks end before the test does
}

}  // namespace
}  // namespace core::transport::gun
