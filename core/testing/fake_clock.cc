/*
 * Holds pending sleeps in a map ordered by deadline and start number, guarded together with both
 * times by one mutex. Sleep adds an entry and suspends on its event; Advance moves the times,
 * takes out the due entries and sets their events. changed_ is notified after sleeps are added or
 * removed, so the BlockUntil calls recheck their counts.
 */
#include "core/testing/fake_clock.h"

#include <vector>

namespace core::test {

FakeClock::FakeClock(WallTime start) : wall_(start), mono_(MonoTime(std::chrono::hours(1000))) {}

TimeSource::WallTime FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return wall_;
}

TimeSource::MonoTime FakeClock::Monotonic() const {
  std::lock_guard lk(mu_);
  return mono_;
}

Task<void> FakeClock::Sleep(Duration d) {
  if (d <= Duration::zero()) co_return;
  auto fired = std::make_shared<Event>();
  Key key;
  {
    std::lock_guard lk(mu_);
    // The start number keeps keys distinct: two 5s sleeps begun at the same mono_ would otherwise
    // collide, and emplace would drop the second.
    key = Key{mono_ + d, seq_++};
    sleepers_.emplace(key, fired);
  }
  changed_.notify_all();
  const bool woke = co_await fired->Wait();
  if (!woke) {  // cancelled: forget the sleep so Advance does not count it
    {
      std::lock_guard lk(mu_);
      // Finds nothing if Advance has already taken the entry; keys are not reused, so no other
      // sleep is hit.
      sleepers_.erase(key);
    }
    changed_.notify_all();
  }
}

void FakeClock::Advance(Duration d) {
  std::vector<std::shared_ptr<Event>> due;
  {
    std::lock_guard lk(mu_);
    if (d > Duration::zero()) {
      mono_ += d;
      wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    }
    while (!sleepers_.empty() && sleepers_.begin()->first.at <= mono_) {
      due.push_back(std::move(sleepers_.begin()->second));
      sleepers_.erase(sleepers_.begin());
    }
  }
  changed_.notify_all();
  // Set with mu_ released, so a woken sleeper can call the clock again without meeting a held
  // lock.
  for (auto& ev : due) ev->Set();
}

TimeSource::Duration FakeClock::AdvanceToNext() {
  Duration d{};
  {
    std::lock_guard lk(mu_);
    if (sleepers_.empty()) return d;
    d = sleepers_.begin()->first.at - mono_;
  }
  // Advance locks mu_ itself, and std::mutex is not recursive.
  Advance(d);
  return d;
}

std::optional<TimeSource::Duration> FakeClock::NextSleep() const {
  std::lock_guard lk(mu_);
  if (sleepers_.empty()) return std::nullopt;
  return sleepers_.begin()->first.at - mono_;
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard lk(mu_);
  wall_ = t;
}

size_t FakeClock::Sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_.size();
}

bool FakeClock::BlockUntilSleepers(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, timeout, [&] { return sleepers_.size() >= n; });
}

uint64_t FakeClock::SleepsStarted() const {
  std::lock_guard lk(mu_);
  return seq_;
}

bool FakeClock::BlockUntilSleepsStarted(uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, timeout, [&] { return seq_ >= n; });
}

}  // namespace core::test
