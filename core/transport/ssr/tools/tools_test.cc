/*
 * Checks the digests and keyed hashes against fixed vectors, the xorshift128+ generator against
 * precomputed states and outputs, and the random sources for range and coverage. The generator
 * cases compare the two state words right after seeding and then a run of Next() results, so an
 * error in seeding and one in stepping show up apart. A counting source that overrides Read drives
 * the inherited IntN with predictable bytes.
 */
#include "core/transport/ssr/tools/tools.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/testing/bytes.h"

namespace core::transport::ssr::tools {
namespace {

using test::Bytes;

// Two digits per byte with the leading zero kept, so 0x0a gives "0a" and a 16-byte digest gives 32
// characters.
template <size_t N>
std::string ToHex(const std::array<uint8_t, N>& a) {
  std::string s;
  for (uint8_t b : a) s += fmt::format("{:02x}", b);
  return s;
}

TEST(SsrToolsTest, DigestsAndKeyedHashes) {
  // RFC 1321, FIPS 180 and RFC 2202 test vectors.
  EXPECT_EQ(ToHex(MD5Sum(Bytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(ToHex(MD5Sum({})), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(ToHex(SHA1Sum(Bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(ToHex(HmacMD5(Bytes("Jefe"), Bytes("what do ya want for nothing?"))), "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(ToHex(HmacSHA1(Bytes("Jefe"), Bytes("what do ya want for nothing?"))),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  const std::vector<uint8_t> key80(80, 0xaa);  // longer than a block: hashed first
  EXPECT_EQ(ToHex(HmacSHA1(key80, Bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  // The 80-byte key also exceeds the 64-byte block of MD5, so it is first reduced to its 16-byte
  // digest.
  EXPECT_EQ(ToHex(HmacMD5(key80, Bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
}

// Expected values: tests/fixtures/ssr/xorshift128plus.py.
TEST(SsrToolsTest, XorShift128PlusMatchesReference) {
  struct Case {
    std::string name;
    std::vector<uint8_t> seed;
    int length;  // -1: InitFromBin
    uint64_t s0, s1;
    std::vector<uint64_t> next;
  } cases[] = {
      {"zero key, length 0x1234", std::vector<uint8_t>(16, 0), 0x1234, 0x048d00091b234002, 0x000000091a440eb4,
       {0x000091a962f7d095, 0x048e4388e2884946, 0xd936c3a4007fe820, 0xf911440131197d68, 0x51daa51093ba8d9e,
        0x5971e79754e7818a}},
      {"32-byte key, length 300", test::Seq(32), 300, 0x4d442f0cddf9437b, 0xdded1abae27fc57b,
       {0xf4b4c77073165dff, 0xad23765bfcc4f7e8, 0x70afd22447e4a694, 0x798dfcf25b952f65, 0x1aba49c59b997bf6,
        0x5a06721daf2bb0de}},
      {"InitFromBin", test::Seq(16, 1), -1, 0x0807060504030201, 0x100f0e0d0c0b0a09,
       {0x2a991adc94949313, 0x268d18d52fcf3dae, 0x7d5086b035506ea7, 0xf0eb4dac0d8918a9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XorShift128Plus r;
    if (c.length < 0) {
      r.InitFromBin(c.seed);
    } else {
      r.InitFromBinAndLength(c.seed, static_cast<size_t>(c.length));
    }
    // The state has to be compared before the loop below, since Next() changes it.
    EXPECT_EQ(r.s[0], c.s0);
    EXPECT_EQ(r.s[1], c.s1);
    for (uint64_t want : c.next) EXPECT_EQ(r.Next(), want);
  }
  // The length replaces the first two bytes, the state starts from it and
  // four steps follow.
  XorShift128Plus manual;
  // Bytes 0x34 0x12 and then zeros, read little-endian, give s[0] = 0x1234 and s[1] = 0.
  manual.s = {0x1234, 0};
  for (int i = 0; i < 4; ++i) (void)manual.Next();
  XorShift128Plus r;
  r.InitFromBinAndLength(std::vector<uint8_t>(16, 0), 0x1234);
  EXPECT_EQ(r.s, manual.s);
  // The seed is not changed, and bytes beyond the 16th do not count.
  std::vector<uint8_t> seed = test::Seq(16, 0x80), longer = test::Seq(40, 0x80);
  XorShift128Plus a, b;
  a.InitFromBinAndLength(seed, 7);
  b.InitFromBinAndLength(longer, 7);
  EXPECT_EQ(a.s, b.s);
  // Writing the length through the span instead of into a copy would show here as 7, 0 in the
  // first two bytes.
  EXPECT_EQ(seed, test::Seq(16, 0x80));
}

// A source whose bytes count up: IntN stays in range and reaches every value.
class CountingSource final : public RandomSource {
 public:
  void Read(std::span<uint8_t> out) override {
    // The counter carries on from one call to the next and wraps from 255 to 0.
    for (uint8_t& b : out) b = next_++;
  }

 private:
  uint8_t next_ = 0;
};

TEST(SsrToolsTest, RandomSourcesStayInRange) {
  for (const RandomSourcePtr& src : {FastRandom(), SecureRandom(), RandomSourcePtr(std::make_shared<CountingSource>())}) {
    std::set<uint64_t> seen;
    // With 2000 uniform draws the chance that a given one of the five values is missing is 0.8 to
    // the power 2000, so the coverage check does not fail by bad luck.
    for (int i = 0; i < 2000; ++i) {
      const uint64_t v = src->IntN(5);
      ASSERT_LT(v, 5u);
      seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 5u);
  }
  std::array<uint8_t, 64> a{}, b{};
  SecureRandom()->Read(a);
  SecureRandom()->Read(b);
  // Equal results would mean that the buffers were not filled or that the source repeats itself.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace core::transport::ssr::tools
