#include "core/component/trie/bitmap.h"

#include <array>
#include <bit>

namespace core::trie::internal {
namespace {

constexpr int kSelectSample = 32;

// kSelectInByte[b][r]: position of the r-th set bit of byte b.
constexpr auto kSelectInByte = [] {
  std::array<std::array<uint8_t, 8>, 256> t{};
  for (int b = 0; b < 256; ++b) {
    int r = 0;
    for (int p = 0; p < 8; ++p) {
      if (b & (1 << p)) t[b][r++] = static_cast<uint8_t>(p);
    }
  }
  return t;
}();

// Position of the r-th (from 0) set bit of x; x has more than r set bits.
int SelectInWord(uint64_t x, int r) {
  for (int shift = 0;; shift += 8) {
    unsigned byte = static_cast<unsigned>(x >> shift) & 0xFF;
    int c = std::popcount(byte);
    if (r < c) return shift + kSelectInByte[byte][r];
    r -= c;
  }
}

}  // namespace

void setBit(std::vector<uint64_t>& bm, size_t i, bool one) {
  size_t w = i >> 6;
  if (w >= bm.size()) bm.resize(w + 1, 0);
  if (one) bm[w] |= uint64_t{1} << (i & 63);
}

void RankSelect::init(const std::vector<uint64_t>& bm) {
  ranks.assign(bm.size() + 1, 0);
  selects.clear();
  int32_t ones = 0;
  for (size_t w = 0; w < bm.size(); ++w) {
    ranks[w] = ones;
    uint64_t x = bm[w];
    while (x != 0) {
      if (ones % kSelectSample == 0) {
        selects.push_back(static_cast<int32_t>(w * 64 + std::countr_zero(x)));
      }
      x &= x - 1;
      ++ones;
    }
  }
  ranks[bm.size()] = ones;
}

size_t RankSelect::countZeros(const std::vector<uint64_t>& bm, size_t i) const {
  size_t w = i >> 6;
  size_t ones = static_cast<size_t>(ranks[w]);
  if ((i & 63) != 0) ones += std::popcount(bm[w] & ((uint64_t{1} << (i & 63)) - 1));
  return i - ones;
}

size_t RankSelect::selectIthOne(const std::vector<uint64_t>& bm, size_t i) const {
  // Start at the sampled 1 bit at or before i, then skip whole words by rank.
  size_t w = static_cast<size_t>(selects[i / kSelectSample]) >> 6;
  while (static_cast<size_t>(ranks[w + 1]) <= i) ++w;
  int r = static_cast<int>(i - static_cast<size_t>(ranks[w]));
  return w * 64 + static_cast<size_t>(SelectInWord(bm[w], r));
}

}  // namespace core::trie::internal
