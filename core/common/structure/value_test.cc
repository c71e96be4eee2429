/*
 * Feeds short YAML texts through yaml-cpp and FromYAML, then compares the resulting trees, or the
 * error messages, with expected ones. Equality here covers kind and content but not line and
 * column, so marks get checks of their own. Good documents go through a shared helper, while
 * rejected ones call FromYAML directly to reach the error.
 */
#include "core/common/structure/value.h"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace core::cfg {
namespace {

// A failed conversion is recorded but does not stop the test; the null value returned makes a
// later Find give nullptr.
Value Parse(const std::string& text) {
  auto v = FromYAML(YAML::Load(text));
  EXPECT_TRUE(v.ok()) << text << ": " << v.error().Message();
  return v.ok() ? *v : Value();
}

// Kind matters as much as number: 18446744073709551616 is 2^64, one past uint64, so the integer
// reader refuses it and the float reader takes it. Text such as 0x or 12abc fits neither reader
// and stays text.
TEST(FromYAML, ScalarsFollowTheCoreSchema) {
  const struct {
    std::string yaml;
    Value want;
  } cases[] = {
      {"a: 1", Value(1)},
      {"a: -42", Value(-42)},
      {"a: +7", Value(7)},
      {"a: 0x10", Value(16)},
      {"a: 0o17", Value(15)},
      {"a: 9223372036854775807", Value(int64_t{9223372036854775807})},
      {"a: -9223372036854775808", Value(std::numeric_limits<int64_t>::min())},
      {"a: 18446744073709551615", Value(std::numeric_limits<uint64_t>::max())},
      {"a: 18446744073709551616", Value(18446744073709551616.0)},
      {"a: 1.5", Value(1.5)},
      {"a: 1e3", Value(1000.0)},
      {"a: -.5", Value(-0.5)},
      {"a: .inf", Value(std::numeric_limits<double>::infinity())},
      {"a: -.Inf", Value(-std::numeric_limits<double>::infinity())},
      {"a: true", Value(true)},
      {"a: FALSE", Value(false)},
      {"a: yes", Value("yes")},
      {"a: ~", Value()},
      {"a: null", Value()},
      {"a:", Value()},
      {"a: '1'", Value("1")},
      {"a: \"true\"", Value("true")},
      {"a: !!str 12", Value("12")},
      {"a: 1.2.3", Value("1.2.3")},
      {"a: 0x", Value("0x")},
      {"a: 12abc", Value("12abc")},
      {"a: [1, x]", Value(List{Value(1), Value("x")})},
  };
  for (const auto& c : cases) {
    const Value v = Parse(c.yaml);
    const Value* a = v.Find("a");
    // Must be an ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(a, nullptr) << c.yaml;
    EXPECT_EQ(*a, c.want) << c.yaml << " gave kind " << a->KindName();
  }
  // NaN is unequal to itself, so it cannot sit in the table above.
  const Value nan = Parse("a: .NaN");
  EXPECT_TRUE(std::isnan(nan.Find("a")->AsFloat()));
}

TEST(FromYAML, MapsKeepOrderTypedKeysAndMarks) {
  const Value v = Parse("z: 1\na: 2\n80: http\nm:\n  inner: [x]\n");
  ASSERT_TRUE(v.IsMap());
  const Map& m = v.AsMap();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].key, Value("z"));
  EXPECT_EQ(m[1].key, Value("a"));
  EXPECT_EQ(m[2].key, Value(80));
  EXPECT_EQ(KeyText(m[2].key), "80");
  EXPECT_EQ(v.Find("80"), nullptr);  // only text keys match by name
  EXPECT_EQ(m[3].value.Find("inner")->Line(), 5u);
  // Two spaces, "inner:" and one more space fill columns 1 to 9, so the list opens at 10.
  EXPECT_EQ(m[3].value.Find("inner")->Column(), 10u);
}

TEST(FromYAML, MergeKeysAddWhatTheMappingDoesNotSet) {
  const Value v = Parse(
      "base: &b {type: ss, port: 1, udp: true}\n"
      "extra: &e {port: 2, tfo: true}\n"
      "one:\n  <<: *b\n  port: 9\n"
      "two:\n  <<: [*e, *b]\n  name: n\n");
  const Value* one = v.Find("one");
  // The explicit port wins although it is written after the merge key, because merging waits until
  // the mapping's own entries are in.
  EXPECT_EQ(*one->Find("port"), Value(9));
  EXPECT_EQ(*one->Find("type"), Value("ss"));
  // The base brings type, port and udp; port is already set, so two are added to one.
  EXPECT_EQ(one->AsMap().size(), 3u);
  const Value* two = v.Find("two");
  EXPECT_EQ(*two->Find("port"), Value(2));  // the earlier merged map wins
  EXPECT_EQ(*two->Find("tfo"), Value(true));
  EXPECT_EQ(*two->Find("udp"), Value(true));
  EXPECT_EQ(*two->Find("name"), Value("n"));
}

TEST(FromYAML, KeysOfDifferentKindsOrShapesStayApart) {
  const Value v = Parse(
      "1: a\n'1': b\n1.0: c\ntrue: d\n'true': e\n.nan: f\n.nan: g\n"
      "? [1, 2]\n: h\n? [2, 1]\n: i\n? {a: 1, b: 2}\n: j\n? {b: 2, a: 1}\n: k\n");
  ASSERT_TRUE(v.IsMap());
  // Seven scalar keys and four collection keys. Both .nan keys survive because NaN never equals
  // NaN, and the two maps differ because equality follows entry order.
  EXPECT_EQ(v.AsMap().size(), 11u);
}

TEST(FromYAML, MergedEntriesFollowTheExplicitOnesInOrder) {
  const Value v = Parse("<<: [{a: 1, b: 2}, {b: 3, c: 4, 1: x}]\nc: 5\n");
  const Map want = {{"c", 5}, {"a", 1}, {"b", 2}, {1, "x"}};
  // Compares order too: c keeps its own 5, a and b come from the first map, and the second adds
  // only the integer key 1.
  EXPECT_EQ(v.AsMap(), want);
}

// Merge errors carry the position of the mapping that holds the merge key, and duplicate errors
// that of the second key, printed from its converted value: 0x1 shows as 1.
TEST(FromYAML, Rejects) {
  const struct {
    std::string yaml, err;
  } cases[] = {
      {"a: 1\nb: 2\na: 3\n", "line 3 column 1: key \"a\" is written twice in one mapping"},
      {"x:\n  <<: 5\n", "line 2 column 3: merge key \"<<\" needs a map or a list of maps"},
      {"x:\n  <<: [5]\n", "line 2 column 3: merge key \"<<\" needs a map or a list of maps"},
      // Keys are equal as values, whatever their spelling.
      {"1: a\n0x1: b\n", "line 2 column 1: key \"1\" is written twice in one mapping"},
      {"0.0: a\n-0.0: b\n", "line 2 column 1: key \"-0\" is written twice in one mapping"},
      {"? [1, {k: v}]\n: a\n? [1, {k: v}]\n: b\n", "line 3 column 3: key \"[...]\" is written twice in one mapping"},
  };
  for (const auto& c : cases) {
    auto v = FromYAML(YAML::Load(c.yaml));
    ASSERT_FALSE(v.ok()) << c.yaml;
    EXPECT_EQ(v.error().Message(), c.err);
  }
  // Ten levels of ten aliases each would expand to 10^10 values.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 10; ++i) {
    bomb += fmt::format("a{0}: &a{0} [", i);
    // For i = 1 this writes *a0 ten times, separated by commas.
    for (int j = 0; j < 10; ++j) bomb += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    bomb += "]\n";
  }
  // Every alias is counted again at each use: a5 alone costs 1,111,111 values, so the limit of
  // 2^21 is passed while a6 is being expanded.
  auto v = FromYAML(YAML::Load(bomb));
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().Message().find("document expands to too many values"), std::string::npos);
  // Deep nesting is refused before the stack runs out.
  auto deep = FromYAML(YAML::Load(std::string(300, '[') + std::string(300, ']')));
  // The outermost list has depth 0, so the 258th, at depth 257, is the first beyond the limit of
  // 256.
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().Message().find("nesting too deep"), std::string::npos);
}

}  // namespace
}  // namespace core::cfg
