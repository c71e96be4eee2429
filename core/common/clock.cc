/*
 * Backs RealTime() with the standard clocks and the runtime's Sleep, through one object created on
 * first use.
 */
#include "core/common/clock.h"

#include "core/common/sync.h"

namespace core {
namespace {

class Real final : public TimeSource {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  // Qualified because plain Sleep would name this member again.
  Task<void> Sleep(Duration d) override { return core::Sleep(d); }
};

}  // namespace

const TimeSourcePtr& RealTime() {
  static const TimeSourcePtr real = std::make_shared<Real>();
  return real;
}

}  // namespace core
