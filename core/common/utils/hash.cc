/*
 * Hashes text under a random seed fixed once per process. The text is folded in 16 bytes at a
 * time, then the tail, then the length; the byte form is the same hash split up.
 */
#include "core/common/utils/hash.h"

#include <cstring>

#include "core/common/utils/fastrand.h"

namespace core::utils {
namespace {

constexpr uint64_t kK0 = 0xa0761d6478bd642fULL;
constexpr uint64_t kK1 = 0xe7037ed1a0b428dbULL;
constexpr uint64_t kK2 = 0x8ebc6af09c88c6e3ULL;

// Folded 64x64->128 multiply: the mixing step of the hash.
uint64_t Mix(uint64_t a, uint64_t b) {
  __uint128_t m = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
}

uint64_t ReadUpTo8(const char* p, size_t n) {
  uint64_t v = 0;
  std::memcpy(&v, p, n);
  return v;
}

// A function-local static, so a call from another file's start-up code still finds the seed drawn,
// whatever the initialization order.
uint64_t HashSeed() {
  static const uint64_t seed = [] {
    uint64_t s = FastRand64();
    while (s == 0) s = FastRand64();
    return s;
  }();
  return seed;
}

// Draw the seed before main runs, as every other start-up value is.
[[maybe_unused]] const uint64_t kSeedAtStart = HashSeed();

}  // namespace

uint64_t MapHash(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  uint64_t h = HashSeed() ^ Mix(HashSeed() ^ kK0, n ^ kK1);
  for (; n >= 16; n -= 16, p += 16) h = Mix(ReadUpTo8(p, 8) ^ kK1, ReadUpTo8(p + 8, 8) ^ h);
  const size_t first = n < 8 ? n : 8;
  // Here n is 0 to 15: an 11-byte tail splits into 8 and 3. Short reads are zero-padded, so "a"
  // and "a\0" give equal words and only the mixed-in length separates them.
  const uint64_t a = ReadUpTo8(p, first);
  const uint64_t b = ReadUpTo8(p + first, n - first);
  h = Mix(a ^ kK1, b ^ h);
  return Mix(h ^ kK2, text.size() ^ kK0);
}

std::array<uint8_t, 8> GlobalID(std::string_view text) {
  uint64_t h = MapHash(text);
  std::array<uint8_t, 8> out;
  for (auto& b : out) {
    b = static_cast<uint8_t>(h);
    h >>= 8;
  }
  return out;
}

}  // namespace core::utils
