/*
 * Builds and queries the rank and select index over a growable bit array. setBit fills the words
 * first; init then scans them once, and countZeros reads the counts it left. Later setBit calls do
 * not update the index, so init must run again after a change.
 */
#include "core/component/trie/bitmap.h"

#include <array>
#include <bit>

namespace core::trie::internal {
namespace {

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

}  // namespace

// Byte counts by SWAR, their running sums by one multiply; then one byte.
int SelectInWord(uint64_t x, int r) {
  uint64_t s = x - ((x >> 1) & 0x5555555555555555ULL);
  s = (s & 0x3333333333333333ULL) + ((s >> 2) & 0x3333333333333333ULL);
  s = (s + (s >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  const uint64_t upto = s * 0x0101010101010101ULL;  // byte k: ones in bytes 0..k
  int shift = 0;
  int before = 0;
  // For x = 0x0103 and r = 2, byte 0 holds two ones, so shift becomes 8 and before 2; entry 0 of
  // byte 0x01 then gives position 8.
  while (static_cast<int>((upto >> shift) & 0xFF) <= r) {
    before = static_cast<int>((upto >> shift) & 0xFF);
    shift += 8;
  }
  return shift + kSelectInByte[(x >> shift) & 0xFF][r - before];
}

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
      if (static_cast<size_t>(ones) % kSelectSample == 0) {
        selects.push_back(static_cast<int32_t>(w * 64 + std::countr_zero(x)));
      }
      x &= x - 1;
      ++ones;
    }
  }
  // This extra entry lets countZeros take i equal to the full bit length.
  ranks[bm.size()] = ones;
}

size_t RankSelect::countZeros(const std::vector<uint64_t>& bm, size_t i) const {
  size_t w = i >> 6;
  size_t ones = static_cast<size_t>(ranks[w]);
  // On a word boundary the rank is already exact, and bm[w] may lie past the end.
  if ((i & 63) != 0) ones += std::popcount(bm[w] & ((uint64_t{1} << (i & 63)) - 1));
  return i - ones;
}

}  // namespace core::trie::internal
