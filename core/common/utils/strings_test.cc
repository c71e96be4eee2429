/*
 * Checks the text helpers of strings.h together with the slice and hash helpers. The tests share
 * no state and can run in any order. Text literals live for the whole program, so the views held
 * in the case tables and returned by TrimSpace and Split stay valid while they are compared.
 */
#include "core/common/utils/strings.h"

#include <set>

#include <gtest/gtest.h>

#include "core/common/utils/hash.h"
#include "core/common/utils/slice.h"

namespace core::utils {
namespace {

TEST(StringsTest, Reverse) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"abc", "cba"},
      {"www.example.com", "moc.elpmaxe.www"},
      {"h\u00e9llo", "oll\u00e9h"},
      {"a\U0001F600b\u4e2d", "\u4e2db\U0001F600a"},
      {"a\xff\xc3", "\xc3\xff" "a"},            // stray bytes kept one by one
      {"\xe4\xb8" "x", "x\xb8\xe4"},             // truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(Reverse(c.in), c.want) << c.in;
}

TEST(StringsTest, TrimSpaceAndSplit) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  // U+2003 takes three UTF-8 bytes and U+0085 two, so trimming by single bytes would not do.
  EXPECT_EQ(TrimSpace("\u2003x\u0085"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(Split("a//b", '/'), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(Split("", '/'), (std::vector<std::string_view>{""}));
  EXPECT_EQ(Split("/", '/'), (std::vector<std::string_view>{"", ""}));
}

TEST(StringsTest, ByteViewsShareStorage) {
  std::string s = "abc";
  auto bytes = ImmutableBytesFromString(s);
  EXPECT_EQ(static_cast<const void*>(bytes.data()), static_cast<const void*>(s.data()));
  EXPECT_EQ(bytes.size(), 3u);
  EXPECT_EQ(StringFromImmutableBytes(bytes).data(), s.data());
}

TEST(SliceTest, FilterKeepsOrder) {
  std::vector<int> v{5, 1, 4, 2, 3};
  EXPECT_EQ(Filter(v, [](int x) { return x % 2 == 1; }), (std::vector<int>{5, 1, 3}));
  EXPECT_TRUE(Filter(std::vector<int>{}, [](int) { return true; }).empty());
}

TEST(SliceDeathTest, MustOK) {
  EXPECT_EQ(MustOK(7, true), 7);
  EXPECT_DEATH(MustOK(7, false), "operation failed");
}

TEST(HashTest, MapHashAndGlobalID) {
  EXPECT_EQ(MapHash("example.com"), MapHash(std::string("example.com")));
  // Distinct texts of every tail length and a few blocks give distinct values.
  std::set<uint64_t> seen;
  std::string s;
  // Hashes s before it grows, so the lengths run from 0 to 63.
  for (int i = 0; i < 64; ++i) {
    seen.insert(MapHash(s));
    s.push_back('a');
  }
  for (int i = 0; i < 5000; ++i) seen.insert(MapHash("host-" + std::to_string(i)));
  // The explicit length keeps the zero byte, which must set this text apart from plain "a".
  seen.insert(MapHash(std::string_view("a\0", 2)));
  EXPECT_EQ(seen.size(), 64u + 5000u + 1u);

  const uint64_t h = MapHash("user");
  const auto id = GlobalID("user");
  uint64_t back = 0;
  // id[7] is taken in first and ends up on top, so id holds the hash with its lowest byte first.
  for (int i = 7; i >= 0; --i) back = back << 8 | id[i];
  EXPECT_EQ(back, h);
}

}  // namespace
}  // namespace core::utils
