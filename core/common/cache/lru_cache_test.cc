#include "core/common/cache/lru_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/fake_clock.h"

namespace core::cache {
namespace {

using namespace std::chrono_literals;
using Cache = LruCache<std::string, int>;

// A settable wall clock for one test, at second 1000.
test::FakeClockPtr NewClock() { return std::make_shared<test::FakeClock>(TimePoint(1000s)); }

// Records the keys that the eviction callback saw, in order.
struct Evicted {
  std::vector<std::string> keys;
  EvictOption<std::string, int> Opt() {
    return WithEvict<std::string, int>([this](const std::string& k, const int&) { keys.push_back(k); });
  }
};

TEST(LruCacheTest, SizeBoundEvictsLeastRecentlyUsed) {
  Evicted ev;
  Cache c(WithSize(2), ev.Opt());
  c.Set("a", 1);
  c.Set("b", 2);
  EXPECT_EQ(c.Get("a"), 1);  // a becomes most recently used
  c.Set("c", 3);
  EXPECT_EQ(ev.keys, std::vector<std::string>{"b"});
  EXPECT_EQ(c.Get("b"), std::nullopt);

  // Overwriting in a full cache evicts nothing and makes the key most recent.
  c.Set("a", 10);
  EXPECT_EQ(ev.keys.size(), 1u);
  c.Set("d", 4);
  EXPECT_EQ(ev.keys, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(c.Get("a"), 10);
}

TEST(LruCacheTest, LaterOptionOverridesEarlier) {
  Cache c(WithSize(1), WithSize(3));
  for (const char* k : {"a", "b", "c"}) c.Set(k, 0);
  for (const char* k : {"a", "b", "c"}) EXPECT_TRUE(c.Exist(k)) << k;
}

TEST(LruCacheTest, AgeExpiry) {
  // Stored at second 1000.7 with age 10: expires at 1010.
  struct Case {
    std::chrono::milliseconds read_at;  // after the epoch
    bool hit;
  };
  for (const Case& tc : std::vector<Case>{{1000'700ms, true}, {1009'999ms, true}, {1010'000ms, false}, {5000'000ms, false}}) {
    SCOPED_TRACE(tc.read_at.count());
    auto clock = NewClock();
    Evicted ev;
    Cache c(WithAge(10), WithClock(clock), ev.Opt());
    clock->SetWall(TimePoint(1000'700ms));
    c.Set("k", 1);
    clock->SetWall(TimePoint(tc.read_at));
    EXPECT_EQ(c.Get("k").has_value(), tc.hit);
    // A missing lookup also removed the entry.
    EXPECT_EQ(c.Exist("k"), tc.hit);
    EXPECT_EQ(ev.keys.size(), tc.hit ? 0u : 1u);
  }
}

TEST(LruCacheTest, UpdateAgeOnGetKeepsReadEntriesAlive) {
  for (bool refresh : {false, true}) {
    SCOPED_TRACE(refresh);
    auto clock = NewClock();
    Cache c = refresh ? Cache(WithAge(10), WithUpdateAgeOnGet(), WithClock(clock)) : Cache(WithAge(10), WithClock(clock));
    c.Set("k", 1);
    bool alive = true;
    for (int i = 0; i < 5 && alive; ++i) {
      clock->Advance(9s);
      alive = c.Get("k").has_value();
    }
    EXPECT_EQ(alive, refresh);
  }
}

TEST(LruCacheTest, StaleReturnKeepsExpiredEntries) {
  auto clock = NewClock();
  Cache c(WithAge(5), WithStale(true), WithClock(clock));
  c.Set("old", 1);
  clock->Advance(1000s);
  c.Set("new", 2);  // no sweep in stale mode
  EXPECT_TRUE(c.Exist("old"));
  auto got = c.GetWithExpire("old");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, 1);
  EXPECT_EQ(got->second, TimePoint(1005s));  // reported although long past
  EXPECT_LT(got->second, clock->Now());
}

TEST(LruCacheTest, StoredExpiry) {
  // The expiry that GetWithExpire reports for different ways of storing.
  struct Case {
    std::string name;
    int64_t age;
    bool explicit_expiry;
    TimePoint given;
    TimePoint want;
  };
  const std::vector<Case> cases = {
      {"Set without age stores the epoch", 0, false, {}, TimePoint{}},
      {"Set with age stores now plus age", 30, false, {}, TimePoint(1030s)},
      {"SetWithExpire drops the fraction", 0, true, TimePoint(100'900ms), TimePoint(100s)},
      {"SetWithExpire in the future", 30, true, TimePoint(5000s), TimePoint(5000s)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto clock = NewClock();
    Cache c(WithAge(tc.age), WithClock(clock));
    if (tc.explicit_expiry) {
      c.SetWithExpire("k", 7, tc.given);
    } else {
      c.Set("k", 7);
    }
    auto got = c.GetWithExpire("k");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->second, tc.want);
  }
}

TEST(LruCacheTest, SweepStopsAtFirstLiveEntry) {
  auto clock = NewClock();
  Evicted ev;
  Cache c(WithAge(10), WithClock(clock), ev.Opt());
  c.Set("live", 1);
  c.SetWithExpire("past", 2, clock->Now() - 1s);  // stored behind a live entry
  EXPECT_TRUE(c.Exist("past"));              // not swept: a live entry is in front
  EXPECT_EQ(c.Get("past"), std::nullopt);    // the lookup drops it
  EXPECT_FALSE(c.Exist("past"));

  // Once the front expires, the next store sweeps every expired front entry.
  c.SetWithExpire("past2", 3, clock->Now() - 1s);
  clock->Advance(10s);
  c.Set("fresh", 4);
  EXPECT_FALSE(c.Exist("live"));
  EXPECT_FALSE(c.Exist("past2"));
  EXPECT_TRUE(c.Exist("fresh"));
  EXPECT_EQ(ev.keys, (std::vector<std::string>{"past", "live", "past2"}));
}

TEST(LruCacheTest, GetOrStore) {
  auto clock = NewClock();
  Cache c(WithAge(10), WithClock(clock));
  int calls = 0;
  auto make = [&] { return ++calls * 100; };
  EXPECT_EQ(c.GetOrStore("k", make), std::make_pair(100, false));
  EXPECT_EQ(c.GetOrStore("k", make), std::make_pair(100, true));
  EXPECT_EQ(calls, 1);
  clock->Advance(10s);  // expired: the old entry goes, the constructor runs again
  EXPECT_EQ(c.GetOrStore("k", make), std::make_pair(200, false));
  EXPECT_EQ(c.Get("k"), 200);
}

TEST(LruCacheTest, DeleteAndExist) {
  Evicted ev;
  Cache c(ev.Opt());
  c.Set("a", 1);
  c.Delete("absent");
  EXPECT_TRUE(ev.keys.empty());
  EXPECT_TRUE(c.Exist("a"));
  c.Delete("a");
  EXPECT_FALSE(c.Exist("a"));
  EXPECT_EQ(ev.keys, std::vector<std::string>{"a"});
}

TEST(LruCacheTest, ClearForgetsOldEntriesForGood) {
  Evicted ev;
  Cache c(WithSize(2), ev.Opt());
  c.Set("a", 1);
  c.Set("b", 2);
  EXPECT_TRUE(c.Clear().IsNil());
  EXPECT_TRUE(ev.keys.empty());  // Clear does not evict
  c.Set("a", 3);
  EXPECT_EQ(c.Get("a"), 3);
  EXPECT_FALSE(c.Exist("b"));
  c.Set("c", 4);  // the old a and b take no room
  EXPECT_TRUE(ev.keys.empty());

  Cache target;
  c.CloneTo(target);
  EXPECT_TRUE(target.Exist("a"));
  EXPECT_TRUE(target.Exist("c"));
  EXPECT_FALSE(target.Exist("b"));
}

TEST(LruCacheTest, CloneToCopiesEntriesInRecencyOrder) {
  auto clock = NewClock();
  Cache src(WithAge(100), WithUpdateAgeOnGet(), WithClock(clock));
  for (const char* k : {"a", "b", "c", "d", "e"}) src.Set(k, 1);
  src.Get("a");  // order: b c d e a

  Evicted ev;
  Cache dst(WithSize(2), ev.Opt());
  dst.Set("gone", 0);
  src.CloneTo(dst);
  EXPECT_FALSE(dst.Exist("gone"));
  for (const char* k : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(dst.Exist(k)) << k;
  EXPECT_TRUE(ev.keys.empty());

  // Each new key in the smaller target evicts exactly one, oldest first.
  dst.Set("f", 1);
  dst.Set("g", 1);
  EXPECT_EQ(ev.keys, (std::vector<std::string>{"b", "c"}));

  // The caches are independent: a change in one does not show in the other.
  src.Set("a", 42);
  EXPECT_EQ(dst.Get("a"), 1);
  dst.Set("d", 7);
  EXPECT_EQ(src.Get("d"), 1);
  clock->Advance(50s);
  src.Get("e");  // refreshes only the source's entry
  auto src_e = src.GetWithExpire("e");
  auto dst_e = dst.GetWithExpire("e");
  ASSERT_TRUE(src_e && dst_e);
  EXPECT_EQ(src_e->second, TimePoint(1150s));
  EXPECT_EQ(dst_e->second, TimePoint(1100s));

  src.CloneTo(src);  // onto itself: no change, no deadlock
  EXPECT_EQ(src.Get("a"), 42);
}

TEST(LruCacheTest, ConcurrentUseKeepsIndexAndBoundConsistent) {
  constexpr int kThreads = 8, kOps = 20000, kKeys = 64, kSize = 16;
  std::atomic<int> evicted{0};
  LruCache<int, int> c(WithSize(kSize), WithEvict<int, int>([&](const int&, const int&) { evicted++; }));
  std::atomic<int> inserted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        int k = (i * 7 + t * 13) % kKeys;
        switch (i % 4) {
          case 0:
            if (!c.GetOrStore(k, [] { return 1; }).second) inserted++;
            break;
          case 1:
            c.Get(k);
            break;
          case 2:
            c.Delete(k);
            break;
          default:
            c.Exist(k);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  int present = 0;
  for (int k = 0; k < kKeys; ++k) present += c.Exist(k);
  EXPECT_LE(present, kSize);
  EXPECT_EQ(inserted.load() - evicted.load(), present);
}

}  // namespace
}  // namespace core::cache
