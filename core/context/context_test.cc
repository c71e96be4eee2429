/*
 * Checks that the three context kinds get distinct version-4 ids and carry what they were given
 * without copying it. Connections are in-memory pairs, and pointer comparisons prove that
 * metadata, connections and messages are shared. The peek test drives real reads through a
 * coroutine, and the DNS test follows a value, a deadline and a cancellation from a parent context
 * into the context built on it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/context/conn_context.h"
#include "core/context/dns_context.h"
#include "core/testing/memory_conn.h"

namespace core::context {
namespace {

TEST(Contexts, FreshVersion4IdsDifferBetweenTwoInARow) {
  Executor ex = Runtime::Default().NextExecutor();
  // Each maker returns only the id, by value, so the context may be destroyed as soon as the call
  // ends.
  const std::pair<const char*, std::function<utils::UUID()>> makers[] = {
      {"ConnContext",
       [&] { return NewConnContext(test::MemoryConnPair(ex).first, std::make_shared<constant::Metadata>())->ID(); }},
      {"PacketConnContext", [] { return NewPacketConnContext(std::make_shared<constant::Metadata>())->ID(); }},
      {"DNSContext", [] { return NewDNSContext(Context::Background(), nullptr)->ID(); }},
  };
  for (const auto& [name, make] : makers) {
    // Adds the maker's name to any failure below, since the assertions are the same for all three
    // kinds.
    SCOPED_TRACE(name);
    utils::UUID a = make();
    utils::UUID b = make();
    EXPECT_EQ(a.Version(), 4);
    EXPECT_EQ(b.Version(), 4);
    EXPECT_NE(a, b);
  }
}

TEST(ConnContext, CarriesTheMetadataAndABufferedConnOverTheConnection) {
  Executor ex = Runtime::Default().NextExecutor();
  auto [local, peer] = test::MemoryConnPair(ex);
  auto metadata = std::make_shared<constant::Metadata>();
  std::shared_ptr<ConnContext> ctx = NewConnContext(local, metadata);

  EXPECT_EQ(ctx->Metadata(), metadata);  // shared, not copied: the tunnel rewrites it
  ASSERT_NE(ctx->Conn(), nullptr);
  // The buffered connection sits directly on the given one, with no layer between them.
  EXPECT_EQ(ctx->Conn()->Upstream(), local);
  EXPECT_FALSE(ctx->Conn()->Peeked());
}

// A listener peeks at the first byte, then hands the connection on: the
// context keeps that very BufferedConn, so the tunnel still reads every byte.
TEST(ConnContext, KeepsAPeekedBufferedConnAndItsBytes) {
  Executor ex = Runtime::Default().NextExecutor();
  auto [local, peer] = test::MemoryConnPair(ex);
  // The connections are passed as parameters because those are copied into the coroutine frame and
  // live across each suspension; captures would stay in the lambda object.
  std::string got = BlockOn(ex, [](net::ConnPtr local, net::ConnPtr peer) -> Task<std::string> {
    const std::string hello = "ABC";
    // The peek below checks what arrived.
    (void)co_await peer->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
    std::shared_ptr<net::BufferedConn> bc = net::NewBufferedConn(local);
    // Peeking pulls data into the buffer without consuming it, so a second wrapper around the raw
    // connection would miss those bytes.
    net::BufferedConn::PeekResult peeked = co_await bc->Peek(1);
    EXPECT_TRUE(peeked.err.IsNil());

    std::shared_ptr<ConnContext> ctx = NewConnContext(bc, std::make_shared<constant::Metadata>());
    EXPECT_EQ(ctx->Conn(), bc);
    EXPECT_TRUE(ctx->Conn()->Peeked());

    std::string out;
    uint8_t buf[8];
    // One read may return fewer bytes than were sent, for example the buffered ones first, so the
    // loop runs until all three have come. An error ends it early, and the comparison after
    // BlockOn then fails on the short text.
    while (out.size() < hello.size()) {
      IoResult r = co_await ctx->Conn()->Read(buf);
      if (r.err) break;
      out.append(reinterpret_cast<const char*>(buf), r.n);
    }
    co_return out;
  }(local, peer));
  EXPECT_EQ(got, "ABC");
}

TEST(PacketConnContext, StartsWithoutAPacketConnUntilOneIsInjected) {
  auto metadata = std::make_shared<constant::Metadata>();
  metadata->NetWork = constant::NetWork::UDP;
  std::shared_ptr<PacketConnContext> ctx = NewPacketConnContext(metadata);
  EXPECT_EQ(ctx->Metadata(), metadata);
  // Reading before injection is allowed and gives null.
  EXPECT_EQ(ctx->PacketConn(), nullptr);

  // Any proxied packet connection will do; it is only stored.
  struct Stub final : constant::PacketConn {
    Task<net::PacketResult> ReadFrom(std::span<uint8_t>) override { co_return net::PacketResult{0, {}, ErrEOF}; }
    Task<IoResult> WriteTo(std::span<const uint8_t>, const net::Addr&) override { co_return IoResult{}; }
    Error Close() override { return {}; }
    Error SetReadDeadline(net::Deadline) override { return {}; }
    Error SetWriteDeadline(net::Deadline) override { return {}; }
    net::Addr LocalAddr() const override { return {}; }
    Executor GetExecutor() const override { return Runtime::Default().Worker(0); }
    void AppendToChains(const constant::ProxyAdapter&) override {}
    constant::Chain Chains() const override { return {}; }
    std::string RemoteDestination() const override { return {}; }
  };
  auto pc = std::make_shared<Stub>();
  ctx->InjectPacketConn(pc);
  EXPECT_EQ(ctx->PacketConn(), pc);
}

TEST(DNSContext, ForwardsTheRequestContextAndCarriesMessageAndType) {
  // The address serves as the context key, not the number; static storage keeps that address valid
  // and unique for the whole run.
  static const int kKey = 0;
  // An hour gives the parent a real deadline to compare, yet is far too long to expire during the
  // test, so the cancellation below is the first thing to end it.
  auto [parent, cancel] = WithTimeout(WithValue(Context::Background(), &kKey, std::string("v")), std::chrono::hours(1));
  // Only the pointer is compared: the message type is opaque at this layer.
  auto owner = std::make_shared<int>(0);
  // The aliasing constructor shares ownership with owner but stores the cast pointer. The last
  // release therefore deletes an int, and the pointer must not be dereferenced as a message.
  std::shared_ptr<const dns::Msg> msg(owner, reinterpret_cast<const dns::Msg*>(owner.get()));

  std::shared_ptr<DNSContext> ctx = NewDNSContext(parent, msg);
  EXPECT_EQ(ctx->Msg(), msg);
  EXPECT_EQ(ctx->Context(), parent);
  EXPECT_EQ(ctx->Deadline(), parent->Deadline());
  // An assertion that stops the test, because the next line dereferences this pointer.
  ASSERT_NE(ctx->Value(&kKey), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*ctx->Value(&kKey)), "v");

  EXPECT_EQ(ctx->Type(), "");
  ctx->SetType(DNSTypeHost);
  EXPECT_EQ(ctx->Type(), "host");

  bool done = false;
  // Registered on the derived context while the parent is cancelled. The flag is read without
  // waiting, so the callback must have run by the time cancel returns.
  ctx->OnDone([&done] { done = true; });
  EXPECT_TRUE(ctx->Err().IsNil());
  cancel();
  EXPECT_TRUE(ctx->Err().Is(ErrContextCanceled));
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace core::context
