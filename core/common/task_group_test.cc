#include "core/common/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/sync.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using boost::system::error_code;

// Joins g, bounded: false when the children did not end within 10 s.
bool JoinWithin(TaskGroup& g) {
  return BlockOn([&]() -> Task<bool> {
    auto r = co_await (g.Join() || Sleep(10s));
    co_return r.index() == 0 && std::get<0>(r);
  }());
}

// Waits (bounded) until n children have reached the point where they block.
void WaitStarted(const std::atomic<int>& started, int n) {
  for (int i = 0; i < 1000 && started.load() < n; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(started.load(), n);
}

TEST(TaskGroupTest, CancelEndsChildrenBlockedOnSocketTimerAndEvent) {
  Event never;  // nobody sets it
  std::atomic<int> started{0};
  struct Case {
    std::string name;
    // Blocks until cancelled; returns what the blocked operation reported.
    std::function<Task<std::string>()> block;
  };
  const std::vector<Case> cases = {
      {"socket read",
       [&]() -> Task<std::string> {
         auto ex = co_await asio::this_coro::executor;
         asio::local::stream_protocol::socket a(ex), b(ex);
         asio::local::connect_pair(a, b);
         uint8_t buf[16];
         started++;
         auto [ec, n] = co_await a.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
         co_return ec.message();
       }},
      {"timer",
       [&]() -> Task<std::string> {
         asio::steady_timer t(co_await asio::this_coro::executor, 1h);
         started++;
         auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
         co_return ec.message();
       }},
      {"event",
       [&]() -> Task<std::string> {
         started++;
         bool set = co_await never.Wait();
         co_return set ? "set" : "wait cancelled";
       }},
  };
  const std::string aborted = error_code(asio::error::operation_aborted).message();
  const std::vector<std::string> want = {aborted, aborted, "wait cancelled"};

  std::vector<std::string> got(cases.size());
  std::atomic<int> after_cancel{0};  // children that awaited again once cancelled
  TaskGroup g;
  for (size_t i = 0; i < cases.size(); ++i) {
    g.SpawnFn(Runtime::Default().Worker(i), [&, i]() -> Task<void> {
      got[i] = co_await cases[i].block();
      // A cancelled child's next await throws: the group ends it quietly.
      co_await Sleep(1h);
      after_cancel++;
    });
  }
  WaitStarted(started, static_cast<int>(cases.size()));
  EXPECT_EQ(g.Size(), cases.size());
  g.Cancel();
  ASSERT_TRUE(JoinWithin(g));
  EXPECT_EQ(g.Size(), 0u);
  EXPECT_EQ(after_cancel.load(), 0);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], want[i]) << cases[i].name;
}

std::atomic<int> g_reported{0};
void CountReport(const std::string&) { g_reported++; }

TEST(TaskGroupTest, EscapingExceptionsAreReportedButCancellationIsNot) {
  struct Case {
    std::string name;
    bool cancel;  // Cancel the group once the child blocks
    std::function<Task<void>()> body;
    int want_reported;
  };
  const std::vector<Case> cases = {
      {"returns", false, []() -> Task<void> { co_return; }, 0},
      {"throws", false, []() -> Task<void> {
         co_await Sleep(1ms);
         throw std::runtime_error("boom");
       }, 1},
      // operation_aborted thrown by the child itself, not by a cancellation
      {"throws abort uncancelled", false, []() -> Task<void> {
         co_await Sleep(1ms);
         throw boost::system::system_error(asio::error::operation_aborted);
       }, 1},
      {"cancelled", true, []() -> Task<void> {
         co_await Sleep(1h);
         co_await Sleep(1h);  // throws: cancelled
       }, 0},
  };
  SetUnhandledReporter(&CountReport);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    g_reported = 0;
    TaskGroup g;
    g.SpawnFn(Runtime::Default().NextExecutor(), tc.body);
    if (tc.cancel) {
      std::this_thread::sleep_for(10ms);
      g.Cancel();
    }
    ASSERT_TRUE(JoinWithin(g));
    EXPECT_EQ(g_reported.load(), tc.want_reported);
  }
  SetUnhandledReporter(nullptr);
}

TEST(TaskGroupTest, JoinWaitsForRunningChildrenAndLateSpawnsStartCancelled) {
  TaskGroup g;
  EXPECT_TRUE(JoinWithin(g));  // nothing to wait for
  std::atomic<int> finished{0};
  for (int i = 0; i < 8; ++i) {
    g.SpawnFn(Runtime::Default().Worker(i), [&]() -> Task<void> {
      co_await Sleep(20ms);
      finished++;
    });
  }
  ASSERT_TRUE(JoinWithin(g));
  EXPECT_EQ(finished.load(), 8);  // not cancelled: every child ran to its end

  g.Cancel();
  std::atomic<bool> woke_early{false};
  g.SpawnFn(Runtime::Default().NextExecutor(), [&]() -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    woke_early = ec == asio::error::operation_aborted;
  });
  ASSERT_TRUE(JoinWithin(g));
  EXPECT_TRUE(woke_early.load());
}

// An owner whose children use it until their last moment: after Close (cancel
// and join) it can be destroyed at once (checked under the address sanitizer).
class Owner {
 public:
  void Start(int n) {
    for (int i = 0; i < n; ++i) {
      tasks_.SpawnFn(Runtime::Default().Worker(i), [this]() -> Task<void> {
        struct Leave {
          Owner* o;
          ~Leave() { o->active_--; }  // touches the owner as the frame goes
        } leave{this};
        active_++;
        auto buf = std::make_unique<std::vector<uint8_t>>(4096);  // freed by the frame
        co_await Sleep(1h);
      });
    }
  }
  Task<void> Close() {
    tasks_.Cancel();
    co_await tasks_.Join();
  }
  int Active() const { return active_.load(); }

 private:
  std::atomic<int> active_{0};
  TaskGroup tasks_;
};

TEST(TaskGroupTest, OwnerDestroyedRightAfterJoin) {
  for (int round = 0; round < 20; ++round) {
    auto owner = std::make_unique<Owner>();
    owner->Start(6);
    std::this_thread::sleep_for(2ms);
    BlockOn(owner->Close());
    EXPECT_EQ(owner->Active(), 0);
    owner.reset();
  }
}

// A child cancelled while its blocking work runs (process exit during a
// download) waits for that work, gets its result, and ends at its next
// await; the pool's thread never sees the cancellation (it used to end the
// process there).
TEST(TaskGroupTest, CancelledWhileBlockingWorkRuns) {
  for (const bool with_value : {true, false}) {
    SCOPED_TRACE(with_value ? "int" : "void");
    std::atomic<bool> in_fn{false}, release{false}, resumed{false}, after_cancel{false};
    std::atomic<int> got{0};
    auto work = [&] {
      in_fn = true;
      for (int i = 0; i < 10000 && !release.load(); ++i) std::this_thread::sleep_for(1ms);
    };
    TaskGroup g;
    g.SpawnFn(Runtime::Default().NextExecutor(), [&]() -> Task<void> {
      // Tasks made first: no temporary with a destructor inside co_await.
      if (with_value) {
        Task<int> blocking = RunBlocking([&] {
          work();
          return 7;
        });
        got = co_await std::move(blocking);
      } else {
        Task<void> blocking = RunBlocking(work);
        co_await std::move(blocking);
      }
      resumed = true;
      co_await Sleep(1h);  // throws: cancelled
      after_cancel = true;
    });
    for (int i = 0; i < 2000 && !in_fn.load(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(in_fn.load());
    g.Cancel();
    std::this_thread::sleep_for(50ms);  // the cancellation has gone wherever it goes
    EXPECT_FALSE(resumed.load());       // the work still runs
    release = true;
    ASSERT_TRUE(JoinWithin(g));
    EXPECT_TRUE(resumed.load());
    EXPECT_EQ(got.load(), with_value ? 7 : 0);
    EXPECT_FALSE(after_cancel.load());
  }
}

// Destroying a group whose children still run is the owner going away under
// them: the process dies naming the group and how many still run (a child
// group's tasks count for its parent too).
TEST(TaskGroupDeathTest, DestroyedWithRunningChildrenAborts) {
  if (!LifetimeChecksAbort()) GTEST_SKIP() << "a release build logs and leaks instead";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto block = []() -> Task<void> { co_await Sleep(1h); };
  struct Case {
    std::string name;
    std::function<void()> run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"own children",
       [&] {
         TaskGroup g("leaky");
         g.SpawnFn(Runtime::Default().Worker(0), block);
         g.SpawnFn(Runtime::Default().Worker(1), block);
       },
       "task group \"leaky\" destroyed with 2 task\\(s\\) still running"},
      {"a child group's task",
       [&] {
         TaskGroup parent("parent");
         auto* child = new TaskGroup("child", parent);  // outlives the parent on purpose
         child->SpawnFn(Runtime::Default().Worker(1), block);
       },
       "task group \"parent\" destroyed with 1 task\\(s\\) still running"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_DEATH(tc.run(), tc.message);
  }
}

TEST(TaskGroupTest, DestroyedAfterItsChildrenEndedIsQuiet) {
  TaskGroup g("quiet");
  std::atomic<int> ran{0};
  g.SpawnFn(Runtime::Default().NextExecutor(), [&]() -> Task<void> {
    ran++;
    co_return;
  });
  ASSERT_TRUE(JoinWithin(g));
  EXPECT_EQ(ran.load(), 1);
}  // no abort: nothing runs

// An owner held only by its own task (the shape of every "task of its own"
// that keeps its object alive) goes, with its group, as that task ends: the
// task's body has returned by then, so the group has nothing running.
class SelfHeld : public std::enable_shared_from_this<SelfHeld> {
 public:
  explicit SelfHeld(std::atomic<bool>* gone) : gone_(gone) {}
  ~SelfHeld() { *gone_ = true; }
  void Start(Event* release) {
    tasks_.SpawnFn(Runtime::Default().Worker(1), [self = shared_from_this(), release]() -> Task<void> {
      co_await release->Wait();
    });
  }

 private:
  std::atomic<bool>* gone_;
  TaskGroup tasks_{"self held"};
};

TEST(TaskGroupTest, OwnerHeldByItsLastTaskGoesWithIt) {
  std::atomic<bool> gone{false};
  Event release;
  std::make_shared<SelfHeld>(&gone)->Start(&release);
  EXPECT_FALSE(gone.load());
  release.Set();
  for (int i = 0; i < 1000 && !gone.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(gone.load());
}

// A parent's Cancel reaches every group below it, each task on its own
// executor, and a group made under a cancelled parent starts cancelled.
TEST(TaskGroupTest, ParentCancelReachesGrandchildOnItsOwnExecutor) {
  TaskGroup parent("parent");
  TaskGroup child("child", parent);
  TaskGroup grandchild("grandchild", child);
  Event never;
  std::atomic<int> started{0};
  std::atomic<bool> on_own_worker{false};
  std::string got;
  const Executor own = Runtime::Default().Worker(1);
  grandchild.SpawnFn(own, [&]() -> Task<void> {
    started++;
    bool set = co_await never.Wait();
    got = set ? "set" : "wait cancelled";
    auto here = CurrentWorker();
    on_own_worker = here && *here == own;
    co_await Sleep(1h);  // throws: cancelled
    got = "ran on";
  });
  WaitStarted(started, 1);
  EXPECT_FALSE(grandchild.Cancelled());
  parent.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(grandchild.Cancelled());
  ASSERT_TRUE(JoinWithin(parent));
  EXPECT_EQ(got, "wait cancelled");
  EXPECT_TRUE(on_own_worker.load());
  EXPECT_EQ(grandchild.Size(), 0u);

  TaskGroup late("late", child);
  EXPECT_TRUE(late.Cancelled());
  std::atomic<bool> woke_early{false};
  late.SpawnFn(Runtime::Default().Worker(0), [&]() -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    woke_early = ec == asio::error::operation_aborted;
  });
  ASSERT_TRUE(JoinWithin(parent));
  EXPECT_TRUE(woke_early.load());
}

// The parent's Join returns only once the tasks of the groups below it have
// ended, not only its own.
TEST(TaskGroupTest, ParentJoinWaitsForChildGroups) {
  for (const int depth : {1, 2}) {
    SCOPED_TRACE(depth);
    TaskGroup parent("parent");
    TaskGroup child("child", parent);
    TaskGroup grandchild("grandchild", child);
    TaskGroup& below = depth == 1 ? child : grandchild;
    Event release;
    std::atomic<bool> finished{false};
    below.SpawnFn(Runtime::Default().Worker(1), [&]() -> Task<void> {
      co_await release.Wait();
      finished = true;
    });
    const bool joined_early = BlockOn([&]() -> Task<bool> {
      auto r = co_await (parent.Join() || Sleep(50ms));
      co_return r.index() == 0;
    }());
    EXPECT_FALSE(joined_early);
    release.Set();
    ASSERT_TRUE(JoinWithin(parent));
    EXPECT_TRUE(finished.load());
  }
}

// An owner closing while its own wait is cancelled (process exit) still
// waits for its children, which it cancels: after it, nothing runs.
TEST(TaskGroupTest, JoinOrCancelWaitsOnWhenItsWaitIsCancelled) {
  TaskGroup inner("inner");
  std::atomic<int> started{0};
  std::atomic<bool> inner_done{false}, after_join{false};
  inner.SpawnFn(Runtime::Default().Worker(0), [&]() -> Task<void> {
    started++;
    struct Mark {
      std::atomic<bool>& done;
      ~Mark() { done = true; }
    } mark{inner_done};
    co_await Sleep(1h);
  });
  TaskGroup outer("outer");
  outer.SpawnFn(Runtime::Default().Worker(1), [&]() -> Task<void> {
    started++;
    co_await inner.JoinOrCancel();
    after_join = inner_done.load();
  });
  WaitStarted(started, 2);
  outer.Cancel();
  ASSERT_TRUE(JoinWithin(outer));
  EXPECT_TRUE(after_join.load());
  EXPECT_EQ(inner.Size(), 0u);
}

TEST(TaskGroupTest, SpawnRunsInTheProcessGroup) {
  Event release;
  const size_t before = ProcessTasks().Size();
  SpawnFn(Runtime::Default().NextExecutor(), [&]() -> Task<void> { co_await release.Wait(); });
  EXPECT_EQ(ProcessTasks().Size(), before + 1);
  release.Set();
  for (int i = 0; i < 1000 && ProcessTasks().Size() != before; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ProcessTasks().Size(), before);
}

}  // namespace
}  // namespace core
