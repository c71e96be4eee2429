/*
 * Drives Single with a function that returns its own run number, so a caller's value tells which
 * run it got. The coroutines run on workers of the default runtime while BlockOn holds the test
 * thread until they end. Between them the tests follow an outcome through joining, caching,
 * expiry, Reset and an exception.
 */
#include "core/common/singledo/singledo.h"
#include "core/common/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

namespace core::singledo {
namespace {

using namespace std::chrono_literals;


// A function for Do that counts its runs, takes `dur`, and returns the run
// number (or err when set).
struct Counted {
  std::atomic<int> runs{0};
  std::chrono::milliseconds dur{0};
  Error err;
  auto Fn() {
    // The lambda holds only a pointer to this object, so the Counted must outlive every run
    // started with it.
    return [this]() -> Task<core::Result<int>> {
      const int n = ++runs;
      if (dur.count() > 0) co_await Sleep(dur);
      if (err) co_return err;
      co_return n;
    };
  }
};

struct Outcome {
  // Neither the zero value nor a run number, so an outcome that was not filled in stands out.
  int val = -1;
  Error err;
  bool shared = false;
};

Task<Outcome> Call(Single<int>& s, Counted& f) {
  auto [v, err, shared] = co_await s.Do(f.Fn());
  co_return Outcome{v, err, shared};
}

TEST(SingleTest, ConcurrentCallersShareOneRun) {
  Single<int> s(10s);
  Counted f;
  f.dur = 50ms;
  constexpr int kCallers = 32;
  std::vector<Outcome> outs(kCallers);
  WaitGroup wg;
  wg.Add(kCallers);
  auto& rt = Runtime::Default();
  for (int i = 0; i < kCallers; ++i) {
    // Spreading the callers over the workers makes them enter Do from several threads. The index
    // is copied because the loop moves on before the coroutine reads it.
    SpawnFn(rt.Worker(i % rt.WorkerCount()), [&, i]() -> Task<void> {
      outs[i] = co_await Call(s, f);
      wg.Done();
    });
  }
  BlockOn([&]() -> Task<void> { co_await wg.Wait(); }());
  // A caller that arrives after the run has ended takes the stored outcome, which also counts as
  // shared, so these checks do not depend on timing.
  EXPECT_EQ(f.runs.load(), 1);
  int owners = 0;
  for (const auto& o : outs) {
    EXPECT_EQ(o.val, 1);
    EXPECT_TRUE(o.err.IsNil());
    owners += !o.shared;
  }
  EXPECT_EQ(owners, 1);
  // Within the wait the stored outcome is served without a run.
  Outcome later = BlockOn(Call(s, f));
  EXPECT_EQ(later.val, 1);
  EXPECT_TRUE(later.shared);
  EXPECT_EQ(f.runs.load(), 1);
}

TEST(SingleTest, FailureIsSharedAndCached) {
  Single<int> s(10s);
  Counted f;
  f.err = Error::New("boom");
  // The first call runs the function; the next two fall within the 10 s wait and get the stored
  // error.
  for (bool want_shared : {false, true, true}) {
    Outcome o = BlockOn(Call(s, f));
    EXPECT_TRUE(o.err == f.err);
    EXPECT_EQ(o.val, 0);  // the zero value goes with an error
    EXPECT_EQ(o.shared, want_shared);
  }
  EXPECT_EQ(f.runs.load(), 1);
}

TEST(SingleTest, RunLongerThanWaitLeavesNothingFresh) {
  Single<int> s(50ms);
  Counted f;
  // The run starts at 0 and ends at about 150 ms, but its outcome is fresh only until 50 ms. The
  // call at 70 ms finds the run in progress and joins it; the call after the end finds a stale
  // outcome and starts run 2.
  f.dur = 150ms;
  auto both = BlockOn([&]() -> Task<std::pair<Outcome, Outcome>> {
    auto ex = co_await asio::this_coro::executor;
    Outcome first, during;
    WaitGroup wg;
    wg.Add(1);
    // Both coroutines use the same single-threaded worker, so the locals they share need no lock.
    SpawnFn(ex, [&]() -> Task<void> {
      first = co_await Call(s, f);
      wg.Done();
    });
    co_await Sleep(70ms);  // past the wait, still during the run
    during = co_await Call(s, f);
    co_await wg.Wait();
    co_return std::make_pair(first, during);
  }());
  EXPECT_FALSE(both.first.shared);
  EXPECT_TRUE(both.second.shared);
  EXPECT_EQ(both.second.val, 1);
  // Right after the run ended its outcome is already stale.
  Outcome after = BlockOn(Call(s, f));
  EXPECT_FALSE(after.shared);
  EXPECT_EQ(after.val, 2);
}

TEST(SingleTest, ResetForcesNewRun) {
  Single<int> s(10s);
  Counted f;
  EXPECT_EQ(BlockOn(Call(s, f)).val, 1);
  s.Reset();
  Outcome o = BlockOn(Call(s, f));
  EXPECT_EQ(o.val, 2);
  EXPECT_FALSE(o.shared);
  // Reset dropped only the outcome of run 1. Run 2 stored a new one, which this call gets without
  // a third run.
  EXPECT_EQ(BlockOn(Call(s, f)).val, 2);
}

TEST(SingleTest, ThrowingRunReleasesWaitersAndIsNotCached) {
  Single<int> s(10s);
  Counted good;
  auto [waiter, thrown] = BlockOn([&]() -> Task<std::pair<Outcome, bool>> {
    auto ex = co_await asio::this_coro::executor;
    bool thrown = false;
    WaitGroup wg;
    wg.Add(1);
    SpawnFn(ex, [&]() -> Task<void> {
      // Caught inside the task so that wg.Done() is still reached; otherwise the wait below would
      // not end.
      try {
        co_await s.Do([]() -> Task<core::Result<int>> {
          co_await Sleep(50ms);
          // The exception leaves Do before Finisher::Done is called, so the finisher's destructor
          // gives the waiter ErrRunAborted and stores nothing.
          throw std::runtime_error("bug");
        });
      } catch (const std::runtime_error&) {
        thrown = true;
      }
      wg.Done();
    });
    // Lets the spawned run start first; at 10 ms it still has about 40 ms to go, so the next call
    // joins it.
    co_await Sleep(10ms);
    Outcome w = co_await Call(s, good);  // joins the failing run
    co_await wg.Wait();
    co_return std::make_pair(w, thrown);
  }());
  EXPECT_TRUE(thrown);
  EXPECT_TRUE(waiter.shared);
  EXPECT_TRUE(waiter.err == ErrRunAborted);
  // The joined caller's own function is not called, not even after the run it waited for failed.
  EXPECT_EQ(good.runs.load(), 0);
  // Nothing was cached and no run is left hanging: the next call runs.
  Outcome next = BlockOn(Call(s, good));
  EXPECT_FALSE(next.shared);
  EXPECT_EQ(next.val, 1);
}

}  // namespace
}  // namespace core::singledo
