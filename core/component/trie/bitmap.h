// Bit arrays of 64-bit words with a rank and select index, the storage of the
// domain set. Bit p is bit p % 64 (from the least significant) of word p / 64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace core::trie::internal {

// Grows bm with zero words to cover position i; sets the bit when one is true
// (asked for 0 it only grows the array).
void setBit(std::vector<uint64_t>& bm, size_t i, bool one);

// The bit at i; positions past the array's end read as 0.
inline bool getBit(const std::vector<uint64_t>& bm, size_t i) {
  size_t w = i >> 6;
  return w < bm.size() && ((bm[w] >> (i & 63)) & 1) != 0;
}

// Position of the r-th (from 0) set bit of x; x has more than r set bits.
int SelectInWord(uint64_t x, int r);

// Rank and select index over one bit array: ranks holds, per word and one
// past the end, the count of 1 bits in all earlier words; selects holds the
// position of every 32nd 1 bit (the 0th, the 32nd, ...).
struct RankSelect {
  static constexpr size_t kSelectSample = 32;

  std::vector<int32_t> ranks;
  std::vector<int32_t> selects;

  void init(const std::vector<uint64_t>& bm);

  // The count of 0 bits in positions [0, i).
  size_t countZeros(const std::vector<uint64_t>& bm, size_t i) const;

  // The position of the 1 bit with index i (counted from 0); i must be below
  // the number of 1 bits.
  size_t selectIthOne(const std::vector<uint64_t>& bm, size_t i) const {
    // Start at the sampled 1 bit at or before i, then skip whole words by rank.
    size_t w = static_cast<size_t>(selects[i / kSelectSample]) >> 6;
    while (static_cast<size_t>(ranks[w + 1]) <= i) ++w;
    return w * 64 + static_cast<size_t>(SelectInWord(bm[w], static_cast<int>(i - static_cast<size_t>(ranks[w]))));
  }
};

}  // namespace core::trie::internal
