// The sliding window of received transport counters: each counter is taken
// once, and counters too far behind the highest one seen are refused.
#pragma once

#include <array>
#include <cstdint>

namespace core::transport::wireguard {

class ReplayFilter {
 public:
  static constexpr uint64_t kBlockBits = 64;
  static constexpr uint64_t kRingBlocks = 128;
  // Counters this far behind the highest seen are still accepted once.
  static constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;

  // True when counter (below limit) was not seen before and is inside the
  // window; it is then marked as seen.
  bool ValidateCounter(uint64_t counter, uint64_t limit);
  void Reset();

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kRingBlocks> ring_{};
};

}  // namespace core::transport::wireguard
