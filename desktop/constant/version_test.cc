/*
 * Checks the update answer against a fixed current version of 1.4.2, then the ordering of
 * pre-releases on its own.
 */
#include "desktop/constant/version.h"

#include <gtest/gtest.h>

namespace desktop::constant {
namespace {

TEST(Version, UpToDateAgainstThePublishedVersion) {
  struct Case {
    const char* published;
    bool up_to_date;
  };
  // "1.4.2-rc.1" precedes the current release, while "1.4.3-rc.1" is already newer than it.
  // "1.10.0" guards against comparing parts as text. "-1.5.0" leaves nothing before the hyphen, so
  // it is no version and reports up to date.
  const Case cases[] = {
      {"1.4.2", true},      {"1.4.1", true},       {"0.9.9", true},  {"1.4.3", false},
      {"1.10.0", false},    {"v1.5.0", false},     {"2", false},     {"1.5", false},
      {"1.4.2+b7", true},   {"1.4.2-rc.1", true},  {"1.4.3-rc.1", false},
      {"", true},           {"garbage", true},     {"1.4.x", true},  {"1..4", true},
      {"01.4.3", true},     {"1.4.3.1", true},     {"-1.5.0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsUpToDate("1.4.2", c.published), c.up_to_date) << c.published;
  }
}

TEST(Version, PreReleaseOrder) {
  // The order semantic versioning gives as its example.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",     "1.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = ParseSemVer(ordered[i]);
    auto b = ParseSemVer(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i];
    EXPECT_LT(Compare(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    // The swapped call must give the opposite sign.
    EXPECT_GT(Compare(*b, *a), 0);
  }
}

}  // namespace
}  // namespace desktop::constant
