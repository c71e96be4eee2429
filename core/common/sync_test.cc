#include "core/common/sync.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <future>
#include <string>
#include <vector>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;


TEST(EventTest, WakesWaitersOnEveryWorker) {
  Event ev;
  WaitGroup woken;
  auto& rt = Runtime::Default();
  constexpr int kWaiters = 64;
  std::atomic<int> count{0};
  woken.Add(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    SpawnFn(rt.Worker(i), [&]() -> Task<void> {
      EXPECT_TRUE(co_await ev.Wait());
      count.fetch_add(1);
      woken.Done();
    });
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count.load(), 0);
  ev.Set();
  BlockOn([&]() -> Task<void> { EXPECT_TRUE(co_await woken.Wait()); }());
  EXPECT_EQ(count.load(), kWaiters);
  // A wait after Set returns at once.
  EXPECT_TRUE(BlockOn(ev.Wait()));
}

TEST(EventTest, CancelledWaitReturnsFalseAndLeavesNoWaiter) {
  Event ev;
  auto result = BlockOn([&]() -> Task<int> {
    auto r = co_await (ev.Wait() || Sleep(10ms));
    co_return static_cast<int>(r.index());
  }());
  EXPECT_EQ(result, 1);  // the timer won
  ev.Set();              // must not touch the cancelled waiter
  EXPECT_TRUE(BlockOn(ev.Wait()));
}

TEST(AsyncMutexTest, ExclusiveAcrossThreadsWithAwaitInside) {
  AsyncMutex mu;
  WaitGroup wg;
  int inside = 0, max_inside = 0, total = 0;  // guarded by mu
  constexpr int kTasks = 32, kRounds = 20;
  wg.Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    SpawnFn(Runtime::Default().Worker(i), [&]() -> Task<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto guard = co_await mu.ScopedLock();
        EXPECT_TRUE(guard.Owns());
        ++inside;
        max_inside = std::max(max_inside, inside);
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, asio::use_awaitable);
        ++total;
        --inside;
      }
      wg.Done();
    });
  }
  BlockOn(wg.Wait());
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, kTasks * kRounds);
  EXPECT_TRUE(mu.TryLock());
  mu.Unlock();
}

TEST(AsyncMutexTest, CancelledLockIsNotHeld) {
  AsyncMutex mu;
  ASSERT_TRUE(mu.TryLock());
  auto idx = BlockOn([&]() -> Task<size_t> {
    auto r = co_await (mu.Lock() || Sleep(10ms));
    co_return r.index();
  }());
  EXPECT_EQ(idx, 1u);
  mu.Unlock();  // no waiter left, so the mutex becomes free
  EXPECT_TRUE(mu.TryLock());
  mu.Unlock();
}

TEST(WaitGroupTest, ZeroCountReturnsAtOnce) {
  WaitGroup wg;
  EXPECT_TRUE(BlockOn(wg.Wait()));
  EXPECT_THROW(wg.Done(), std::logic_error);
}

// A waiter may free the object as soon as its wait returns (a task waiting
// for a WaitGroup on its own frame): Set, Unlock and Done must not touch the
// object once they have woken the last waiter. Address sanitizer builds
// report the use after free that a late touch would be.
TEST(SyncLifetime, WokenWaiterMayFreeTheObject) {
  struct Case {
    const char* name;
    std::function<std::function<void()>(std::promise<void>*)> start;  // spawns the waiter, returns the waker
  } cases[] = {
      {"Event", [](std::promise<void>* done) -> std::function<void()> {
         auto* ev = new Event;
         SpawnFn(Runtime::Default().Worker(0), [ev, done]() -> Task<void> {
           co_await ev->Wait();
           delete ev;
           done->set_value();
         });
         return [ev] { ev->Set(); };
       }},
      {"WaitGroup", [](std::promise<void>* done) -> std::function<void()> {
         auto* wg = new WaitGroup;
         wg->Add(1);
         SpawnFn(Runtime::Default().Worker(0), [wg, done]() -> Task<void> {
           co_await wg->Wait();
           delete wg;
           done->set_value();
         });
         return [wg] { wg->Done(); };
       }},
      {"AsyncMutex", [](std::promise<void>* done) -> std::function<void()> {
         auto* mu = new AsyncMutex;
         EXPECT_TRUE(mu->TryLock());
         SpawnFn(Runtime::Default().Worker(0), [mu, done]() -> Task<void> {
           co_await mu->Lock();
           mu->Unlock();
           delete mu;
           done->set_value();
         });
         return [mu] { mu->Unlock(); };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 300; ++i) {
      std::promise<void> done;
      std::function<void()> wake = c.start(&done);
      // Half the time from another worker, half while the waiter may still
      // be on its way in.
      if (i % 2 == 0) std::this_thread::yield();
      BlockOn(Runtime::Default().Worker(1), [&wake]() -> Task<void> {
        wake();
        co_return;
      }());
      done.get_future().wait();
    }
  }
}

// Waiters queued, cancelled and handed the lock in turn, many times on one
// thread, so that the storage one wait gives back is taken by the next: a
// cancelled waiter in the middle of the queue leaves, and the others are
// still served first come, first served.
TEST(AsyncMutexTest, CancelledWaiterAmongOthersKeepsTheOrder) {
  AsyncMutex mu;
  std::vector<std::string> order = BlockOn([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> order;
    const Executor ex = co_await asio::this_coro::executor;
    for (int round = 0; round < 50; ++round) {
      EXPECT_TRUE(mu.TryLock());
      WaitGroup done;
      done.Add(3);
      auto waiter = [&](std::string name, bool cancelled) -> Task<void> {
        if (cancelled) {
          auto r = co_await (mu.Lock() || Sleep(1ms));
          if (r.index() == 0) mu.Unlock();
          order.push_back(r.index() == 0 ? name : "cancelled");
        } else {
          EXPECT_TRUE(co_await mu.Lock());
          order.push_back(name);
          mu.Unlock();
        }
        done.Done();
      };
      SpawnFn(ex, [&]() -> Task<void> { co_await waiter("a", false); });
      SpawnFn(ex, [&]() -> Task<void> { co_await waiter("b", true); });
      SpawnFn(ex, [&]() -> Task<void> { co_await waiter("c", false); });
      // "b" gives up while the lock is still held here.
      while (order.size() < static_cast<size_t>(3 * round + 1)) co_await Sleep(1ms);
      mu.Unlock();
      co_await done.Wait();
    }
    co_return order;
  }());
  ASSERT_EQ(order.size(), 150u);
  for (size_t i = 0; i < order.size(); i += 3) {
    EXPECT_EQ(order[i], "cancelled");
    EXPECT_EQ(order[i + 1], "a");
    EXPECT_EQ(order[i + 2], "c");
  }
}

}  // namespace
}  // namespace core
