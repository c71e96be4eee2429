/*
 * Produces random integers, bounded integers and random bytes from one small generator per thread.
 * All three calls advance the same state of the calling thread, so mixing them draws from a single
 * sequence.
 */
#include "core/common/utils/fastrand.h"

#include <cstring>
#include <random>

namespace core::utils {
namespace {

// wyrand: one 64x64->128 multiply per draw, passes BigCrush and PractRand.
struct WyRand {
  uint64_t state;
  uint64_t Next() {
    state += 0xa0761d6478bd642fULL;
    __uint128_t m = static_cast<__uint128_t>(state) * (state ^ 0xe7037ed1a0b428dbULL);
    return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
  }
};

WyRand& ThreadRand() {
  thread_local WyRand rng{[] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }()};
  return rng;
}

}  // namespace

uint64_t FastRand64() { return ThreadRand().Next(); }

uint64_t FastRandN(uint64_t n) {
  // Lemire's multiply-and-reject: unbiased, usually without a division.
  WyRand& rng = ThreadRand();
  __uint128_t m = static_cast<__uint128_t>(rng.Next()) * n;
  if (static_cast<uint64_t>(m) < n) {
    // Equals 2^64 mod n. With n = 10 it is 6, so low halves 0 to 5 are redrawn and each result
    // keeps equally many draws. It is below n, so the outer test can skip the division.
    const uint64_t threshold = -n % n;
    while (static_cast<uint64_t>(m) < threshold) m = static_cast<__uint128_t>(rng.Next()) * n;
  }
  return static_cast<uint64_t>(m >> 64);
}

void FastRandRead(std::span<uint8_t> out) {
  WyRand& rng = ThreadRand();
  size_t i = 0;
  for (; i + 8 <= out.size(); i += 8) {
    uint64_t v = rng.Next();
    std::memcpy(out.data() + i, &v, 8);
  }
  // The last 1 to 7 bytes take part of one more draw: 13 bytes use two.
  if (i < out.size()) {
    uint64_t v = rng.Next();
    std::memcpy(out.data() + i, &v, out.size() - i);
  }
}

}  // namespace core::utils
