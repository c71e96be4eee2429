#include "core/common/net/byte_ring.h"

#include <deque>
#include <random>

#include <gtest/gtest.h>

namespace core::net {
namespace {

// Appends and takes of every size, wrapping around and growing, against a
// plain queue: the bytes come out in order.
TEST(ByteRing, KeepsOrderThroughWrapAndGrowth) {
  std::mt19937 rng(1);
  ByteRing ring;
  std::deque<uint8_t> model;
  uint8_t next = 0;
  std::vector<uint8_t> in, out;
  for (int step = 0; step < 4000; step++) {
    if (rng() % 2) {
      in.resize(rng() % 70000);
      for (auto& b : in) b = next++;
      ring.Append(in);
      model.insert(model.end(), in.begin(), in.end());
    } else {
      out.resize(rng() % 90000);
      const size_t n = ring.Take(out);
      ASSERT_EQ(n, std::min(out.size(), model.size()));
      ASSERT_TRUE(std::equal(out.begin(), out.begin() + n, model.begin()));
      model.erase(model.begin(), model.begin() + n);
    }
    ASSERT_EQ(ring.Size(), model.size());
  }
}

// A small ring keeps its memory when drained; one grown past kKeep gives it back.
TEST(ByteRing, DrainedLargeRingReleasesMemory) {
  for (const size_t held : {size_t{1000}, ByteRing::kKeep + 1}) {
    SCOPED_TRACE(held);
    ByteRing ring;
    std::vector<uint8_t> data(held, 7);
    ring.Append(data);
    const size_t cap = ring.Capacity();
    EXPECT_GE(cap, held);
    std::vector<uint8_t> out(held / 2);
    EXPECT_EQ(ring.Take(out), out.size());
    EXPECT_EQ(ring.Capacity(), cap);  // not drained yet
    out.resize(held);
    EXPECT_EQ(ring.Take(out), held - held / 2);
    EXPECT_EQ(ring.Capacity(), held > ByteRing::kKeep ? 0u : cap);
  }
}

}  // namespace
}  // namespace core::net
