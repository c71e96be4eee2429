/*
 * Checks the queue's order and its results when empty on one thread, then has four threads put,
 * trim and copy at once to exercise the lock.
 */
#include "core/common/queue/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace core::queue {
namespace {

TEST(QueueTest, FifoOrderAndEmptyValues) {
  auto q = New<std::string>(10);
  EXPECT_EQ(q->Pop(), "");
  EXPECT_EQ(q->Last(), "");
  EXPECT_TRUE(q->Copy().empty());
  q->Put();
  EXPECT_EQ(q->Len(), 0u);

  q->Put("a", "b");
  q->Put(std::string("c"));
  EXPECT_EQ(q->Copy(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(q->Last(), "c");
  EXPECT_EQ(q->Pop(), "a");
  EXPECT_EQ(q->Len(), 2u);
  EXPECT_EQ(q->Copy(), (std::vector<std::string>{"b", "c"}));
}

TEST(QueueTest, BoundedHistoryAcrossThreads) {
  // The delay history's pattern: put, then pop while longer than the limit.
  Queue<int> q;
  constexpr int kThreads = 4, kPuts = 5000, kLimit = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1; i <= kPuts; ++i) {
        q.Put(t * kPuts + i);
        // Len and Pop lock separately, so other threads can change the size in between. The final
        // check therefore allows one extra item per thread: 10 + 4 = 14.
        if (q.Len() > kLimit) q.Pop();
        (void)q.Copy();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(q.Len(), static_cast<size_t>(kLimit + kThreads));
  // Stored values start at 1 (t = 0, i = 1), so a default-made 0 would show up here.
  for (int v : q.Copy()) EXPECT_GT(v, 0);
}

}  // namespace
}  // namespace core::queue
