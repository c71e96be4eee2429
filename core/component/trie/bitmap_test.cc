#include "core/component/trie/bitmap.h"

#include <gtest/gtest.h>

#include <random>

namespace core::trie::internal {
namespace {

// Rank and select against a plain scan, over bit arrays of several densities
// (sparse ones make select skip many words; dense ones fill every sample).
TEST(RankSelect, MatchesScan) {
  std::mt19937_64 rng(7);
  for (double density : {0.01, 0.2, 0.5, 0.97}) {
    for (size_t nbits : {1u, 63u, 64u, 65u, 5000u}) {
      SCOPED_TRACE(testing::Message() << "density " << density << " bits " << nbits);
      std::vector<uint64_t> bm;
      std::bernoulli_distribution one(density);
      std::vector<size_t> ones;
      for (size_t i = 0; i < nbits; ++i) {
        bool b = one(rng) || i + 1 == nbits;  // the last bit closes a node
        setBit(bm, i, b);
        if (b) ones.push_back(i);
      }
      ASSERT_EQ(bm.size(), (nbits + 63) / 64);
      RankSelect idx;
      idx.init(bm);
      size_t seen = 0;
      for (size_t i = 0; i <= nbits; ++i) {
        ASSERT_EQ(idx.countZeros(bm, i), i - seen) << i;
        if (i < nbits) {
          ASSERT_EQ(getBit(bm, i), seen < ones.size() && ones[seen] == i);
          seen += getBit(bm, i);
        }
      }
      for (size_t k = 0; k < ones.size(); ++k) ASSERT_EQ(idx.selectIthOne(bm, k), ones[k]) << k;
    }
  }
}

TEST(Bitmap, SetBitGrowsByWholeWordsAndReadsPastEndAsZero) {
  std::vector<uint64_t> bm;
  setBit(bm, 130, false);
  EXPECT_EQ(bm.size(), 3u);
  EXPECT_FALSE(getBit(bm, 130));
  setBit(bm, 5, true);
  EXPECT_TRUE(getBit(bm, 5));
  EXPECT_FALSE(getBit(bm, 100000));
}

}  // namespace
}  // namespace core::trie::internal
