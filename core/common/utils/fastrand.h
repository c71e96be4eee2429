// The core's fast non-cryptographic random source. Each thread draws from its
// own generator, seeded from the system's entropy when the thread first uses
// it, so calls never contend. Not for keys, nonces or anything secret.
#pragma once

#include <cstdint>
#include <span>

namespace core::utils {

uint64_t FastRand64();
// Uniform in [0, n); n must be positive.
uint64_t FastRandN(uint64_t n);
// Fills out with random bytes; never fails.
void FastRandRead(std::span<uint8_t> out);

}  // namespace core::utils
