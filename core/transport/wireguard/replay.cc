/*
 * Tracks received counters as bits in a ring of 64-bit words, clearing old words as the highest
 * counter advances.
 */
#include "core/transport/wireguard/replay.h"

#include <algorithm>

namespace core::transport::wireguard {

bool ReplayFilter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  const uint64_t block = counter / kBlockBits;
  if (counter > last_) {
    const uint64_t current = last_ / kBlockBits;
    // Blocks newly entered still hold bits from a full turn earlier. Clearing stops at 128, the
    // whole ring, however far the jump.
    const uint64_t clear = std::min(block - current, kRingBlocks);
    for (uint64_t i = 1; i <= clear; ++i) ring_[(current + i) % kRingBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  uint64_t& word = ring_[block % kRingBlocks];
  const uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  if (word & bit) return false;
  word |= bit;
  return true;
}

void ReplayFilter::Reset() {
  last_ = 0;
  ring_.fill(0);
}

}  // namespace core::transport::wireguard
