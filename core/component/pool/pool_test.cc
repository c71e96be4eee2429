/*
 * Runs the pool with plain integers on a fake clock, so ages are exact and no test has to sleep.
 * The fixture's factory numbers new elements from 1 and its evict function records what the pool
 * drops, which lets a test tell a reused element from a new one. Tests that need chosen values put
 * them in directly, without calling the factory.
 */
#include "core/component/pool/pool.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/testing/fake_clock.h"
#include "core/testing/loopback.h"

namespace core::pool {
namespace {

using namespace std::chrono_literals;

// Elements are numbers made in order by the factory; what the pool evicts is
// recorded.
struct Fixture {
  asio::io_context io;
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
  int made = 0;
  Error factory_err;
  std::vector<int> evicted;

  // The factory and the evict function capture this, so the fixture must outlive the pool. Tests
  // declare it first, since destroying the pool still evicts into it.
  std::unique_ptr<Pool<int>> Make(std::vector<Option<int>> extra = {}) {
    std::vector<Option<int>> options = {WithAge<int>(15000), WithSize<int>(10),
                                        WithEvict<int>([this](int e) { evicted.push_back(e); }),
                                        WithTimeSource<int>(clock)};
    // Options are applied in order, so the extra ones go last to override the defaults.
    options.insert(options.end(), extra.begin(), extra.end());
    return New<int>(
        [this](ContextPtr) -> Task<Result<int>> {
          // Checked on every call and before counting, so a failed call uses up no number.
          if (factory_err) co_return factory_err;
          co_return ++made;
        },
        options);
  }

  Result<int> Get(Pool<int>& p) {
    Result<int> out = Error::New("not run");
    // An io_context that has run out of work stays stopped, and a second Get on it would not run
    // without this.
    io.restart();
    test::RunOn(io, [&]() -> Task<void> { out = co_await p.Get(); }());
    return out;
  }
};

TEST(GenericPool, ReusesWithinTheAgeLimitAndEvictsOlder) {
  struct Case {
    std::chrono::milliseconds idle;
    bool reused;
  };
  // The limit is 15000 ms and the comparison is strict: 15000 is still reused, 15001 is evicted.
  for (const Case& c : {Case{0ms, true}, Case{14999ms, true}, Case{15000ms, true}, Case{15001ms, false},
                        Case{60000ms, false}}) {
    SCOPED_TRACE(c.idle.count());
    Fixture f;
    auto p = f.Make();
    Result<int> first = f.Get(*p);
    ASSERT_TRUE(first.ok());
    p->Put(*first);
    f.clock->Advance(c.idle);
    Result<int> second = f.Get(*p);
    ASSERT_TRUE(second.ok());
    if (c.reused) {
      EXPECT_EQ(*second, 1);
      EXPECT_TRUE(f.evicted.empty());
    } else {
      EXPECT_EQ(*second, 2);  // a new one was made
      EXPECT_EQ(f.evicted, std::vector<int>{1});
    }
  }
}

// Idle elements come back oldest first; expired ones on the way are evicted
// and the first young enough is returned.
TEST(GenericPool, TakesOldestFirstSkippingExpired) {
  Fixture f;
  auto p = f.Make();
  p->Put(100);
  f.clock->Advance(10s);
  p->Put(200);
  p->Put(300);
  // The other two are only 5001 ms idle, well within the limit.
  f.clock->Advance(5001ms);  // 100 is now 15001 ms idle
  Result<int> got = f.Get(*p);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 200);
  EXPECT_EQ(f.evicted, std::vector<int>{100});
  got = f.Get(*p);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 300);
  // Both elements came from the queue; the expired one did not lead to a factory call.
  EXPECT_EQ(f.made, 0);
}

TEST(GenericPool, FullQueueEvictsWhatIsPutBack) {
  Fixture f;
  auto p = f.Make();
  // Ten elements fill the queue, so the eleventh is evicted and the older ones stay.
  for (int i = 1; i <= 11; ++i) p->Put(i);
  EXPECT_EQ(p->Idle(), 10u);
  EXPECT_EQ(f.evicted, std::vector<int>{11});

  Fixture g;
  auto small = g.Make({WithSize<int>(2)});  // later options win
  for (int i = 1; i <= 3; ++i) small->Put(i);
  EXPECT_EQ(g.evicted, std::vector<int>{3});
}

TEST(GenericPool, ReleasingThePoolEvictsItsIdleElements) {
  Fixture f;
  auto p = f.Make();
  p->Put(1);
  p->Put(2);
  // Destroying the pool evicts from the front of the queue, hence the order 1, 2.
  p.reset();
  EXPECT_EQ(f.evicted, (std::vector<int>{1, 2}));
}

TEST(GenericPool, FactoryErrorIsReturned) {
  Fixture f;
  f.factory_err = Error::New("dial failed");
  auto p = f.Make();
  Result<int> got = f.Get(*p);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(f.factory_err));
}

TEST(GenericPool, NoAgeLimitKeepsElementsForever) {
  Fixture f;
  // Without WithAge the limit stays 0, which turns expiry off. A result of 7 would mean that the
  // idle element had been dropped.
  auto p = New<int>([](ContextPtr) -> Task<Result<int>> { co_return 7; }, {WithTimeSource<int>(f.clock)});
  p->Put(1);
  f.clock->Advance(24h);
  Result<int> got = f.Get(*p);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 1);
}

}  // namespace
}  // namespace core::pool
