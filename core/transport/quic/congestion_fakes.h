// Test doubles for driving congestion controllers: a clock that moves only
// when told and RTT statistics set by hand. For tests and benchmarks.
#pragma once

#include "core/transport/quic/congestion.h"

namespace core::transport::quic {

class FakeCongestionClock final : public Clock {
 public:
  // Starts well away from zero, which means "no time".
  explicit FakeCongestionClock(Time start = Time(std::chrono::seconds(1000))) : now_(start) {}
  Time Now() const override { return now_; }
  void Advance(Duration d) { now_ += d; }
  void Set(Time t) { now_ = t; }

 private:
  Time now_;
};

class FakeRTTStats final : public RTTStats {
 public:
  Duration LatestRTT() const override { return latest; }
  Duration MinRTT() const override { return min; }
  Duration SmoothedRTT() const override { return smoothed; }
  void SetAll(Duration d) { latest = min = smoothed = d; }

  Duration latest{0};
  Duration min{0};
  Duration smoothed{0};
};

}  // namespace core::transport::quic
