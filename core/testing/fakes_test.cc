/*
 * Checks the test doubles themselves, so that tests built on them can rely on their answers. The
 * resolver and proxy cases run each coroutine to its end with BlockOn and need no network. The
 * connection case wraps one end of a real loopback TCP pair and drives both ends on one
 * io_context.
 */
#include "core/testing/fakes.h"

#include <gtest/gtest.h>

#include "core/testing/loopback.h"

namespace core::test {
namespace {

TEST(StaticResolver, AnswersKnownNamesByFamily) {
  const IPAddr v4 = IPAddr::V4(192, 0, 2, 1);
  const IPAddr v6 = *IPAddr::Parse("2001:db8::1");
  // none.test is a known name without addresses: its lookup succeeds with an empty list, while the
  // unlisted other.test fails with "no such host".
  StaticResolver r({{"both.test", {v4, v6}}, {"none.test", {}}});
  auto ctx = Context::Background();
  EXPECT_EQ(*BlockOn(r.LookupIP(ctx, "both.test")), (resolver::IPList{v4, v6}));
  EXPECT_EQ(*BlockOn(r.LookupIPv4(ctx, "both.test")), resolver::IPList{v4});
  EXPECT_EQ(*BlockOn(r.LookupIPv6(ctx, "both.test")), resolver::IPList{v6});
  EXPECT_TRUE(BlockOn(r.LookupIP(ctx, "none.test"))->empty());
  // An address literal answers itself without a table entry. Asked for the other family it gives
  // ErrIPVersion, not an empty list.
  EXPECT_EQ(*BlockOn(r.LookupIP(ctx, "127.0.0.1")), resolver::IPList{IPAddr::V4(127, 0, 0, 1)});
  EXPECT_EQ(*BlockOn(r.LookupIPv6(ctx, "2001:db8::1")), resolver::IPList{v6});
  EXPECT_TRUE(BlockOn(r.LookupIPv6(ctx, "127.0.0.1")).error().Is(resolver::ErrIPVersion));
  Result<resolver::IPList> unknown = BlockOn(r.LookupIPv4(ctx, "other.test"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "no such host");

  const Error down = Error::New("down");
  // The table is empty, so getting `down` back shows that the configured error wins over "no such
  // host".
  StaticResolver failing({}, down);
  EXPECT_EQ(BlockOn(failing.LookupIP(ctx, "both.test")).error(), down);
  EXPECT_TRUE(BlockOn(failing.ExchangeContext(ctx, nullptr)).error().Is(constant::ErrNotSupport));
}

TEST(FakeProxy, DialsThroughItsHooksOnly) {
  FakeProxy p("p", constant::AdapterType::Vless, false, "server.test:443");
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_TRUE(BlockOn(p.DialContext(Context::Background(), m, {})).error().Is(constant::ErrNotSupport));
  EXPECT_TRUE(BlockOn(p.ListenPacketContext(Context::Background(), m, {})).error().Is(constant::ErrNotSupport));
  const Error refused = Error::New("refused");
  constant::MetadataPtr seen;
  // The hook takes `seen` by reference, so the test can check afterwards which metadata object
  // reached it.
  p.dial = [&seen, refused](ContextPtr, constant::MetadataPtr md,
                            std::vector<dialer::Option>) -> Task<Result<constant::ConnPtr>> {
    seen = md;
    co_return refused;
  };
  EXPECT_EQ(BlockOn(p.DialContext(Context::Background(), m, {})).error(), refused);
  EXPECT_EQ(seen, m);
  EXPECT_EQ(p.Name(), "p");
  EXPECT_EQ(p.Addr(), "server.test:443");
  EXPECT_FALSE(p.SupportUDP());
  EXPECT_EQ(p.LastDelay(), constant::Proxy::kNoDelay);
}

TEST(ConnOver, ForwardsHalfCloseAndKeepsItsChain) {
  asio::io_context ctx;
  auto [a, b] = TcpPair(ctx);
  auto c = std::make_shared<ConnOver>(a, constant::Chain{"relay"}, "relay.test");
  FakeProxy group("group");
  // Appending a group must leave the chain given at construction unchanged.
  c->AppendToChains(group);
  EXPECT_EQ(c->Chains(), constant::Chain{"relay"});
  EXPECT_EQ(c->RemoteDestination(), "relay.test");
  EXPECT_EQ(c->Upstream(), nullptr);  // a copier goes through its Read and Write
  EXPECT_EQ(c->RemoteAddr().String(), b->LocalAddr().String());
  ASSERT_TRUE(c->SupportsCloseWrite());
  RunOn(ctx, [](std::shared_ptr<ConnOver> c, net::ConnPtr b) -> Task<void> {
    // Only c's sending side closes: b reads end of stream, yet can still send "back" for c to
    // read.
    EXPECT_FALSE(c->CloseWrite());
    std::array<uint8_t, 4> buf;
    IoResult r = co_await b->Read(buf);
    EXPECT_TRUE(r.err.Is(ErrEOF));
    const std::string msg = "back";
    IoResult w = co_await b->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    EXPECT_FALSE(w.err);
    r = co_await c->Read(buf);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r.n), "back");
    (void)c->Close();  // teardown
  }(c, b));
}

}  // namespace
}  // namespace core::test
