/*
 * Checks that a buffering wrapper hands on its upstream's bytes unchanged and in order while
 * peeks, reads and hand-overs are mixed. The stream tests run a coroutine through RunBody on an
 * io_context of its own, over a scripted upstream with fixed input, so the expected bytes are
 * exact. The last two tests run no event loop: they follow the handshake question down a chain of
 * wrappers, and nested custom addresses back to the real one.
 */
#include "core/common/net/buffered_conn.h"

#include <gtest/gtest.h>

#include <string>

#include "core/common/net/ref_conn.h"
#include "core/testing/script_conn.h"

namespace core::net {
namespace {

// Fixed chunks, one per Read (never more than asked), then EOF.
std::shared_ptr<test::ScriptConn> Chunks(Executor ex, std::vector<std::string> chunks) {
  auto c = test::ScriptConn::New(std::move(ex));
  for (const auto& chunk : chunks) c->Data(chunk);
  return c;
}

template <class F>
void RunBody(F body) {
  asio::io_context ctx;
  bool done = false;
  // The coroutine uses captures stored in the closure, so the closure must outlive it: body is a
  // parameter and lasts until run() has returned. An exception from the body is rethrown in this
  // handler and leaves through run() into the test.
  asio::co_spawn(ctx, body(ctx.get_executor()), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
  ASSERT_TRUE(done);
}

std::string Str(std::span<const uint8_t> s) { return std::string(s.begin(), s.end()); }

// Peek, then ReadCached, then upstream reads, for the input whole, split at
// every index and one byte per read, and several peek sizes: the stream
// comes out unchanged.
TEST(BufferedConn, PeekReadCachedThenUpstreamKeepsTheStream) {
  const std::string msg = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\nbody-bytes";
  for (const test::Delivery& d : test::Deliveries(msg)) {
    // The checks below expect all of msg and then ErrEOF, so other deliveries do not fit.
    if (!d.complete) continue;
    for (size_t peek : {size_t{1}, size_t{5}, msg.size()}) {
      SCOPED_TRACE(d.name + ", peek " + std::to_string(peek));
      RunBody([&](Executor ex) -> Task<void> {
        auto up = test::ScriptFor(ex, d);
        auto b = NewBufferedConn(up);
        auto pk = co_await b->Peek(peek);
        EXPECT_TRUE(pk.err.IsNil()) << pk.err.Message();
        EXPECT_EQ(Str(pk.bytes), msg.substr(0, peek));
        EXPECT_TRUE(b->Peeked());
        // While peeked bytes are held, a copier that went straight to the upstream would miss
        // them; the answer may turn true only after ReadCached has handed them over.
        EXPECT_FALSE(b->ReaderReplaceable());

        std::string out;
        pool::Buffer cached = b->ReadCached();
        EXPECT_FALSE(cached.IsNull());
        out += Str(cached.Bytes());
        EXPECT_TRUE(b->ReaderReplaceable());
        EXPECT_TRUE(b->ReadCached().IsNull());  // once only
        for (;;) {
          pool::Buffer nb = pool::Buffer::New(4096);
          Error e = co_await b->ReadBuffer(nb);
          // Appended before the error is looked at, so bytes that arrive together with the end
          // still count.
          out += Str(nb.Bytes());
          if (e) {
            EXPECT_TRUE(e.Is(ErrEOF));
            break;
          }
        }
        EXPECT_EQ(out, msg);
      });
    }
  }
}

TEST(BufferedConn, ReadsServeBufferedBytesFirst) {
  RunBody([](Executor ex) -> Task<void> {
    auto up = Chunks(ex, {"ABC", "DEFGHIJKLMN"});
    auto b = NewBufferedConn(up);
    EXPECT_EQ(NewBufferedConn(b), b);  // never a second buffer
    // Asking for one byte pulls in the whole first chunk, hence three buffered bytes after one
    // upstream read.
    auto pk = co_await b->Peek(1);
    EXPECT_EQ(Str(pk.bytes), "A");
    EXPECT_EQ(b->Buffered(), 3u);
    // A read returns what is buffered without reading further.
    uint8_t buf[8];
    IoResult r = co_await b->Read(buf);
    EXPECT_EQ(r.n, 3u);
    EXPECT_EQ(up->Reads(), 1u);
    // Steps back over the C just read; a second step in a row is refused.
    EXPECT_TRUE(b->UnreadByte().IsNil());
    EXPECT_TRUE(b->UnreadByte().Is(ErrInvalidUnreadByte));
    Result<uint8_t> c = co_await b->ReadByte();
    EXPECT_EQ(*c, 'C');
    // The buffer is empty here, so this fetches the second chunk of 11 bytes. Four are dropped and
    // H is read, which leaves the six bytes IJKLMN.
    IoResult d = co_await b->Discard(4);  // D E F G
    EXPECT_EQ(d.n, 4u);
    c = co_await b->ReadByte();
    EXPECT_EQ(*c, 'H');
    // ReadBuffer delivers only the buffered bytes.
    pool::Buffer nb = pool::Buffer::New(4096);
    Error e = co_await b->ReadBuffer(nb);
    EXPECT_TRUE(e.IsNil());
    EXPECT_EQ(Str(nb.Bytes()), "IJKLMN");
    r = co_await b->Read(buf);
    EXPECT_TRUE(r.err.Is(ErrEOF));
  });
}

TEST(BufferedConn, PeekBeyondTheBufferFails) {
  RunBody([](Executor ex) -> Task<void> {
    auto up = Chunks(ex, {std::string(3000, 'x'), std::string(3000, 'y')});
    auto b = NewBufferedConn(up);
    // One more than the buffer's 4096 bytes: the first chunk gives 3000, the second fills the
    // remaining 1096, and the full buffer comes back with the error.
    auto pk = co_await b->Peek(4097);
    EXPECT_TRUE(pk.err.Is(ErrBufferFull));
    EXPECT_EQ(pk.bytes.size(), 4096u);
    // A short stream: what is buffered comes with the read error.
    auto up2 = Chunks(ex, {"ab"});
    auto b2 = NewBufferedConn(up2);
    pk = co_await b2->Peek(3);
    EXPECT_TRUE(pk.err.Is(ErrEOF));
    EXPECT_EQ(Str(pk.bytes), "ab");
  });
}

TEST(NeedHandshake, FirstReporterDownTheChainDecides) {
  asio::io_context ctx;
  auto early = test::ScriptConn::New(ctx.get_executor());
  early->SetNeedHandshake(true);
  auto plain = test::ScriptConn::New(ctx.get_executor());
  EXPECT_TRUE(NeedHandshake(NewRefConn(early, nullptr)));
  EXPECT_TRUE(NeedHandshake(NewBufferedConn(NewRefConn(early, nullptr))));
  EXPECT_FALSE(NeedHandshake(NewRefConn(plain, nullptr)));
}

TEST(Addr, CustomCarriesTheRealAddress) {
  Addr real = Addr::Udp(*AddrPort::Parse("10.0.0.1:53"));
  Addr c = NewCustomAddr("tuic", "tuic-1234-7", real);
  Addr outer = NewCustomAddr("proxy", "id", c);
  EXPECT_EQ(c.Network(), "tuic");
  EXPECT_EQ(c.String(), "tuic-1234-7");
  // RawAddr goes through both custom layers, not just to c.
  EXPECT_EQ(outer.RawAddr(), real);
  EXPECT_EQ(outer.AddrPortValue().String(), "10.0.0.1:53");
  EXPECT_EQ(Addr::Domain("tcp", "example.com", 443).String(), "example.com:443");
}

}  // namespace
}  // namespace core::net
