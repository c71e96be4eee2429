/*
 * Checks the VLESS client against scripted streams that record each write and play back prepared
 * input. Expected headers are spelled out as bytes and compared both with EncodeRequestHeader and
 * with what a connection really writes. Further tests cover response headers delivered in
 * different ways, two writers racing for the first write, a first write that fails, large payloads
 * and the choice between plain and Vision connections. Coroutine bodies run under BlockOn and use
 * EXPECT rather than ASSERT, because ASSERT contains a plain return, which a coroutine does not
 * allow.
 */
#include "core/transport/vless/vless.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/runtime.h"
#include "core/testing/script_conn.h"
#include "core/transport/vless/vision/vision.h"

namespace core::transport::vless {
namespace {

using test::ScriptConn;

// The same bytes as the UUID text in ClientStreamConn, so that test can compare the parsed id with
// this one.
const std::array<uint8_t, 16> kID = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                     0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};

std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }
std::string IDStr() { return Str(kID); }

// Builds the wire form of a name, its length byte first: "a.b" becomes 0x03 and three characters.
// The name must fit 255 bytes, as the length is cut to one.
DstAddr Domain(std::string_view name, uint16_t port) {
  DstAddr d;
  d.AddrType = AtypDomainName;
  d.Addr.push_back(static_cast<uint8_t>(name.size()));
  d.Addr.insert(d.Addr.end(), name.begin(), name.end());
  d.Port = port;
  return d;
}

std::shared_ptr<const Addons> VisionAddons() {
  auto a = std::make_shared<Addons>();
  a->Flow = std::string(XRV);
  return a;
}

// A stream whose writes suspend before they land, so a second writer can
// arrive while the first write is still on its way.
class SlowWriteConn final : public net::WrapperConn {
 public:
  using net::WrapperConn::WrapperConn;
  Task<IoResult> Write(std::span<const uint8_t> p) override {
    // The first write is the slowest: a later one would overtake it.
    const int yields = calls_++ == 0 ? 5 : 0;
    // Each post puts this coroutine at the back of the executor's queue, giving other coroutines a
    // turn before the bytes reach the stream below.
    for (int i = 0; i < yields; i++) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    IoResult r = co_await up_->Write(p);
    co_return r;
  }

 private:
  // Counted up before the first suspension, so a write that arrives in the meantime already counts
  // as a later one and does not yield.
  int calls_ = 0;
};

// Every header form the client sends, byte for byte.
TEST(VLESS, RequestHeaderVectors) {
  struct Case {
    std::string name;
    DstAddr dst;
    bool vision;
    std::string want;
  };
  DstAddr v4;
  v4.UDP = true;
  v4.AddrType = AtypIPv4;
  v4.Addr = {1, 2, 3, 4};
  v4.Port = 53;
  // Has a full destination and the UDP flag, yet its expected header stops after the command byte
  // 0x03: Mux overrides them all.
  DstAddr mux = Domain("ignored.example", 443);
  mux.UDP = mux.Mux = true;
  DstAddr v6;
  v6.AddrType = AtypIPv6;
  v6.Addr.assign(16, 0);
  v6.Addr[15] = 1;
  v6.Port = 8080;
  // Strings with zero bytes carry an explicit length, since a literal alone would end at the first
  // zero. "example.com" is a separate literal because the hex escape before it would swallow the
  // e. In the Vision row, 0x12 is the addons length: tag, length byte and 16 characters of flow
  // make 18.
  const std::vector<Case> cases = {
      {"vision domain", Domain("example.com", 443), true,
       std::string("\x00", 1) + IDStr() + "\x12\x0A\x10" + "xtls-rprx-vision" + "\x01\x01\xBB\x02\x0B" +
           "example.com"},
      {"udp ipv4", v4, false, std::string("\x00", 1) + IDStr() + std::string("\x00\x02\x00\x35\x01\x01\x02\x03\x04", 9)},
      {"xudp", mux, false, std::string("\x00", 1) + IDStr() + std::string("\x00\x03", 2)},
      {"tcp ipv6", v6, false,
       std::string("\x00", 1) + IDStr() + std::string("\x00\x01\x1F\x90\x03", 5) + std::string(15, '\0') + "\x01"},
      {"empty domain", Domain("", 80), false,
       std::string("\x00", 1) + IDStr() + std::string("\x00\x01\x00\x50\x02\x00", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto addons = c.vision ? VisionAddons() : nullptr;
    Result<std::vector<uint8_t>> h = EncodeRequestHeader(kID, addons.get(), c.dst);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(Str(*h), c.want);

    // Through the connection: header and payload in one write.
    BlockOn([&]() -> Task<void> {
      auto up = ScriptConn::New(co_await asio::this_coro::executor);
      auto conn = std::make_shared<Conn>(up, c.dst, kID, addons);
      const std::string payload = "GET / HTTP/1.1\r\n\r\n";
      IoResult r = co_await conn->Write({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
      EXPECT_FALSE(r.err);
      // The caller must see its own 18 bytes as written, not the header's on top.
      EXPECT_EQ(r.n, payload.size());
      // Comparing the list of calls rather than the joined bytes proves that header and payload
      // left in one write.
      EXPECT_EQ(up->WriteCalls(), (std::vector<std::string>{c.want + payload}));
    }());
  }
}

TEST(VLESS, AddonsMarshal) {
  Addons a;
  EXPECT_TRUE(a.Marshal().empty());
  a.Flow = std::string(XRV);
  a.Seed = {9, 8};
  // 22 bytes: tag, length and 16 characters for the flow, then tag, length and two bytes for the
  // seed.
  EXPECT_EQ(Str(a.Marshal()), std::string("\x0A\x10xtls-rprx-vision\x12\x02\x09\x08", 22));
  // The flow now takes 303 bytes, as its length needs two varint bytes, and the seed kept from
  // above adds 4: 307 in all, over the limit of 255.
  a.Flow.assign(300, 'x');  // does not fit the length byte
  EXPECT_FALSE(EncodeRequestHeader(kID, &a, Domain("a", 1)).ok());
}

// The response header is stripped however it arrives; a wrong version fails
// even though the rest of the stream is intact.
TEST(VLESS, ResponseHeader) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;  // payload read; empty with an error
    Error err;
  };
  const std::vector<Case> cases = {
      {"no addons", std::string("\x00\x00", 2) + "payload", "payload", {}},
      {"addons skipped", std::string("\x00\x03xyz", 5) + "payload", "payload", {}},
      {"bad version", std::string("\x01\x00", 2) + "payload", "", ErrUnexpectedResponseVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body runs once for each way of delivering the same input. Where d.complete is false the
    // input does not arrive in full, and the expectations are weaker.
    test::ForEachDelivery(c.input, [&](const test::Delivery& d) {
      BlockOn([&]() -> Task<void> {
        auto up = test::ScriptFor(co_await asio::this_coro::executor, d);
        auto conn = std::make_shared<Conn>(up, Domain("a.b", 80), kID, nullptr);
        std::string got;
        Error err;
        // Reads on until an error, so the loop collects all the payload and also learns how the
        // stream ended.
        for (;;) {
          std::array<uint8_t, 64> buf;
          IoResult r = co_await conn->Read(buf);
          got += Str(std::span(buf).first(r.n));
          if (r.err) {
            err = r.err;
            break;
          }
        }
        // A delivery cut short may end before the version can be checked, so the exact error is
        // required of complete ones. No payload may come out in either case.
        if (c.err) {
          if (d.complete) {
            EXPECT_TRUE(err.Is(c.err)) << err.Message();
          }
          EXPECT_EQ(got, "");
          co_return;
        }
        if (d.complete) {
          EXPECT_TRUE(err.Is(ErrEOF)) << err.Message();
          EXPECT_EQ(got, c.want);
        } else {
          // What did arrive must be the start of the payload, with no header byte mixed in, and
          // the cut must be reported as some error.
          EXPECT_TRUE(c.want.starts_with(got));
          EXPECT_FALSE(err.IsNil());
        }
      }());
    });
  }
}

// ReadBuffer strips the same header.
TEST(VLESS, ReadBufferStripsHeader) {
  BlockOn([&]() -> Task<void> {
    auto up = ScriptConn::New(co_await asio::this_coro::executor);
    // The two addons bytes and the payload come as separate pieces, and the single ReadBuffer call
    // must step over the first and return the second.
    up->Data(std::string("\x00\x02zz", 4)).Data("abc").Eof();
    auto conn = std::make_shared<Conn>(up, Domain("a.b", 80), kID, nullptr);
    EXPECT_FALSE(conn->ReaderReplaceable());
    pool::Buffer b = pool::Buffer::New(64);
    Error err = co_await conn->ReadBuffer(b);
    EXPECT_FALSE(err);
    EXPECT_EQ(Str(b.Bytes()), "abc");
    // The switch from false to true tells a relay that it may now read from the stream below
    // directly; any earlier, it would take header bytes for payload.
    EXPECT_TRUE(conn->ReaderReplaceable());
  }());
}

// Two writers at once: exactly one header, in front of the first one's bytes.
TEST(VLESS, ConcurrentFirstWrites) {
  BlockOn([&]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    auto up = ScriptConn::New(co_await asio::this_coro::executor);
    auto conn = std::make_shared<Conn>(std::make_shared<SlowWriteConn>(up), Domain("a.b", 80), kID, nullptr);
    // The string is taken by value so that it lives in the coroutine's frame while the write is
    // suspended.
    auto write = [](std::shared_ptr<Conn> c, std::string s) -> Task<void> {
      IoResult r = co_await c->Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
      EXPECT_FALSE(r.err);
    };
    auto first = write(conn, "first");
    auto second = write(conn, "second");
    // The first task starts, takes the lock and suspends inside its write; the second then has to
    // wait for that lock. Without the wait its bytes would land at once, ahead of the header.
    co_await (std::move(first) && std::move(second));
    Result<std::vector<uint8_t>> h = EncodeRequestHeader(kID, nullptr, Domain("a.b", 80));
    EXPECT_EQ(up->Written(), Str(*h) + "first" + "second");
  }());
}

// NeedHandshake ends with the first write, also when that write fails; the
// header is not sent again.
TEST(VLESS, NeedHandshakeAndFailedFirstWrite) {
  BlockOn([&]() -> Task<void> {
    auto up = ScriptConn::New(co_await asio::this_coro::executor);
    const Error broken = Error::New("broken pipe");
    // With 0 the very first write fails, which is the one that carries the header.
    up->FailWritesAfter(0, broken);
    auto conn = std::make_shared<Conn>(up, Domain("a.b", 80), kID, nullptr);
    EXPECT_TRUE(net::NeedHandshake(conn));
    const std::string s = "hello";
    std::span<const uint8_t> p{reinterpret_cast<const uint8_t*>(s.data()), s.size()};
    IoResult r = co_await conn->Write(p);
    EXPECT_TRUE(r.err.Is(broken));
    EXPECT_EQ(r.n, 0u);
    // False even though the header did not get through: a failed attempt uses up the handshake.
    EXPECT_FALSE(net::NeedHandshake(conn));
    EXPECT_EQ(up->WriteCalls().size(), 1u);
    r = co_await conn->Write(p);
    EXPECT_TRUE(r.err.Is(broken));
    // The second attempt reached the stream below, so its error comes from there and not from the
    // one remembered for the first write.
    EXPECT_EQ(up->WriteCalls().size(), 2u);
  }());
}

// A 40,000-byte first payload leaves whole behind the header, from Write and
// from WriteBuffer (in place when the buffer has room in front).
TEST(VLESS, LargeFirstPayload) {
  const std::string payload(40000, 'p');
  const std::string header = Str(*EncodeRequestHeader(kID, nullptr, Domain("a.b", 80)));
  // Mode 0 uses Write, mode 1 WriteBuffer with enough room in front, and mode 2 WriteBuffer with
  // none, which forces the copy into a new buffer.
  for (int mode = 0; mode < 3; mode++) {
    SCOPED_TRACE(mode);
    BlockOn([&]() -> Task<void> {
      auto up = ScriptConn::New(co_await asio::this_coro::executor);
      auto conn = std::make_shared<Conn>(up, Domain("a.b", 80), kID, nullptr);
      std::span<const uint8_t> p{reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
      if (mode == 0) {
        IoResult r = co_await conn->Write(p);
        EXPECT_FALSE(r.err);
      } else {
        // For "a.b" without addons the header is 22 + 4 = 26 bytes, and the scripted stream adds
        // no headroom of its own.
        EXPECT_EQ(conn->FrontHeadroom(), header.size());
        pool::Buffer b = pool::Buffer::Of(p, mode == 1 ? conn->FrontHeadroom() : 0);
        Error err = co_await conn->WriteBuffer(std::move(b));
        EXPECT_FALSE(err);
        // Later buffers need no room for a header, so callers stop reserving it.
        EXPECT_EQ(conn->FrontHeadroom(), 0u);
      }
      EXPECT_EQ(up->WriteCalls(), (std::vector<std::string>{header + payload}));
      EXPECT_TRUE(conn->WriterReplaceable());
    }());
  }
}

TEST(VLESS, ClientStreamConn) {
  // A name that is not a UUID becomes its name-based UUID.
  auto plain = Client::NewClient("some user", nullptr);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)->UUID(), utils::UUIDMap("some user")->Bytes());
  auto c = Client::NewClient("01020304-0506-0708-090a-0b0c0d0e0f10", VisionAddons());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->UUID(), kID);
  BlockOn([&]() -> Task<void> {
    auto up = ScriptConn::New(co_await asio::this_coro::executor);
    // Vision needs TLS below VLESS.
    Result<net::ConnPtr> v = (*c)->StreamConn(up, Domain("a.b", 443));
    // StreamConn hands on the refusal from Vision. The scripted stream is still held here and
    // serves again for the plain connection below.
    EXPECT_TRUE(v.error().Is(vision::ErrNotTLS));
    EXPECT_TRUE(v.error().Message().starts_with("failed to use vision"));
    // Without a flow: the VLESS connection itself, no addons in the header.
    Result<net::ConnPtr> p = (*plain)->StreamConn(up, Domain("a.b", 443));
    EXPECT_TRUE(p.ok());
    // The cast shows that no Vision layer was put on top. EXPECT does not stop the test, so a
    // failed result and a null pointer are both guarded before use.
    auto* vc = p.ok() ? dynamic_cast<Conn*>(p->get()) : nullptr;
    EXPECT_NE(vc, nullptr);
    if (vc) { EXPECT_FALSE(vc->IsXTLSVisionEnabled()); }
  }());
}

}  // namespace
}  // namespace core::transport::vless
