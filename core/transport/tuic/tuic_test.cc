// The client pool on a fake clock with fake clients and fake transports:
// which client a request gets, when a client is added or swept, which
// transport is kept per dialer, and that the kept transports are closed
// once the pool and its last connection are gone.
#include "core/transport/tuic/tuic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/component/dialer/dialer.h"
#include "core/testing/fake_clock.h"
#include "core/testing/memory_conn.h"

namespace core::transport::tuic {
namespace tuic_pool_test {

using namespace std::chrono_literals;

// Dials and listens here fail with "fake", so the pool can be tested without network traffic. What
// the pool does to a transport shows in the two flags.
class FakeTransport final : public quic::Transport {
 public:
  Task<Result<quic::ConnectionPtr>> Dial(ContextPtr, net::Addr, std::shared_ptr<const tls::Config>,
                                         quic::Config) override {
    co_return Error::New("fake");
  }
  Task<Result<quic::ConnectionPtr>> DialEarly(ContextPtr, net::Addr, std::shared_ptr<const tls::Config>,
                                              quic::Config) override {
    co_return Error::New("fake");
  }
  Result<quic::ListenerPtr> Listen(std::shared_ptr<const tls::Config>, quic::Config) override {
    return Error::New("fake");
  }
  Result<quic::ListenerPtr> ListenEarly(std::shared_ptr<const tls::Config>, quic::Config) override {
    return Error::New("fake");
  }
  void SetSingleUse(bool single_use) override { singleUse = single_use; }
  Error Close() override {
    closed = true;
    return Error();
  }
  net::Addr LocalAddr() const override { return net::Addr(); }

  // Starts true, so reading false in a test proves that the pool called SetSingleUse(false) on a
  // transport it kept.
  std::atomic<bool> singleUse{true};
  std::atomic<bool> closed{false};
};

// A client that takes at most `limit` streams; its first dial gets a
// transport through the pool's dial function.
class FakeClient final : public Client {
 public:
  FakeClient(bool udp, constant::DialerPtr dialer, int64_t limit) : udp(udp), dialer_(std::move(dialer)), limit_(limit) {}

  void Close() override { closed = true; }
  // Hands back one end of an in-memory pair and lets the other go. The count taken in Connect
  // isn't given back when that connection closes, so tests set `open` by hand to make a client
  // idle.
  Task<Result<net::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::MetadataPtr, constant::DialerPtr dialer,
                                                   DialFunc dial) override {
    Error err = co_await Connect(ctx, dialer, dial);
    if (err) co_return err;
    Executor ex = co_await asio::this_coro::executor;
    auto [a, b] = test::MemoryConnPair(ex);
    (void)b;
    co_return a;
  }
  constant::DialerPtr DialerRef() const override { return dialer_; }
  WallTime LastVisited() const override {
    std::lock_guard lk(mu_);
    return last_;
  }
  Task<Result<net::PacketConnPtr>> ListenPacketWithDialer(ContextPtr, constant::MetadataPtr, constant::DialerPtr,
                                                          DialFunc) override {
    co_return Error::New("not used");
  }
  int64_t OpenStreams() const override { return open; }
  void SetLastVisited(WallTime t) override {
    std::lock_guard lk(mu_);
    last_ = t;
  }

  const bool udp;
  std::atomic<int64_t> open{0};
  std::atomic<bool> closed{false};
  // Empty until the first successful dial. Comparing transport and server between two clients
  // shows whether the second got the cached pair or a fresh one.
  quic::TransportPtr transport;
  net::Addr server;

 private:
  // Dials only while there is no transport, then counts the stream. With limit 2, the first two
  // calls raise the count to 1 and 2; the third sees 2 + 1 > 2 and is refused without changing it.
  Task<Error> Connect(ContextPtr ctx, constant::DialerPtr dialer, DialFunc dial) {
    if (!transport) {
      auto r = co_await dial(ctx, dialer);
      if (!r.ok()) co_return r.error();
      transport = r->first;
      server = r->second;
    }
    // The error is wrapped, so the pool has to find ErrTooManyOpenStreams inside the chain and not
    // just compare the outer error.
    if (open + 1 > limit_) co_return Error::Wrap("client full: %w", ErrTooManyOpenStreams);
    open++;
    co_return Error();
  }

  constant::DialerPtr dialer_;
  const int64_t limit_;
  mutable std::mutex mu_;
  WallTime last_{};
};

// A pool whose client factory and dial function record what they make. `made` and `transports` are
// in order of creation, so made[0] is the oldest client, while the pool's own list has the newest
// in front. A test sets systemSocket and limit before its first request, because they are read
// when a transport is dialed or a client is made.
struct Fixture {
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
  std::mutex mu;
  std::vector<std::shared_ptr<FakeClient>> made;
  std::vector<std::shared_ptr<FakeTransport>> transports;
  std::atomic<int> dials{0};
  bool systemSocket = true;
  int64_t limit = 2;
  PoolClientPtr pool;

  Fixture() {
    // The factory keeps a plain pointer to the fixture, so no request may run once the fixture is
    // gone.
    pool = NewPoolClientWith(
        [this](bool udp, constant::DialerPtr d) -> ClientPtr {
          auto c = std::make_shared<FakeClient>(udp, std::move(d), limit);
          std::lock_guard lk(mu);
          made.push_back(c);
          return c;
        },
        clock);
  }

  PoolDialFunc Dial() {
    return [this](ContextPtr, constant::DialerPtr) -> Task<Result<DialedTransport>> {
      int n = ++dials;
      auto t = std::make_shared<FakeTransport>();
      {
        std::lock_guard lk(mu);
        transports.push_back(t);
      }
      co_return DialedTransport{t, net::Addr::Udp(AddrPort(IPAddr::V4(10, 0, 0, static_cast<uint8_t>(n)), 443)),
                                systemSocket};
    };
  }

  // One TCP request; the client it landed on (the one whose count grew).
  std::shared_ptr<FakeClient> Request(constant::DialerPtr dialer, std::vector<net::ConnPtr>* keep) {
    // The request's result doesn't tell which client was used, so the counts are noted first and
    // compared afterwards: a client that went from 1 to 2 is the one. This needs requests to run
    // one at a time.
    std::vector<std::pair<std::shared_ptr<FakeClient>, int64_t>> before;
    {
      std::lock_guard lk(mu);
      for (auto& c : made) before.emplace_back(c, c->open.load());
    }
    Result<net::ConnPtr> r = BlockOn(Runtime::Default().Worker(0),
                                     [](Fixture* f, constant::DialerPtr d) -> Task<Result<net::ConnPtr>> {
                                       auto m = std::make_shared<constant::Metadata>();
                                       co_return co_await f->pool->DialContextWithDialer(nullptr, m, d, f->Dial());
                                     }(this, std::move(dialer)));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (r.ok() && keep) keep->push_back(*r);
    std::lock_guard lk(mu);
    for (auto& [c, n] : before) {
      if (c->open > n) return c;
    }
    // Clients made during the request aren't in `before`. They began at 0, so an open stream marks
    // the one that took it.
    for (size_t i = before.size(); i < made.size(); i++) {
      if (made[i]->open > 0) return made[i];
    }
    ADD_FAILURE() << "no client took the request";
    return nullptr;
  }
  std::vector<ClientPtr> Tcp() const { return pool->Clients(false); }
};

// Each call makes a new dialer object, so two requests that share a client were matched by their
// options and not by pointer.
constant::DialerPtr PlainDialer(std::string iface = "") {
  std::vector<dialer::Option> o;
  if (!iface.empty()) o.push_back(dialer::WithInterface(iface));
  return dialer::NewDialer(o);
}

TEST(TuicPool, ChoosingAddingAndSweepingClients) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> run;
  };
  const Case cases[] = {
      {"two requests with equal dial options share a client and a transport",
       [](Fixture& f) {
         std::vector<net::ConnPtr> keep;
         auto a = f.Request(PlainDialer(), &keep);
         auto b = f.Request(PlainDialer(), &keep);
         EXPECT_EQ(f.Tcp().size(), 1u);
         EXPECT_EQ(a->open, 2);
         EXPECT_EQ(f.dials, 1);
         EXPECT_EQ(f.pool->CachedTransports(), 1u);
         EXPECT_FALSE(f.transports[0]->singleUse);
       }},
      {"a full client makes the pool add one at the front",
       [](Fixture& f) {
         std::vector<net::ConnPtr> keep;
         auto d = PlainDialer();
         f.Request(d, &keep);
         f.Request(d, &keep);
         // The limit is 2, so the first client refuses this request and a second one has to be
         // made.
         auto third = f.Request(d, &keep);
         auto tcp = f.Tcp();
         ASSERT_EQ(tcp.size(), 2u);
         EXPECT_EQ(tcp[0].get(), third.get());
         EXPECT_EQ(third->open, 1);
         // The next goes to the one with fewer open streams.
         f.Request(d, &keep);
         EXPECT_EQ(third->open, 2);
         // The new client used the cached transport and address: one dial.
         EXPECT_EQ(f.dials, 1);
         EXPECT_EQ(f.made[0]->server, f.made[1]->server);
         EXPECT_EQ(f.made[0]->transport, f.made[1]->transport);
       }},
      {"on a tie the newer client is chosen",
       [](Fixture& f) {
         std::vector<net::ConnPtr> keep;
         auto d = PlainDialer();
         f.Request(d, &keep);
         f.Request(d, &keep);
         f.Request(d, &keep);  // adds the second client
         // The counts stood at 2 and 1. Setting both to 0 leaves age as the only thing to choose
         // by.
         f.made[0]->open = 0;
         f.made[1]->open = 0;
         auto chosen = f.Request(d, &keep);
         EXPECT_EQ(chosen.get(), f.made[1].get());
       }},
      {"an idle client of 31 minutes is closed by a request of another dialer",
       [](Fixture& f) {
         std::vector<net::ConnPtr> keep;
         auto old = f.Request(PlainDialer(), nullptr);
         old->open = 0;
         auto busy = f.Request(PlainDialer("busy0"), &keep);  // open: never swept
         // Both clients have now gone 31 minutes without a visit; what sets them apart for the
         // sweep is their count, 0 against 1.
         f.clock->Advance(31min);
         auto other = f.Request(PlainDialer("eth9"), &keep);
         EXPECT_TRUE(old->closed);
         EXPECT_FALSE(busy->closed);
         EXPECT_EQ(f.Tcp().size(), 2u);
         EXPECT_EQ(f.Tcp()[0].get(), other.get());
       }},
      {"the chosen idle client is not swept, and a 29-minute one stays",
       [](Fixture& f) {
         auto d = PlainDialer();
         auto c = f.Request(d, nullptr);
         c->open = 0;
         f.clock->Advance(31min);
         auto again = f.Request(d, nullptr);
         EXPECT_EQ(again.get(), c.get());
         EXPECT_FALSE(c->closed);
         c->open = 0;
         // This makes 29 minutes since the second request but 60 since the first. If reusing the
         // client hadn't renewed its visit time, the sweep set off by the "eth1" request would
         // close it.
         f.clock->Advance(29min);
         f.Request(PlainDialer("eth1"), nullptr);
         EXPECT_FALSE(c->closed);
       }},
      {"a transport on a relayed socket is not kept",
       [](Fixture& f) {
         f.systemSocket = false;
         // With room for one stream per client, the second request needs a new client, and with
         // nothing cached that client has to dial for itself.
         f.limit = 1;
         std::vector<net::ConnPtr> keep;
         auto d = PlainDialer();
         f.Request(d, &keep);
         f.Request(d, &keep);  // a new client: dials again
         EXPECT_EQ(f.dials, 2);
         EXPECT_EQ(f.pool->CachedTransports(), 0u);
         EXPECT_TRUE(f.transports[0]->singleUse);
       }},
      {"different dial options get their own transport and clients",
       [](Fixture& f) {
         std::vector<net::ConnPtr> keep;
         auto a = f.Request(PlainDialer("eth0"), &keep);
         // The "eth0" client holds 1 of 2 streams, so it is passed over because of its options and
         // not for lack of room.
         auto b = f.Request(PlainDialer("eth1"), &keep);
         EXPECT_NE(a.get(), b.get());
         EXPECT_EQ(f.dials, 2);
         EXPECT_EQ(f.pool->CachedTransports(), 2u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps clients, clock and dial count from carrying over.
    Fixture f;
    c.run(f);
  }
}

TEST(TuicPool, UdpAndTcpNeverShareAClient) {
  Fixture f;
  auto d = PlainDialer();
  // Leaves a TCP client with room for one more stream, so the UDP request gets a client of its own
  // because of its kind, not because the first is full.
  f.Request(d, nullptr);
  auto r = BlockOn(Runtime::Default().Worker(0), [](Fixture* f, constant::DialerPtr d) -> Task<Result<net::PacketConnPtr>> {
    auto m = std::make_shared<constant::Metadata>();
    co_return co_await f->pool->ListenPacketWithDialer(nullptr, m, d, f->Dial());
  }(&f, d));
  EXPECT_FALSE(r.ok());  // the fake client has no UDP
  ASSERT_EQ(f.made.size(), 2u);
  EXPECT_FALSE(f.made[0]->udp);
  EXPECT_TRUE(f.made[1]->udp);
  EXPECT_EQ(f.pool->Clients(true).size(), 1u);
  EXPECT_EQ(f.pool->Clients(false).size(), 1u);
}

// The pool lives while a connection it handed out lives; then its kept
// transports are closed.
TEST(TuicPool, TheLastHolderClosesTheKeptTransports) {
  Fixture f;
  std::vector<net::ConnPtr> keep;
  f.Request(PlainDialer(), &keep);
  // Watches the pool without keeping it alive. After the reset below, the connection in `keep` is
  // what still holds the pool.
  std::weak_ptr<PoolClient> weak = f.pool;
  f.pool.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_FALSE(f.transports[0]->closed);
  keep.clear();
  EXPECT_TRUE(weak.expired());
  auto t = f.transports[0];
  // The close may happen on a later task, so the flag is polled: up to 2000 waits of 5 ms, about
  // 10 seconds, before the test gives up.
  bool closed = BlockOn(Runtime::Default().Worker(0), [](std::shared_ptr<FakeTransport> t) -> Task<bool> {
    Executor ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 2000 && !t->closed; i++) {
      asio::steady_timer tm(ex, 5ms);
      co_await tm.async_wait(asio::use_awaitable);
    }
    co_return t->closed.load();
  }(t));
  EXPECT_TRUE(closed);
}

}  // namespace tuic_pool_test
}  // namespace core::transport::tuic
