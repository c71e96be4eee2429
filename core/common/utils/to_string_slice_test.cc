/*
 * Runs ToStringSlice over tables of configuration values: texts and lists must convert to the
 * expected texts, other kinds must fail with one fixed message. ValueText labels a failing case,
 * so the function that writes list elements also names the input.
 */
#include "core/common/utils/to_string_slice.h"

#include <gtest/gtest.h>

namespace core::utils {
namespace {

using cfg::Value;

// The float row sits on both sides of the switch to exponent form: 123456 has decimal exponent 5
// and stays plain, while 1e6 has 6 and becomes "1e+06".
TEST(ToStringSliceTest, TextsAndLists) {
  struct Case {
    Value in;
    std::vector<std::string> want;
  } cases[] = {
      {Value("a"), {"a"}},
      {Value(""), {""}},
      {Value(cfg::List{Value(1), Value("b"), Value(true)}), {"1", "b", "true"}},
      {Value(cfg::List{}), {}},
      {Value(cfg::List{Value(uint64_t{18446744073709551615ULL}), Value(-3), Value(nullptr)}),
       {"18446744073709551615", "-3", "<nil>"}},
      {Value(cfg::List{Value(1.5), Value(1e6), Value(123456.0), Value(0.0001), Value(1e-5), Value(2.0)}),
       {"1.5", "1e+06", "123456", "0.0001", "1e-05", "2"}},
      {Value(cfg::List{Value(cfg::List{Value("x"), Value(2)}), Value(cfg::List{})}), {"[x 2]", "[]"}},
      {Value(cfg::List{Value(cfg::Map{{Value("b"), Value(2)}, {Value("a"), Value("x")}})}), {"map[a:x b:2]"}},
  };
  for (const auto& c : cases) {
    auto got = ToStringSlice(c.in);
    ASSERT_TRUE(got.ok()) << ValueText(c.in);
    EXPECT_EQ(*got, c.want) << ValueText(c.in);
  }
}

TEST(ToStringSliceTest, OtherValuesFail) {
  const Value bad[] = {Value(5), Value(nullptr), Value(true), Value(2.5),
                       Value(cfg::Map{{Value("a"), Value(1)}})};
  for (const auto& v : bad) {
    auto got = ToStringSlice(v);
    ASSERT_FALSE(got.ok()) << ValueText(v);
    EXPECT_EQ(got.error().Message(), "value format error, must be string or array");
  }
}

}  // namespace
}  // namespace core::utils
