/*
 * Checks durations in both directions through tables of cases, and RFC 3339 output around one
 * fixed instant. Times are formatted with an explicit offset, so the results do not depend on the
 * zone of the machine.
 */
#include "core/common/timefmt.h"

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, FormatLikeGo) {
  struct Case {
    Duration d;
    std::string text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {3300ms, "3.3s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {1h, "1h0m0s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

// 2562047h is the largest whole number of hours that fits in int64 nanoseconds.
TEST(DurationTest, Parse) {
  struct Case {
    std::string text;
    Duration d;
  } cases[] = {
      {"0", 0ns},      {"5s", 5s},          {"300ms", 300ms},     {"1.5h", 90min},  {"1h15m30.5s", 1h + 15min + 30500ms},
      {"-2m", -2min},  {"+3us", 3us},       {"10\xC2\xB5s", 10us}, {".5s", 500ms}, {"1.s", 1s},
      {"100ns", 100ns}, {"2562047h", 2562047h},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    // A failed parse must end the test here, since the next line dereferences the result.
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    EXPECT_EQ(*r, c.d) << c.text;
  }
  EXPECT_EQ(ParseDuration("").error().Message(), "time: invalid duration \"\"");
  EXPECT_EQ(ParseDuration("10").error().Message(), "time: missing unit in duration \"10\"");
  EXPECT_EQ(ParseDuration("10x").error().Message(), "time: unknown unit \"x\" in duration \"10x\"");
  EXPECT_FALSE(ParseDuration("."));
  // The number alone passes the digit check; only its product with the hour, about 3.6e22 ns, is
  // out of range.
  EXPECT_FALSE(ParseDuration("9999999999h"));
}

TEST(RFC3339Test, FractionTrimmedAndZone) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1704067200));  // 2024-01-01T00:00:00Z
  EXPECT_EQ(FormatRFC3339Nano(t, 0), "2024-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(t + 120ms, 0), "2024-01-01T00:00:00.12Z");
  EXPECT_EQ(FormatRFC3339Nano(t + 1ns, 0), "2024-01-01T00:00:00.000000001Z");
  EXPECT_EQ(FormatRFC3339Nano(t, 8 * 3600), "2024-01-01T08:00:00+08:00");
  // Going back five and a half hours from midnight on New Year's Day must change the day, month
  // and year as well.
  EXPECT_EQ(FormatRFC3339Nano(t, -(5 * 3600 + 30 * 60)), "2023-12-31T18:30:00-05:30");
}

}  // namespace
}  // namespace core
