#include "core/tunnel/queue.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "core/testing/fake_clock.h"

namespace core::tunnel {
namespace {

// Runs a send on ctx; done is set when it ends, sent to its result.
void StartSend(asio::io_context& ctx, BoundedQueue<int>& q, int v, std::optional<bool>* sent, bool* done,
               asio::cancellation_signal* sig = nullptr) {
  auto body = [](BoundedQueue<int>* q, int v, std::optional<bool>* sent) -> Task<void> { *sent = co_await q->Send(v); }(
                                                                             &q, v, sent);
  auto finish = [done](std::exception_ptr) { *done = true; };
  if (sig) {
    asio::co_spawn(ctx, std::move(body), asio::bind_cancellation_slot(sig->slot(), finish));
  } else {
    asio::co_spawn(ctx, std::move(body), finish);
  }
}

void StartReceive(asio::io_context& ctx, BoundedQueue<int>& q, std::optional<int>* got, bool* done,
                  asio::cancellation_signal* sig = nullptr) {
  auto body = [](BoundedQueue<int>* q, std::optional<int>* got) -> Task<void> { *got = co_await q->Receive(); }(&q,
                                                                                                                got);
  auto finish = [done](std::exception_ptr) { *done = true; };
  if (sig) {
    asio::co_spawn(ctx, std::move(body), asio::bind_cancellation_slot(sig->slot(), finish));
  } else {
    asio::co_spawn(ctx, std::move(body), finish);
  }
}

TEST(BoundedQueue, OrderRoomAndRefusal) {
  asio::io_context ctx;
  BoundedQueue<int> q(2);
  int a = 1, b = 2, c = 3;
  EXPECT_TRUE(q.TrySend(a));
  EXPECT_TRUE(q.TrySend(b));
  EXPECT_FALSE(q.TrySend(c));  // full: refused, item kept
  EXPECT_EQ(c, 3);
  std::optional<bool> sent;
  bool send_done = false;
  StartSend(ctx, q, 4, &sent, &send_done);
  test::RunUntilIdle(ctx);
  EXPECT_FALSE(send_done);  // waits for room
  for (int want : {1, 2, 4}) {
    std::optional<int> got;
    bool done = false;
    StartReceive(ctx, q, &got, &done);
    test::RunUntilIdle(ctx);
    ASSERT_TRUE(done);
    EXPECT_EQ(got, want);
  }
  EXPECT_TRUE(send_done);
  EXPECT_EQ(sent, true);
  std::optional<int> got;
  bool done = false;
  asio::cancellation_signal sig;
  StartReceive(ctx, q, &got, &done, &sig);
  test::RunUntilIdle(ctx);
  EXPECT_FALSE(done);  // empty: waits
  sig.emit(asio::cancellation_type::terminal);
  test::RunUntilIdle(ctx);
  EXPECT_TRUE(done);
  EXPECT_EQ(got, std::nullopt);
}

// A sender woken for room but cancelled before it used it passes the room on
// to the next waiting sender.
TEST(BoundedQueue, CancelledWokenSenderPassesTheRoomOn) {
  asio::io_context ctx;
  BoundedQueue<int> q(1);
  int first = 1;
  ASSERT_TRUE(q.TrySend(first));
  std::optional<bool> sent1, sent2;
  bool done1 = false, done2 = false;
  asio::cancellation_signal sig1;
  StartSend(ctx, q, 2, &sent1, &done1, &sig1);
  StartSend(ctx, q, 3, &sent2, &done2);
  test::RunUntilIdle(ctx);
  ASSERT_FALSE(done1);
  ASSERT_FALSE(done2);

  // The cancellation reaches the first sender's executor as a posted
  // handler; the receive, queued before it, takes 1 and wakes that sender
  // first. The sender runs again already cancelled, without trying.
  std::optional<int> got;
  bool got_done = false;
  StartReceive(ctx, q, &got, &got_done);
  sig1.emit(asio::cancellation_type::terminal);
  test::RunUntilIdle(ctx);
  EXPECT_TRUE(got_done);
  EXPECT_EQ(got, 1);
  EXPECT_TRUE(done1);
  EXPECT_FALSE(sent1.has_value());  // ended by the cancellation
  EXPECT_TRUE(done2);
  EXPECT_EQ(sent2, true);
  EXPECT_EQ(q.Len(), 1u);
}

// Items that arrive while a woken receiver has not run yet wake no one else:
// that receiver takes the first and hands the rest on, one wake-up at a time,
// so a burst costs no thread wake-up per item and nothing is left behind.
TEST(BoundedQueue, BurstWakesOneReceiverAtATime) {
  asio::io_context ctx[3];
  BoundedQueue<int> q(8);
  std::optional<int> got[3];
  bool done[3] = {false, false, false};
  for (int i = 0; i < 3; ++i) {
    StartReceive(ctx[i], q, &got[i], &done[i]);
    test::RunUntilIdle(ctx[i]);
  }
  for (int v : {1, 2, 3}) EXPECT_TRUE(q.TrySend(v));
  EXPECT_EQ(ctx[1].poll(), 0u);  // not woken: the first receiver has not run
  EXPECT_EQ(ctx[2].poll(), 0u);
  for (int i = 0; i < 3; ++i) {
    test::RunUntilIdle(ctx[i]);
    ASSERT_TRUE(done[i]) << i;
    EXPECT_EQ(got[i], i + 1);
  }
  EXPECT_EQ(q.Len(), 0u);
}

}  // namespace
}  // namespace core::tunnel
