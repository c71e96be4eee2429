// A time source that moves only when the test advances it. Sleeps started on
// it fire, in deadline order, when Advance passes their deadline; a sleep
// started after Advance returns counts from the new time.
//
//   auto clock = std::make_shared<test::FakeClock>();
//   component = New(..., clock);            // the component sleeps on it
//   ASSERT_TRUE(clock->BlockUntilSleepers(1));
//   clock->Advance(30s);                     // its sleep fires
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "core/common/clock.h"
#include "core/common/sync.h"

namespace core::test {

class FakeClock final : public TimeSource {
 public:
  // Wall time starts at start (2023-11-14T22:13:20Z by default); the
  // monotonic time starts at an arbitrary fixed point.
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));

  WallTime Now() const override;
  MonoTime Monotonic() const override;
  // A sleep of zero or less returns at once without suspending.
  Task<void> Sleep(Duration d) override;

  // Moves wall and monotonic time forward by d (>= 0) and wakes every sleep
  // that is due.
  void Advance(Duration d);
  // Advances to the earliest pending sleep's deadline and fires it (and any
  // due with it); returns how far the clock moved, zero when none is pending.
  Duration AdvanceToNext();
  // Steps the wall time alone (a clock being set); sleeps are unaffected.
  void SetWall(WallTime t);

  // Sleeps started and not yet fired or cancelled.
  size_t Sleepers() const;
  // Time left until the earliest pending sleep fires; nullopt when none.
  std::optional<Duration> NextSleep() const;
  // Blocks the calling thread until at least n sleeps are pending, or the
  // real timeout passes (false). Call it from the test's thread, never from
  // the executor the sleeping component runs on.
  bool BlockUntilSleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Sleeps started since the clock was made, fired or not.
  uint64_t SleepsStarted() const;
  // Blocks like BlockUntilSleepers until at least n sleeps have been
  // started: a component that wakes and sleeps again keeps the pending count
  // the same, so only this count shows that it went back to sleep.
  bool BlockUntilSleepsStarted(uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Key {
    MonoTime at;
    uint64_t seq;  // equal deadlines fire in the order they were started
    bool operator<(const Key& o) const { return at != o.at ? at < o.at : seq < o.seq; }
  };

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  WallTime wall_;
  MonoTime mono_;
  uint64_t seq_ = 0;
  std::map<Key, std::shared_ptr<Event>> sleepers_;
};

using FakeClockPtr = std::shared_ptr<FakeClock>;

// Runs every handler of ctx that is ready, and those they make ready, until
// none is left; returns without waiting for timers or I/O. Unlike a short
// run_for, a stalled thread cannot make it return before the work is done.
inline void RunUntilIdle(asio::io_context& ctx) {
  ctx.restart();
  while (ctx.poll() > 0) {
  }
}

// For components that run on one io_context and sleep only on clock: runs
// the context until it is idle, then moves the clock to its next sleep, and
// again, until done() holds or nothing is left to wake (bounded by
// max_steps). Events then happen in exact clock order, however loaded the
// machine is. Returns done().
template <class Done>
bool RunWithClock(asio::io_context& ctx, FakeClock& clock, Done done, int max_steps = 10000) {
  for (int step = 0; step < max_steps; ++step) {
    RunUntilIdle(ctx);
    if (done()) return true;
    if (clock.Sleepers() == 0) return false;
    clock.AdvanceToNext();
  }
  return done();
}

}  // namespace core::test
