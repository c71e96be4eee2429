/*
 * Checks the fake clock from the test's thread while the sleeping coroutines run on runtime
 * workers, with one check of the real time source at the end. Because the two sides run
 * concurrently, a test waits for a sleep to be registered before it advances the clock, and then
 * polls with WaitUntil for the coroutine to finish.
 */
#include "core/testing/fake_clock.h"

#include <mutex>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "core/testing/wait.h"

namespace core::test {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Sleeps started on the fake clock, recording the order in which they end.
struct Sleeps {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::mutex mu;
  std::vector<int> done;

  void Start(int id, TimeSource::Duration d) {
    // Sleeps are spread over the workers by id, so completions may come from different threads and
    // done needs mu. The coroutine captures this, so the struct has to outlive the sleeps it
    // started.
    SpawnFn(Runtime::Default().Worker(id % Runtime::Default().WorkerCount()), [this, id, d]() -> Task<void> {
      co_await clock->Sleep(d);
      std::lock_guard lk(mu);
      done.push_back(id);
    });
  }
  std::vector<int> Done() {
    std::lock_guard lk(mu);
    return done;
  }
  size_t DoneCount() { return Done().size(); }
};

TEST(FakeClock, AdvanceFiresDueSleepsOnly) {
  Sleeps s;
  const auto wall0 = s.clock->Now();
  const auto mono0 = s.clock->Monotonic();
  s.Start(1, 30s);
  s.Start(2, 10s);
  s.Start(3, 20s);
  ASSERT_TRUE(s.clock->BlockUntilSleepers(3));

  // No step makes more than one sleep due. Two fired by the same Advance could resume on different
  // workers and record their ids in either order.
  struct Step {
    TimeSource::Duration advance;
    std::vector<int> want_done;  // in completion order
  } steps[] = {
      {9s, {}},             // nothing due yet
      {1s, {2}},            // exactly at the deadline
      {15s, {2, 3}},        // past one deadline, short of the next
      {0s, {2, 3}},         // no time passes: nothing more fires
      {5s, {2, 3, 1}},
  };
  TimeSource::Duration total{};
  for (const auto& st : steps) {
    total += st.advance;
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(total).count());
    s.clock->Advance(st.advance);
    // Exact without waiting, since Advance removes due entries before it returns: at 25s two of
    // the three have fired and one is left. The ids in done arrive later, hence the wait below.
    EXPECT_EQ(s.clock->Sleepers(), 3 - st.want_done.size());
    ASSERT_TRUE(WaitUntil([&] { return s.DoneCount() >= st.want_done.size(); }));
    EXPECT_EQ(s.Done(), st.want_done);
    EXPECT_EQ(s.clock->Now() - wall0, total);
    EXPECT_EQ(s.clock->Monotonic() - mono0, total);
  }
}

// The deadline is 1h + 5s on the clock's own scale, so 4s more leaves the sleep pending and the
// next 1s reaches it exactly.
TEST(FakeClock, SleepStartedAfterAdvanceCountsFromTheNewTime) {
  Sleeps s;
  s.clock->Advance(1h);
  s.Start(1, 5s);
  ASSERT_TRUE(s.clock->BlockUntilSleepers(1));
  s.clock->Advance(4s);
  EXPECT_EQ(s.clock->Sleepers(), 1u);
  s.clock->Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return s.DoneCount() == 1; }));
}

TEST(FakeClock, CancelledSleepIsForgotten) {
  auto clock = std::make_shared<FakeClock>();
  Event stop;
  std::atomic<int> which{-1};
  SpawnFn(Runtime::Default().Worker(0), [&]() -> Task<void> {
    // The operator cancels whichever side loses, and index() tells the winner: 0 for stop.Wait(),
    // 1 for the sleep. The initial -1 means undecided.
    auto r = co_await (stop.Wait() || clock->Sleep(10s));
    which = static_cast<int>(r.index());
  });
  ASSERT_TRUE(clock->BlockUntilSleepers(1));
  stop.Set();
  ASSERT_TRUE(WaitUntil([&] { return which.load() >= 0 && clock->Sleepers() == 0; }));
  EXPECT_EQ(which.load(), 0);
  clock->Advance(1min);  // the cancelled sleep has nothing left to fire
  EXPECT_EQ(clock->Sleepers(), 0u);
}

TEST(FakeClock, ZeroSleepReturnsAndWallCanBeSet) {
  auto clock = std::make_shared<FakeClock>();
  // Nothing advances the clock here, so BlockOn could not return if these sleeps were registered.
  BlockOn(clock->Sleep(0s));
  BlockOn(clock->Sleep(-1s));
  EXPECT_EQ(clock->Sleepers(), 0u);
  // This timeout runs in real time, so it expires although the fake clock stands still.
  EXPECT_FALSE(clock->BlockUntilSleepers(1, 20ms));
  const auto mono = clock->Monotonic();
  clock->SetWall(TimeSource::WallTime(5s));
  EXPECT_EQ(clock->Now(), TimeSource::WallTime(5s));
  EXPECT_EQ(clock->Monotonic(), mono);
}

TEST(RealTime, SleepsOnTheSteadyClock) {
  const auto& real = RealTime();
  const auto t0 = real->Monotonic();
  BlockOn(real->Sleep(20ms));
  EXPECT_GE(real->Monotonic() - t0, 20ms);  // a lower bound only: load only adds
  EXPECT_LT(std::chrono::abs(real->Now() - std::chrono::system_clock::now()), 1s);
}

}  // namespace
}  // namespace core::test
