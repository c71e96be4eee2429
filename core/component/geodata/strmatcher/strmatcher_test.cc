/*
 * Tests the single matchers, the two hashes, the group table and the keyword automaton.
 * Table-driven cases pin the boundaries of each pattern type, while the larger tests check
 * properties: every added key is found, every byte affects the hash, and the automaton agrees with
 * a plain search. Groups and automatons are filled and built before they are queried.
 */
#include "core/component/geodata/strmatcher/strmatcher.h"

#include <gtest/gtest.h>

#include <set>

namespace core::geodata::strmatcher {
namespace {

TEST(StrMatcher, SingleMatchers) {
  struct Case {
    Type t;
    const char* pattern;
    const char* input;
    bool want;
    const char* str;
  };
  // The domain rows probe both ends: "badexample.com" ends with the pattern but has no dot before
  // it, and "example.com.cn" contains it without ending in it.
  const Case cases[] = {
      {Type::Full, "example.com", "example.com", true, "full:example.com"},
      {Type::Full, "example.com", "www.example.com", false, "full:example.com"},
      {Type::Substr, "ample", "www.example.com", true, "keyword:ample"},
      {Type::Substr, "ample", "www.exampl.com", false, "keyword:ample"},
      {Type::Domain, "example.com", "example.com", true, "domain:example.com"},
      {Type::Domain, "example.com", "a.b.example.com", true, "domain:example.com"},
      {Type::Domain, "example.com", "badexample.com", false, "domain:example.com"},
      {Type::Domain, "example.com", "example.com.cn", false, "domain:example.com"},
      {Type::Regex, "^ex.*\\.com$", "example.com", true, "regexp:^ex.*\\.com$"},
      {Type::Regex, "^ex.*\\.com$", "www.example.com", false, "regexp:^ex.*\\.com$"},
  };
  for (const Case& c : cases) {
    auto m = New(c.t, c.pattern);
    ASSERT_TRUE(m.ok()) << c.pattern;
    EXPECT_EQ((*m)->Match(c.input), c.want) << c.pattern << " " << c.input;
    EXPECT_EQ((*m)->String(), c.str);
  }
  EXPECT_FALSE(New(Type::Regex, "(").ok());
}

TEST(StrMatcher, RollingHashComposes) {
  EXPECT_EQ(RollingHash(""), 0u);
  EXPECT_EQ(RollingHash("a"), uint32_t{'a'});
  // The last byte goes in first, so 'b' is the one multiplied and 'a' is added last.
  EXPECT_EQ(RollingHash("ab"), uint32_t{'b'} * 16777619u + 'a');
  for (const char* s : {"", "x", "example.com", "a-very-long-name.with.many.labels.example.org"}) {
    // AddFullOrDomainPattern relies on this identity when it derives the hash of the dotted key.
    EXPECT_EQ(RollingHash(std::string(".") + s), RollingHash(s) * 16777619u + '.') << s;
  }
}

TEST(StrMatcher, TableHashCoversEveryTailLength) {
  // Every length class (0, 1-3, 4-8, 9-16, 17-32, the 32-byte rounds) must
  // hash every byte: changing any one byte changes the hash, and so does
  // the seed.
  std::string s;
  // Lengths up to 100 reach three 32-byte rounds and include 32, 64 and 96, where the choice
  // between rounds and tail changes.
  for (int len = 0; len <= 100; ++len) {
    const uint64_t h = strhashFallback(s, 0);
    EXPECT_NE(h, strhashFallback(s, 1)) << len;
    for (int i = 0; i < len; ++i) {
      std::string t = s;
      // The string holds lower-case letters, so this flips one of them to upper case and always
      // changes the byte.
      t[i] ^= 0x20;
      EXPECT_NE(h, strhashFallback(t, 0)) << len << " " << i;
    }
    s.push_back(static_cast<char>('a' + len % 26));
  }
  // The same bytes in another buffer must hash alike: the hash depends on content and seed, not on
  // where the string lies.
  EXPECT_EQ(strhashFallback("abc", 7), strhashFallback(std::string("xabc").substr(1), 7));
}

TEST(StrMatcher, GroupFindsEveryKeyAndSizesItsTable) {
  for (int n : {0, 1, 2, 3, 4, 5, 17, 1000, 5000}) {
    MphMatcherGroup g;
    std::set<std::string> keys;
    for (int i = 0; i < n; ++i) {
      // i * 7919 differs for each i, so no two keys are equal and the table holds n of them.
      std::string k = "host" + std::to_string(i * 7919) + ".example" + std::to_string(i % 13);
      ASSERT_TRUE(g.AddPattern(k, Type::Full).ok());
      keys.insert(k);
    }
    g.Build();
    // With n = 0 Build adds one key of its own, hence the minimum of 1.
    const size_t rules = std::max<size_t>(1, keys.size());
    EXPECT_EQ(g.RuleCount(), rules);
    if (rules >= 2) {
      // One rule gives one slot, so the bounds start at two. At 4 rules the table has 8 slots, the
      // upper limit; at 5 it has 8 as well.
      EXPECT_GT(g.Level1Size(), rules) << n;
      EXPECT_LE(g.Level1Size(), 2 * rules) << n;
    }
    for (const std::string& k : keys) EXPECT_TRUE(g.Lookup(RollingHash(k), k)) << k;
    for (int i = 0; i < n; ++i) {
      std::string other = "other" + std::to_string(i) + ".example";
      EXPECT_FALSE(g.MatchAny(other)) << other;
    }
  }
}

TEST(StrMatcher, GroupPatternKinds) {
  MphMatcherGroup g;
  ASSERT_EQ(*g.AddPattern("Example.COM", Type::Domain), 1u);
  ASSERT_TRUE(g.AddPattern("full.test", Type::Full).ok());
  // A full pattern that starts with a dot acts on suffixes, because MatchAny looks up the rest of
  // the name at each dot: "x.dotted.test" matches, "dotted.test" does not.
  ASSERT_TRUE(g.AddPattern(".dotted.test", Type::Full).ok());
  ASSERT_TRUE(g.AddPattern("Keyword", Type::Substr).ok());
  ASSERT_TRUE(g.AddPattern("^re[0-9]+\\.test$", Type::Regex).ok());
  // Regular expressions are not folded, so this one misses the lower-cased "upper.test", while
  // "Example.COM" and "Keyword" do match lower-case names.
  ASSERT_TRUE(g.AddPattern("^UPPER\\.test$", Type::Regex).ok());
  g.Build();
  const std::pair<const char*, bool> cases[] = {
      {"example.com", true},      {"www.example.com", true}, {"a.b.example.com", true},
      {"badexample.com", false},  {"example.com.cn", false}, {"full.test", true},
      {"www.full.test", false},   {"x.dotted.test", true},   {".dotted.test", true},
      {"dotted.test", false},     {"has-keyword.net", true}, {"keywor.net", false},
      {"re42.test", true},        {"re.test", false},        {"upper.test", false},
      {"", false},
  };
  for (auto [name, want] : cases) {
    EXPECT_EQ(g.MatchAny(name), want) << name;
    EXPECT_EQ(g.Match(name), want ? std::vector<uint32_t>{1} : std::vector<uint32_t>{}) << name;
  }
  EXPECT_FALSE(g.AddPattern("(", Type::Regex).ok());
}

TEST(StrMatcher, OnlyKeywordsStillGetAOneKeyTable) {
  MphMatcherGroup g;
  ASSERT_TRUE(g.AddPattern("abc", Type::Substr).ok());
  // The single key Build adds gives n = 1, and both n / 4 = 0 and n = 1 round to a table of size
  // 1.
  g.Build();
  EXPECT_EQ(g.RuleCount(), 1u);
  EXPECT_EQ(g.Level0Size(), 1u);
  EXPECT_EQ(g.Level1Size(), 1u);
  EXPECT_TRUE(g.MatchAny("xabcx"));
  EXPECT_FALSE(g.MatchAny("ab"));
}

TEST(StrMatcher, KeywordFold) {
  // The alphabet: letters fold, the 17 signs and digits are their own, every
  // other byte is the letter a.
  EXPECT_EQ(ACAutomaton::Symbol('a'), 0);
  EXPECT_EQ(ACAutomaton::Symbol('A'), 0);
  EXPECT_EQ(ACAutomaton::Symbol('z'), 25);
  EXPECT_EQ(ACAutomaton::Symbol('Z'), 25);
  EXPECT_EQ(ACAutomaton::Symbol('!'), 26);
  EXPECT_EQ(ACAutomaton::Symbol('~'), 42);
  EXPECT_EQ(ACAutomaton::Symbol('-'), 39);
  EXPECT_EQ(ACAutomaton::Symbol('.'), 40);
  EXPECT_EQ(ACAutomaton::Symbol('0'), 43);
  EXPECT_EQ(ACAutomaton::Symbol('9'), 52);
  for (int c : std::initializer_list<int>{0, ' ', '"', '#', '/', '<', '>', '?', '@', '[', '\\', ']', '^', '`', '{', '|', '}', 127, 128, 255}) {
    EXPECT_EQ(ACAutomaton::Symbol(static_cast<uint8_t>(c)), 0) << c;
  }
  std::set<int> seen;
  for (int c = 0; c < 256; ++c) seen.insert(ACAutomaton::Symbol(static_cast<uint8_t>(c)));
  // 26 letters, 17 signs and 10 digits make 53; the remaining bytes share symbol 0 and add none.
  EXPECT_EQ(seen.size(), 53u);

  struct Case {
    std::vector<std::string> keywords;
    std::string name;
    bool want;
  };
  const Case cases[] = {
      // c ends inside a longer partial match of bca
      {{"c", "bca", "bbbb"}, "ababacab", true},
      {{"c", "bca", "bbbb"}, "abababab", false},
      {{"bca"}, "xbcax", true},
      {{"bca"}, "xbcx", false},
      {{"HeLLo"}, "say-hello.com", true},
      {{"a/b"}, "xaab", true},          // "/" counts as "a"
      {{"x"}, "\xff\x80", false},
      {{"aa"}, "\xff\x80", true},      // bytes above 126 count as "a"
      {{"a.b"}, "xa.bx", true},
      {{"a.b"}, "xa-bx", false},
      {{""}, "", true},                 // the empty keyword is in every name
      {{"", "xb"}, "b", true},
      {{"q"}, "", false},
  };
  // A fresh automaton per case keeps keywords apart. In the case of "" and "xb", the name "b"
  // matches because Build passes the root's end mark to its children.
  for (const Case& c : cases) {
    ACAutomaton ac;
    for (const auto& k : c.keywords) ac.Add(k, Type::Substr);
    ac.Build();
    EXPECT_EQ(ac.Match(c.name), c.want) << c.name;
  }
}

TEST(StrMatcher, KeywordAutomatonAgreesWithFoldedSearch) {
  // Random keywords over a small alphabet, checked against a plain search of
  // the folded texts.
  uint32_t x = 12345;
  auto next = [&x] { return x = x * 1103515245u + 12345u; };
  const char alphabet[] = "abAB.-/\x80";
  auto fold = [](std::string s) {
    // Each symbol becomes one distinct byte, so a plain find compares symbols: 'a', 'A', '/' and
    // 0x80 all turn into 'a'.
    for (char& c : s) c = static_cast<char>('a' + 0 + ACAutomaton::Symbol(static_cast<uint8_t>(c)));
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> keywords(1 + next() % 4);
    for (auto& k : keywords) {
      // The lowest bits of such a generator repeat in short cycles, so characters are drawn from
      // higher bits. The modulus 8 leaves out the array's terminating zero.
      for (size_t i = 0, n = 1 + next() % 4; i < n; ++i) k.push_back(alphabet[(next() >> 8) % 8]);
    }
    ACAutomaton ac;
    for (const auto& k : keywords) ac.Add(k, Type::Substr);
    ac.Build();
    for (int t = 0; t < 20; ++t) {
      std::string name;
      // Names have 0 to 9 characters, so the empty name occurs too; it must not match, as every
      // keyword has at least one.
      for (size_t i = 0, n = next() % 10; i < n; ++i) name.push_back(alphabet[(next() >> 8) % 8]);
      bool want = false;
      for (const auto& k : keywords) want = want || fold(name).find(fold(k)) != std::string::npos;
      EXPECT_EQ(ac.Match(name), want) << name;
    }
  }
}

}  // namespace
}  // namespace core::geodata::strmatcher
