// The time source that components measure time with: wall time, monotonic
// time and sleeps. Components that take one default to RealTime(); tests hand
// them a fake (core/testing/fake_clock.h) that moves only when told, so ages,
// back-offs and intervals are exact and never depend on the machine's load.
#pragma once

#include <chrono>
#include <memory>

#include "core/common/runtime.h"

namespace core {

class TimeSource {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~TimeSource() = default;
  virtual WallTime Now() const = 0;
  virtual MonoTime Monotonic() const = 0;
  // Suspends the calling coroutine for d of this source's time and resumes it
  // on its own executor. Honours asio's per-operation cancellation (a
  // cancelled sleep returns early), so `co_await (x || clock->Sleep(d))` works.
  virtual Task<void> Sleep(Duration d) = 0;
};
using TimeSourcePtr = std::shared_ptr<TimeSource>;

// The system clocks and asio's steady timer. Shared, never null.
const TimeSourcePtr& RealTime();

}  // namespace core
