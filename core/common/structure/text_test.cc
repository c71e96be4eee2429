/*
 * Checks number parsing, number formatting and key comparison through tables of inputs and
 * expected results. Integer cases go through Show, which turns success and failure alike into
 * text, so one equality check covers both. Float cases keep value and error apart, because values
 * are compared as doubles. Each loop adds the input to its failure message or compares text that
 * identifies the row.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/common/structure/key_match.h"
#include "core/common/structure/number_text.h"
#include "core/common/structure/structure.h"

namespace core::structure {
namespace {

// One row of the integer table; is_signed picks ParseInt or ParseUint, and bits is passed on as
// the width.
struct IntCase {
  std::string text;
  int bits;
  bool is_signed;
  std::string want;  // decimal value or the error text
};

// Gives the parsed value in decimal or else the error message. A row that expects an error
// therefore also fails if parsing succeeds, because the number's text differs from the message.
std::string Show(const IntCase& c) {
  if (c.is_signed) {
    auto r = ParseInt(c.text, c.bits);
    return r ? std::to_string(*r) : r.error().Message();
  }
  auto r = ParseUint(c.text, c.bits);
  return r ? std::to_string(*r) : r.error().Message();
}

TEST(NumberText, IntegersByPrefixWidthAndSign) {
  // Limits are paired with their neighbours, such as 127 and 128 at 8 bits signed. The prefix rows
  // give worked values: "0x1F90" is 8080, and "017" is 1 * 8 + 7 = 15. "+5" appears twice, since a
  // sign is accepted only by the signed parser.
  const IntCase cases[] = {
      {"127", 8, true, "127"},
      {"128", 8, true, "parsing \"128\": value out of range"},
      {"-128", 8, true, "-128"},
      {"-129", 8, true, "parsing \"-129\": value out of range"},
      {"255", 8, false, "255"},
      {"256", 8, false, "parsing \"256\": value out of range"},
      {"65535", 16, false, "65535"},
      {"4294967296", 32, false, "parsing \"4294967296\": value out of range"},
      {"9223372036854775807", 64, true, "9223372036854775807"},
      {"-9223372036854775808", 64, true, "-9223372036854775808"},
      {"9223372036854775808", 64, true, "parsing \"9223372036854775808\": value out of range"},
      {"18446744073709551615", 64, false, "18446744073709551615"},
      {"18446744073709551616", 64, false, "parsing \"18446744073709551616\": value out of range"},
      {"99999999999999999999999", 64, true, "parsing \"99999999999999999999999\": value out of range"},
      {"0x1F90", 16, false, "8080"},
      {"0X1f90", 16, false, "8080"},
      {"0o17", 8, false, "15"},
      {"017", 8, false, "15"},
      {"0b101", 8, false, "5"},
      {"0", 8, false, "0"},
      {"+5", 8, true, "5"},
      {"-0x10", 32, true, "-16"},
      {"1_000", 32, true, "1000"},
      {"0x_1f", 32, true, "31"},
      {"0_7", 32, true, "7"},
      {"+5", 8, false, "parsing \"+5\": invalid syntax"},
      {"-1", 16, false, "parsing \"-1\": invalid syntax"},
      {"_1", 32, true, "parsing \"_1\": invalid syntax"},
      {"1__0", 32, true, "parsing \"1__0\": invalid syntax"},
      {"10_", 32, true, "parsing \"10_\": invalid syntax"},
      {"08", 32, true, "parsing \"08\": invalid syntax"},
      {"0x", 32, true, "parsing \"0x\": invalid syntax"},
      {"", 32, true, "parsing \"\": invalid syntax"},
      {"12a", 32, true, "parsing \"12a\": invalid syntax"},
      {" 1", 32, true, "parsing \" 1\": invalid syntax"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(c), c.want) << c.text << " bits " << c.bits;
}

TEST(NumberText, Floats) {
  struct Case {
    std::string text;
    int bits;
    // Read only when err is empty; rows expecting an error leave it at 0.
    double want;
    std::string err;
  };
  // "0x1.8p1" is 1.5 * 2 = 3 and "0x_1p4" is 1 * 16. The same kind of input can differ by width:
  // 1e39 lies beyond the largest float but well within double, and 1e-50 is too small only for
  // float. The 32-bit "0.1" expects 0.1f widened to double, which is not equal to the double 0.1.
  const Case cases[] = {
      {"1.5", 64, 1.5, ""},
      {"-.5", 64, -0.5, ""},
      {"5.", 64, 5, ""},
      {"1e3", 64, 1000, ""},
      {"0x1.8p1", 64, 3, ""},
      {"0x_1p4", 64, 16, ""},
      {"0.1", 32, static_cast<double>(0.1f), ""},
      {"1e-400", 64, 0, ""},
      {"1e-50", 32, 0, ""},
      {"Infinity", 64, std::numeric_limits<double>::infinity(), ""},
      {"-inf", 32, -std::numeric_limits<double>::infinity(), ""},
      {"1e39", 32, 0, "parsing \"1e39\": value out of range"},
      {"1e309", 64, 0, "parsing \"1e309\": value out of range"},
      {"-1e99999", 64, 0, "parsing \"-1e99999\": value out of range"},
      {"0x1.8", 64, 0, "parsing \"0x1.8\": invalid syntax"},
      {"1_0.5", 64, 0, "parsing \"1_0.5\": invalid syntax"},
      {"infx", 64, 0, "parsing \"infx\": invalid syntax"},
      {"+-1", 64, 0, "parsing \"+-1\": invalid syntax"},
      {"abc", 64, 0, "parsing \"abc\": invalid syntax"},
      {"", 64, 0, "parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseFloat(c.text, c.bits);
    if (c.err.empty()) {
      // A fatal check, so that *r below is not read from a failed result.
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
      // Exact equality is intended, since parsing must give the correctly rounded value and not
      // merely a near one.
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      EXPECT_EQ(r.error().Message(), c.err) << c.text;
    }
  }
  // Kept out of the table because NaN is unequal to itself, so the equality check there could not
  // succeed.
  auto nan = ParseFloat("NaN", 64);
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(NumberText, FormatFloatShortestScientific) {
  // No digits are padded: 100 becomes "1E+02", while 1.0 / 3 needs sixteen 3s to read back as the
  // same double. Comparing text also lets NaN sit in this table.
  const std::pair<double, std::string> cases[] = {
      {1.5, "1.5E+00"},
      {100, "1E+02"},
      {0.000123, "1.23E-04"},
      {-2.5e300, "-2.5E+300"},
      {0.1, "1E-01"},
      {1.0 / 3, "3.333333333333333E-01"},
      {0, "0E+00"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatFloat(d), want);
}

TEST(KeyMatch, EqualFoldAndReplacer) {
  // The non-ASCII rows cross upper and lower case in both directions, so folding is exercised on
  // each side; 0xC4 folds to 0xE4, for example. "a-b" against "a_b" pins down that folding leaves
  // punctuation alone. The lone bytes FF and FE differ, yet both decode to U+FFFD and so match.
  const struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {"skip-cert-verify", "SKIP-CERT-VERIFY", true},
      {"Server", "server", true},
      {"server", "servers", false},
      {"a-b", "a_b", false},
      {"\u00c4rger", "\u00e4RGER", true},     // Latin-1
      {"\u0394\u03b5", "\u03b4\u0395", true},  // Greek
      {"\u041f\u0430\u0440", "\u043f\u0410\u0420", true},  // Cyrillic
      {"k", "\u212a", true},                   // Kelvin sign
      {"\u017f", "S", true},                   // long s
      {"\xff", "\xfe", true},                  // both invalid: U+FFFD
      {"\xff", "a", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;

  // Adjacent underscores are replaced one by one, giving two dashes, and a match at the very end
  // leaves an empty tail to append.
  EXPECT_EQ(DefaultKeyReplacer.Replace("skip_cert__verify_"), "skip-cert--verify-");
  EXPECT_EQ(DefaultKeyReplacer.Replace("plain"), "plain");
}

}  // namespace
}  // namespace core::structure
