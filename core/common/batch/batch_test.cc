/*
 * Runs the batch with jobs that sleep, fail or wait on each other and checks what the waiter gets
 * back. Each test builds the batch in a coroutine under BlockOn, starts jobs with Go and returns
 * the outcome, so the final assertions run only after every job has ended.
 */
#include "core/common/batch/batch.h"
#include "core/common/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

namespace core::batch {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;


// Tracks how many jobs run at once across worker threads.
struct Gauge {
  std::atomic<int> now{0}, max{0}, finished{0};
  void Enter() {
    int n = ++now;
    int m = max.load();
    // A failed exchange reloads m, so the loop ends either when n is stored or when another thread
    // has already published a maximum at least as high.
    while (n > m && !max.compare_exchange_weak(m, n)) {
    }
  }
  void Leave() {
    --now;
    ++finished;
  }
};

TEST(BatchTest, ConcurrencyBound) {
  struct Case {
    std::string name;
    std::vector<Option> opts;
    int jobs;
    int want_max;
  };
  // Each WithConcurrencyNum replaces the whole token pool, so in the override case 3 wins over 1
  // and the 12 jobs run at most three at a time. With 0 the pool is null and all 6 jobs may
  // overlap.
  const std::vector<Case> cases = {
      {"bound 10 of 25", {WithConcurrencyNum(10)}, 25, 10},
      {"no bound", {}, 25, 25},
      {"later option overrides", {WithConcurrencyNum(1), WithConcurrencyNum(3)}, 12, 3},
      {"bound 1 serialises", {WithConcurrencyNum(1)}, 5, 1},
      {"bound 0 is no bound", {WithConcurrencyNum(0)}, 6, 6},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Gauge g;
    auto [res, err] = BlockOn([&]() -> Task<std::pair<Batch<int>::ResultMap, std::optional<Error>>> {
      auto [b, ctx] = New<int>(co_await asio::this_coro::executor, Context::Background(), tc.opts);
      (void)ctx;
      for (int i = 0; i < tc.jobs; ++i) {
        b->Go(std::to_string(i), [&g, i]() -> Task<core::Result<int>> {
          g.Enter();
          co_await Sleep(20ms);
          g.Leave();
          co_return i * 10;
        });
      }
      co_return co_await b->WaitAndGetResult();
    }());
    EXPECT_EQ(g.max.load(), tc.want_max);
    EXPECT_EQ(g.finished.load(), tc.jobs);
    EXPECT_FALSE(err.has_value());
    ASSERT_EQ(res.size(), static_cast<size_t>(tc.jobs));
    for (int i = 0; i < tc.jobs; ++i) {
      EXPECT_EQ(res[std::to_string(i)].Value, i * 10);
      EXPECT_TRUE(res[std::to_string(i)].Err.IsNil());
    }
  }
}

TEST(BatchTest, FirstFailureCancelsButWaitWaitsForAll) {
  Gauge g;
  std::atomic<int> saw_cancel{0};
  const core::Error boom = core::Error::New("boom");
  const core::Error later = core::Error::New("later");
  auto [res, err] = BlockOn([&]() -> Task<std::pair<Batch<bool>::ResultMap, std::optional<Error>>> {
    auto [b, ctx] = New<bool>(Runtime::Default().Worker(0), Context::Background(), {WithConcurrencyNum(10)});
    b->Go("fails", [&]() -> Task<core::Result<bool>> {
      co_await Sleep(5ms);
      co_return boom;
    });
    // Fails only once the first failure has cancelled the batch, however
    // late a loaded machine runs the jobs.
    b->Go("fails later", [&, ctx = ctx]() -> Task<core::Result<bool>> {
      // Record stores the first error before it cancels, so this job's error finds the slot taken
      // and err keeps the key "fails".
      co_await ctx->Done();
      co_return later;
    });
    for (int i = 0; i < 23; ++i) {
      b->Go("job" + std::to_string(i), [&, ctx = ctx]() -> Task<core::Result<bool>> {
        g.Enter();
        // Index 0 means Done ended the wait; the 3 s sleep keeps a lost cancellation from hanging
        // the test, and would then leave saw_cancel short of 23.
        auto r = co_await (ctx->Done() || Sleep(3s));
        co_await Sleep(10ms);  // still busy after the cancellation
        g.Leave();
        if (r.index() == 0) ++saw_cancel;
        co_return true;
      });
    }
    co_return co_await b->WaitAndGetResult();
  }());
  EXPECT_EQ(g.finished.load(), 23);  // Wait returned only after every job
  EXPECT_EQ(saw_cancel.load(), 23);
  // The two failing jobs hold tokens too but do not enter the gauge, so the peak may stay below
  // 10.
  EXPECT_LE(g.max.load(), 10);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Key, "fails");
  EXPECT_TRUE(err->Err == boom);
  EXPECT_EQ(res.size(), 25u);
  EXPECT_TRUE(res["fails later"].Err == later);  // every failure is in the map
}

TEST(BatchTest, SameKeyKeepsLastFinished) {
  auto res = BlockOn([]() -> Task<Batch<int>::ResultMap> {
    // Must stay unbounded: with a single token the first job could hold it while waiting for the
    // second, which would then never start.
    auto [b, ctx] = New<int>(co_await asio::this_coro::executor, Context::Background());
    // The first job ends after the second by construction, not by timers (a
    // loaded machine may start the second late).
    Event second_done;
    b->Go("k", [done = &second_done]() -> Task<core::Result<int>> {
      co_await done->Wait();
      co_return 1;
    });
    b->Go("k", [done = &second_done]() -> Task<core::Result<int>> {
      co_await Sleep(5ms);
      done->Set();
      co_return 2;
    });
    // Both jobs point at second_done in this frame, so they must end before it goes out of scope.
    co_await b->Wait();
    co_return b->Result();
  }());
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res["k"].Value, 1);
}

}  // namespace
}  // namespace core::batch
