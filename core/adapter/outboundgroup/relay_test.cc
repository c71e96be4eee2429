/*
 * Checks the relay by what each hop was asked to do and by the names that end up in a connection's
 * chain. Hop fakes write a line to a shared Log before they act, and a dial through a dialer
 * really calls down into the earlier hop, so the log reads from the last hop to the first. The
 * fixture's groups share one provider, which each Group() call refills, so a group is used before
 * the next one is built.
 */
#include "core/adapter/outboundgroup/relay.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/adapter/outboundgroup/group_test_support.h"
#include "core/adapter/outboundgroup/load_balance.h"
#include "core/adapter/outboundgroup/selector.h"
#include "core/component/dialer/dialer.h"
#include "core/testing/fakes.h"
#include "core/testing/loopback.h"
#include "core/testing/memory_conn.h"

namespace core::adapter::outboundgroup {
namespace {

using namespace std::chrono_literals;
using constant::AdapterType;
using constant::NetWork;
using testsupport::FakeProvider;

// What the hops were asked to do, in order.
struct Log {
  // Guards lines; Add and Take hold it for their whole body.
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string line) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    // Leaves lines empty, so the next Take shows just the calls made since this one.
    return std::exchange(lines, {});
  }
};

// Connections whose chain grows as AppendToChains is called.
class ChainConn final : public test::ConnOver {
 public:
  // The chain starts with the name of the adapter that made the connection. The relay relies on
  // this when it leaves the last chain entry out of its own appends.
  ChainConn(net::ConnPtr up, std::string first) : ConnOver(std::move(up)), chain_{std::move(first)} {}
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  constant::Chain Chains() const override { return chain_; }

 private:
  constant::Chain chain_;
};
class ChainPacketConn final : public test::PacketConnOver {
 public:
  // Seeded with the maker's name like ChainConn, so packet chains can be compared with stream
  // chains.
  ChainPacketConn(net::PacketConnPtr up, std::string first) : PacketConnOver(std::move(up)), chain_{std::move(first)} {}
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  constant::Chain Chains() const override { return chain_; }

 private:
  constant::Chain chain_;
};

// A protocol adapter whose server is at addr: a plain dial records
// "<name> to <destination>" and gives an in-memory stream; a dial through a
// dialer records "<name> via dialer to <destination>" and first reaches its
// own server through that dialer. Packet listens likewise, over a real
// loopback socket.
class Hop final : public test::FakeProxy {
 public:
  // The Vmess type keeps a Hop from being dropped as DIRECT or COMPATIBLE. By default it supports
  // UDP natively and through a dialer, so a test names just the ability it takes away.
  Hop(std::string name, std::shared_ptr<Log> log, std::string addr, bool udp = true, bool uot = false,
      NetWork withDialer = NetWork::All)
      : FakeProxy(std::move(name), AdapterType::Vmess, udp, std::move(addr)),
        log_(std::move(log)),
        uot_(uot),
        withDialer_(withDialer) {}

  bool SupportUOT() const override { return uot_; }
  NetWork SupportWithDialer() const override { return withDialer_; }

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr, constant::MetadataPtr m,
                                              std::vector<dialer::Option>) override {
    log_->Add(Name() + " to " + m->RemoteAddress());
    const Executor ex = co_await asio::this_coro::executor;
    // Just one end is kept; the tests using this look at the chain and the log, not at data.
    auto [a, b] = test::MemoryConnPair(ex);
    co_return constant::ConnPtr(std::make_shared<ChainConn>(a, Name()));
  }
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::DialerPtr d,
                                                        constant::MetadataPtr m) override {
    // Logged before dialing through d, which is why the outer hop's line comes before those of the
    // hops beneath it.
    log_->Add(Name() + " via dialer to " + m->RemoteAddress());
    // Asks for this hop's own server, not the destination; the earlier hop then sees that address
    // as its target.
    auto dial = d->DialContext(ctx, "tcp", Addr());
    Result<net::ConnPtr> c = co_await std::move(dial);
    if (!c.ok()) co_return c.error();
    co_return constant::ConnPtr(std::make_shared<ChainConn>(*c, Name()));
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, constant::MetadataPtr m,
                                                            std::vector<dialer::Option> opts) override {
    log_->Add(Name() + " udp to " + m->RemoteAddress());
    auto listen = dialer::ListenPacket(ctx, "udp", "", std::move(opts));
    Result<net::PacketConnPtr> pc = co_await std::move(listen);
    if (!pc.ok()) co_return pc.error();
    co_return constant::PacketConnPtr(std::make_shared<ChainPacketConn>(*pc, Name()));
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::DialerPtr d,
                                                               constant::MetadataPtr m) override {
    log_->Add(Name() + " udp via dialer to " + m->RemoteAddress());
    // The address is parsed and dereferenced unchecked, so Addr() must be a literal IP and port,
    // as H() builds it.
    auto listen = d->ListenPacket(ctx, "udp", Addr(), *AddrPort::Parse(Addr()));
    Result<net::PacketConnPtr> pc = co_await std::move(listen);
    if (!pc.ok()) co_return pc.error();
    co_return constant::PacketConnPtr(std::make_shared<ChainPacketConn>(*pc, Name()));
  }

 private:
  const std::shared_ptr<Log> log_;
  const bool uot_;
  const NetWork withDialer_;
};

struct RelayTest : ::testing::Test {
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>("p");

  // The port only tells hops apart in addresses and log lines; no server needs to listen there,
  // since the first hop's plain dial ends in memory.
  std::shared_ptr<Hop> H(const std::string& name, int port, bool udp = true, bool uot = false,
                         NetWork withDialer = NetWork::All) {
    return std::make_shared<Hop>(name, log, "127.0.0.1:" + std::to_string(port), udp, uot, withDialer);
  }
  std::shared_ptr<Relay> Group(std::vector<constant::ProxyPtr> members) {
    // Replaces the members of the provider that groups built earlier in the same test also hold.
    provider->Set(std::move(members));
    RelayOption o;
    o.base.Name = "relay";
    o.base.providers = {provider};
    return NewRelay(std::move(o));
  }
  static constant::MetadataPtr To(const std::string& address) {
    auto m = std::make_shared<constant::Metadata>();
    // SetRemoteAddress returns an error value, so false means the address was accepted.
    EXPECT_FALSE(m->SetRemoteAddress(address));
    return m;
  }
  Result<constant::ConnPtr> Dial(Relay& g, constant::MetadataPtr m) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    // BlockOn finishes the task before returning, so the relay passed by reference need only live
    // through this call. The timeout keeps a stuck dial from hanging the test.
    Result<constant::ConnPtr> c = BlockOn(g.DialContext(ctx, std::move(m), {}));
    cancel();
    return c;
  }
};

TEST_F(RelayTest, DirectAndCompatibleOnlyDialDirectly) {
  // A real server is needed because the relay's own DIRECT opens a real connection, unlike the Hop
  // fakes.
  test::AcceptServer echo(test::Echo);
  auto g = Group({testsupport::Direct("d"), NewProxy(outbound::NewCompatible())});
  EXPECT_TRUE(g->proxies(nullptr, false).first.empty());
  EXPECT_EQ(g->Addr(), "");
  EXPECT_TRUE(g->SupportUDP());
  Result<constant::ConnPtr> c = Dial(*g, To("127.0.0.1:" + std::to_string(echo.Port())));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // A fresh DIRECT, not the member, and the relay is not named.
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"DIRECT"}));
  EXPECT_EQ(BlockOn(test::RoundTrip(*c, "ping")), "ping");
  (void)(*c)->Close();
}

TEST_F(RelayTest, OneHopIsThatAdapterUnchanged) {
  auto a = H("A", 1001);
  // The DIRECT member drops out and leaves one hop, so A gets a plain dial with the original
  // destination, and neither d nor the relay appears in the chain.
  auto g = Group({testsupport::Direct("d"), a});
  EXPECT_EQ(g->Addr(), "127.0.0.1:1001");
  Result<constant::ConnPtr> c = Dial(*g, To("example.com:80"));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"A"}));
  EXPECT_EQ(log->Take(), (std::vector<std::string>{"A to example.com:80"}));
}

TEST_F(RelayTest, HopsNestThroughGroupsAndTheChainReadsBackwards) {
  auto a = H("A", 1001), b = H("B", 1002), c = H("C", 1003), x = H("X", 1004);
  auto selProvider = std::make_shared<FakeProvider>("sp");
  selProvider->Set({x, b});
  SelectorOption so;
  so.base.Name = "S";
  so.base.providers = {selProvider};
  auto sel = NewSelector(std::move(so));
  // B is not the provider's first member, so finding B among the hops shows that the selector's
  // current choice was followed.
  ASSERT_FALSE(sel->Set("B"));
  auto g = Group({a, NewProxy(sel), testsupport::Direct("d"), c});

  auto [hops, chain] = g->proxies(nullptr, false);
  EXPECT_EQ(testsupport::Names(hops), (std::vector<std::string>{"A", "B", "C"}));
  // The chain keeps S and d although neither is a hop: S was passed on the way to B, and d was
  // filtered from the hops only.
  EXPECT_EQ(testsupport::Names(chain), (std::vector<std::string>{"A", "S", "B", "d", "C"}));

  Result<constant::ConnPtr> conn = Dial(*g, To("example.com:443"));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  // C reaches the destination through B, which A reaches directly.
  EXPECT_EQ(log->Take(), (std::vector<std::string>{"C via dialer to example.com:443", "B via dialer to 127.0.0.1:1003",
                                                   "A to 127.0.0.1:1002"}));
  // ChainConn supplies C, the relay then appends d, B, S and A by walking the chain backwards from
  // its second-last entry, and its own name comes last.
  EXPECT_EQ((*conn)->Chains(), (constant::Chain{"C", "d", "B", "S", "A", "relay"}));
  EXPECT_EQ(g->Addr(), "127.0.0.1:1003");

  // Without the DIRECT member the chain is C, B, S, A, relay.
  auto g2 = Group({a, NewProxy(sel), c});
  conn = Dial(*g2, To("example.com:443"));
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ((*conn)->Chains(), (constant::Chain{"C", "B", "S", "A", "relay"}));
  // Drops the lines of the dial above, so the packet check below sees its own calls alone.
  log->Take();

  // Packets: the same nesting and chain.
  auto udp = To("127.0.0.1:53");
  udp->NetWork = NetWork::UDP;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  Result<constant::PacketConnPtr> pc = BlockOn(g2->ListenPacketContext(ctx, udp, {}));
  cancel();
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  EXPECT_EQ((*pc)->Chains(), (constant::Chain{"C", "B", "S", "A", "relay"}));
  // Each earlier hop is asked for the server of the hop after it: B for C's port 1003, then A for
  // B's port 1002.
  EXPECT_EQ(log->Take(), (std::vector<std::string>{"C udp via dialer to 127.0.0.1:53",
                                                   "B udp via dialer to 127.0.0.1:1003", "A udp to 127.0.0.1:1002"}));
  (void)(*pc)->Close();
}

TEST_F(RelayTest, AHopThatCannotDialThroughADialerFailsTheRelay) {
  auto a = H("A", 1001);
  auto plain = std::make_shared<test::FakeProxy>("P", AdapterType::Vmess);  // no dials through a dialer
  // As the last hop, P is asked directly to dial through a dialer. The temporary group lives until
  // the end of this statement, which is long enough because Dial blocks.
  Result<constant::ConnPtr> c = Dial(*Group({a, plain}), To("example.com:80"));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(constant::ErrNotSupport)) << c.error().Message();
  // A hop's own failure ends the attempt with its error.
  Result<constant::ConnPtr> d = Dial(*Group({plain, a}), To("example.com:80"));
  // Here A is last and can use a dialer; the error comes from P's plain dial beneath it and must
  // still match ErrNotSupport after passing up through the proxy dialer and A.
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().Is(constant::ErrNotSupport)) << d.error().Message();
}

TEST_F(RelayTest, ALoadBalanceMemberChoosesPerConnection) {
  auto x = H("X", 1001), y = H("Y", 1002), c = H("C", 1003);
  auto lbProvider = std::make_shared<FakeProvider>("lbp");
  lbProvider->Set({x, y});
  LoadBalanceOption lo;
  lo.base.Name = "LB";
  lo.base.providers = {lbProvider};
  auto lb = NewLoadBalance(std::move(lo), "round-robin");
  ASSERT_TRUE(lb.ok());
  auto g = Group({NewProxy(*lb), c});
  std::vector<constant::Chain> chains;
  // Three dials over two members show the wrap-around: X, Y, X. Each dial must advance the round
  // robin by exactly one step, so a second touching walk per connection would break this order.
  for (int i = 0; i < 3; ++i) {
    Result<constant::ConnPtr> conn = Dial(*g, To("example.com:80"));
    ASSERT_TRUE(conn.ok());
    chains.push_back((*conn)->Chains());
  }
  EXPECT_EQ(chains, (std::vector<constant::Chain>{
                        {"C", "X", "LB", "relay"}, {"C", "Y", "LB", "relay"}, {"C", "X", "LB", "relay"}}));
  // The choice also decides who is dialed, not just which name is listed: X and Y in turn are
  // asked for C's port 1003.
  EXPECT_EQ(log->Take(), (std::vector<std::string>{"C via dialer to example.com:80", "X to 127.0.0.1:1003",
                                                   "C via dialer to example.com:80", "Y to 127.0.0.1:1003",
                                                   "C via dialer to example.com:80", "X to 127.0.0.1:1003"}));
}

TEST_F(RelayTest, UDPSupportWalksFromTheLastHop) {
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<Hop>> hops;
    bool want;
  };
  // Several rows fix the order of the checks. In the first, B has UDP over TCP but no dialer
  // support and A has no UDP, so true is possible only if the walk stops at B before either
  // matters. In the third, B claims UDP over TCP without UDP and must fail. In the last, C passes
  // through a dialer, B ends the walk, and A is not asked.
  const Case cases[] = {
      {"last hop UDP over TCP", {H("A", 1, false, false, NetWork::TCP), H("B", 2, true, true, NetWork::Invalid)}, true},
      {"last hop cannot listen through a dialer", {H("A", 1), H("B", 2, true, false, NetWork::TCP)}, false},
      {"last hop without UDP", {H("A", 1), H("B", 2, false, true)}, false},
      {"every hop through a dialer", {H("A", 1, true, false, NetWork::UDP), H("B", 2, true, false, NetWork::All)}, true},
      {"first hop without UDP", {H("A", 1, false), H("B", 2)}, false},
      {"UDP over TCP in the middle", {H("A", 1, false), H("B", 2, true, true), H("C", 3)}, true},
  };
  for (const Case& c : cases) {
    // Copied through iterators because a vector of Hop pointers does not convert to a vector of
    // ProxyPtr, though each element does.
    std::vector<constant::ProxyPtr> members(c.hops.begin(), c.hops.end());
    EXPECT_EQ(Group(members)->SupportUDP(), c.want) << c.name;
  }
  auto g = Group({H("A", 1)});
  EXPECT_EQ(g->Type(), AdapterType::Relay);
  // Both sides are parsed, so key order and spacing in the output do not matter.
  EXPECT_EQ(nlohmann::json::parse(*g->MarshalJSON()), nlohmann::json::parse(R"({"all": ["A"], "type": "Relay"})"));
}

}  // namespace
}  // namespace core::adapter::outboundgroup
