/*
 * Checks the range grammar, its error values, the list form and the containment tests. Most cases
 * narrow to 16 bits, so values past 65535 show the wrap-around as well as the parsing.
 */
#include "core/common/utils/ranges.h"

#include <gtest/gtest.h>

namespace core::utils {
namespace {

using R16 = Range<uint16_t>;

// Builds "1/2/.../n" plus tail, to reach the item limit exactly or pass it by one.
std::string Items(int n, std::string_view tail = "") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += (i > 1 ? "/" : "") + std::to_string(i);
  return s + std::string(tail);
}

// The ranges expected from Items(n): one single-value range per number.
std::vector<R16> Points(int n) {
  std::vector<R16> out;
  for (int i = 1; i <= n; ++i) out.emplace_back(i, i);
  return out;
}

TEST(IntRangesTest, Grammar) {
  // Where ok is false, want is ignored. 70000 becomes 4464 because 70000 - 65536 = 4464.
  struct Case {
    std::string text;
    bool ok;
    std::vector<R16> want;
  } cases[] = {
      {"", true, {}},
      {"  *  ", true, {}},
      {"\t\n", true, {}},
      {"80/443/8000-9000", true, {R16(80, 80), R16(443, 443), R16(8000, 9000)}},
      {"  [1000 - 2000]  ", true, {R16(1000, 2000)}},
      {"90-80", true, {R16(80, 90)}},
      {"80//443/", true, {R16(80, 80), R16(443, 443)}},
      {"+80", true, {R16(80, 80)}},
      {"80-80/80", true, {R16(80, 80), R16(80, 80)}},  // repeats are kept
      {"65536", true, {R16(0, 0)}},                   // low bits kept
      {"70000", true, {R16(4464, 4464)}},
      {"1-70000", true, {R16(1, 4464)}},
      {"\u00a080\u3000", true, {R16(80, 80)}},        // Unicode spaces trimmed
      {"1-2-3", false, {}},
      {"80-", false, {}},
      {"-80", false, {}},
      {"80-+90", false, {}},                          // no sign on the second number
      {"+-80", false, {}},
      {"a", false, {}},
      {"80/x", false, {}},
      {"*/80", false, {}},
      {"8 0", false, {}},
      {"99999999999999999999", false, {}},            // beyond int64
      {"1-18446744073709551615", true, {R16(1, 65535)}},
      {"1-18446744073709551616", false, {}},
      {Items(28), true, Points(28)},
      {Items(29), false, {}},
      {Items(28, "/"), false, {}},                    // an empty 29th item counts
  };
  // Stops at the first case whose success flag is wrong, since reading a value or error that is
  // not there would be meaningless.
  for (const auto& c : cases) {
    auto got = NewIntRanges<uint16_t>(c.text);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    if (!c.ok) {
      // Is also matches a wrapped error, so this one check covers both the too-many-items case and
      // plain bad items.
      EXPECT_TRUE(got.error().Is(ErrIntRanges)) << c.text;
      continue;
    }
    EXPECT_EQ(std::vector<R16>(got->begin(), got->end()), c.want) << c.text;
  }
}

TEST(IntRangesTest, ErrorTexts) {
  auto many = NewIntRanges<uint16_t>(Items(29));
  EXPECT_EQ(many.error().Message(), "intRanges error, too many ranges to use, maximum support 28 ranges");
  // The wrapped error carries extra text and so differs from the bare one; a bad item below
  // returns the bare error itself.
  EXPECT_NE(many.error(), ErrIntRanges);
  auto bad = NewIntRanges<uint16_t>("1-2-3");
  EXPECT_EQ(bad.error(), ErrIntRanges);
  EXPECT_EQ(bad.error().Message(), "intRanges error");
}

TEST(IntRangesTest, FromList) {
  // Forty numbers exceed the 28 allowed in text form.
  std::vector<std::string> items;
  for (int i = 0; i < 40; ++i) items.push_back(std::to_string(i));  // no count limit
  items.push_back("");
  items.push_back("[5 - 3]");
  auto got = NewIntRangesFromList<uint32_t>(items);
  ASSERT_TRUE(got.ok());
  // 40 numbers and one range; the empty item adds nothing.
  ASSERT_EQ(got->size(), 41u);
  EXPECT_EQ(got->back(), Range<uint32_t>(3, 5));
  // Only the text form gives "*" a meaning; as a list item it goes to the number parser and fails.
  EXPECT_EQ(NewIntRangesFromList<uint32_t>(std::vector<std::string>{"*"}).error(), ErrIntRanges);
  // 32-bit narrowing keeps 32 low bits.
  auto wide = NewIntRangesFromList<uint32_t>(std::vector<std::string>{"4294967297"});
  // 4294967297 is 2^32 + 1, so 1 remains.
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ((*wide)[0], Range<uint32_t>(1, 1));
}

TEST(IntRangesTest, Check) {
  IntRanges<uint16_t> all;
  // A default-built list is empty and so accepts both extremes of the type.
  for (uint16_t v : {0, 1, 65535}) EXPECT_TRUE(all.Check(v));
  auto r = NewIntRanges<uint16_t>("80/8000-9000");
  ASSERT_TRUE(r.ok());
  for (uint16_t v : {80, 8000, 9000}) EXPECT_TRUE(r->Check(v)) << v;
  // The neighbours just outside each range, to catch an off-by-one at either end.
  for (uint16_t v : {79, 81, 7999, 9001}) EXPECT_FALSE(r->Check(v)) << v;
}

TEST(RangeTest, Containment) {
  // Given in reverse order, to show that the constructor sorts the ends.
  R16 r = NewRange<uint16_t>(10, 5);
  EXPECT_EQ(r.Start(), 5);
  EXPECT_EQ(r.End(), 10);
  EXPECT_TRUE(r.LeftContains(5));
  EXPECT_FALSE(r.LeftContains(10));
  EXPECT_FALSE(r.RightContains(5));
  EXPECT_TRUE(r.RightContains(10));
  // With equal ends, each half-open test excludes the only value, so just Contains holds.
  R16 point(5, 5);
  EXPECT_TRUE(point.Contains(5));
  EXPECT_FALSE(point.LeftContains(5));
  EXPECT_FALSE(point.RightContains(5));
}

}  // namespace
}  // namespace core::utils
