#include "core/common/context.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto grandchild = WithValue(child, &typeid(int), 42);
  std::atomic<int> fired{0};
  grandchild->OnDone([&] { fired++; });

  cancel_child();
  EXPECT_TRUE(child->Err().Is(ErrContextCanceled));
  EXPECT_TRUE(grandchild->Err().Is(ErrContextCanceled));
  EXPECT_FALSE(parent->Err());
  EXPECT_EQ(fired.load(), 1);
  cancel_child();  // a second cancel changes nothing
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(std::any_cast<int>(*grandchild->Value(&typeid(int))), 42);
  EXPECT_EQ(parent->Value(&typeid(int)), nullptr);
  // OnDone of an ended context runs at once.
  EXPECT_EQ(child->OnDone([&] { fired++; }), 0u);
  EXPECT_EQ(fired.load(), 2);
  cancel_parent();
}

TEST(ContextTest, DeadlineEndsWithTimeoutAndReachesChildren) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithTimeout(ctx, 10s);
  EXPECT_EQ(child->Deadline(), ctx->Deadline());  // the earlier deadline wins
  EXPECT_TRUE(BlockOn(child->Done()));
  EXPECT_TRUE(ctx->Err().Is(ErrContextDeadlineExceeded));
  EXPECT_TRUE(ctx->Err().Timeout());
  EXPECT_TRUE(child->Err().Is(ErrContextDeadlineExceeded));
  EXPECT_EQ(ctx->Err().Message(), "context deadline exceeded");
}

TEST(ContextTest, PastDeadlineEndsAtOnceAndCancelBeatsTimer) {
  auto [past, c1] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past->Err().Is(ErrContextDeadlineExceeded));
  // The timeout leaves room for a stalled thread between creation and cancel.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  cancel();
  std::this_thread::sleep_for(400ms);  // past the deadline: its timer must not change the error
  EXPECT_TRUE(ctx->Err().Is(ErrContextCanceled));
}

std::thread::id ThreadOf(const Executor& ex) {
  return BlockOn(ex, []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }());
}

// The deadline ends the context on the worker that created it, or on the
// executor given, never on another worker.
TEST(ContextTest, DeadlineFiresOnTheCallersWorker) {
  Runtime& rt = Runtime::Default();
  for (size_t i = 0; i < rt.WorkerCount(); ++i) {
    Executor worker = rt.Worker(i);
    auto [caller, fired_on] = BlockOn(worker, []() -> Task<std::pair<std::thread::id, std::thread::id>> {
      EXPECT_TRUE(CurrentWorker().has_value());
      auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
      std::thread::id fired;
      ctx->OnDone([&fired] { fired = std::this_thread::get_id(); });
      EXPECT_TRUE(co_await ctx->Done());
      co_return std::pair{std::this_thread::get_id(), fired};
    }());
    EXPECT_EQ(caller, fired_on) << "worker " << i;
  }

  EXPECT_FALSE(CurrentWorker().has_value());  // the test's main thread
  Executor given = rt.Worker(1);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms, given);
  std::promise<std::thread::id> fired;
  ctx->OnDone([&fired] { fired.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(fired.get_future().get(), ThreadOf(given));
}

TEST(ContextTest, RemovedCallbackDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  auto id = ctx->OnDone([&] { ran = true; });
  ctx->RemoveOnDone(id);
  cancel();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(Context::Background()->Err());
}

}  // namespace
}  // namespace core
