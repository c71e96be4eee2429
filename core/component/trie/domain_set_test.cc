#include "core/component/trie/domain_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "core/component/trie/domain_trie.h"

namespace core::trie {
namespace {

using SetTrie = DomainTrie<std::monostate>;

std::unique_ptr<DomainSet> Build(const std::vector<std::string>& patterns) {
  SetTrie t;
  for (const auto& p : patterns) EXPECT_FALSE(t.Insert(p, {})) << p;
  return t.NewDomainSet();
}

struct SetCase {
  std::string what;
  std::vector<std::string> patterns;
  std::vector<std::string> in;
  std::vector<std::string> out;
};

TEST(DomainSet, Membership) {
  const std::vector<SetCase> cases = {
      {"plain", {"a.b.c"}, {"a.b.c", "A.B.C"}, {"b.c", "x.a.b.c", "a.b.cc", "aa.b.c"}},
      {"leading dot", {".b.c"}, {"a.b.c", "x.a.b.c"}, {"b.c", "ab.c"}},
      {"plus", {"+.b.c"}, {"b.c", "a.b.c", "x.a.b.c"}, {"ab.c", "c"}},
      {"star", {"*.b.c"}, {"a.b.c", "longer-label.b.c"}, {"b.c", "x.a.b.c"}},
      {"star backtracks to the level above", {"*.c", "*.a.c"}, {"a.c", "z.a.c", "q.c"}, {"c", "x.y.c"}},
      {"star backtracks past a star without dot",
       {"*.b.e", "d.c.*.e"},
       {"d.c.b.e", "x.b.e"},
       {"d.c.b.x.e", "b.e"}},
      {"star searches only its own node for the dot", {"*.c", ".com.b.b"}, {"x.c", "a.com.b.b"}, {"a.c.a.c"}},
      {"plus alone is the empty name", {"+"}, {""}, {"a", "a.b", "+"}},
      {"multi-byte characters", {"пример.рф", "*.例子.测试"}, {"ПРИМЕР.РФ", "www.例子.测试"}, {"пример.ru", "例子.测试"}},
      // Bytes that sort below "*" still meet the node's "+" and "*" edges.
      {"low bytes under plus", {"+.b.c", "x!.b.c"}, {"z!.b.c", "x!.b.c", "$.b.c"}, {"z!.b.cc"}},
      {"low bytes under star", {"*.b.c", "x!.y.b.c"}, {"z!.b.c", "x!.y.b.c"}, {"q!.y.b.c"}},
      {"many siblings", {"a.com", "b.com", "c.com", "+.d.com", "*.e.com"}, {"a.com", "x.d.com", "d.com", "y.e.com"}, {"e.com", "f.com", "com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto set = Build(c.patterns);
    ASSERT_NE(set, nullptr);
    for (const auto& n : c.in) EXPECT_TRUE(set->Has(n)) << n;
    for (const auto& n : c.out) EXPECT_FALSE(set->Has(n)) << n;
  }
}

TEST(DomainSet, NoPatternsNoSet) {
  SetTrie t;
  EXPECT_EQ(t.NewDomainSet(), nullptr);
  DomainSet none;  // stands for no set
  for (std::string n : {"", "a", "a.b"}) EXPECT_FALSE(none.Has(n)) << n;
}

TEST(DomainSet, ValuesAreIgnored) {
  DomainTrie<int> t;
  ASSERT_FALSE(t.Insert("a.b", 1));
  ASSERT_FALSE(t.Insert("+.c.d", 2));
  auto set = t.NewDomainSet();
  ASSERT_NE(set, nullptr);
  EXPECT_TRUE(set->Has("a.b"));
  EXPECT_TRUE(set->Has("x.c.d"));
  EXPECT_FALSE(set->Has("b"));
}

// Text that the two structures could read differently: wildcard characters
// inside labels (refused as patterns; plain characters in a name) and bytes
// that are not UTF-8, some of which reversed by code points would spell a
// stored character. The set answers as the trie, and neither matches a name
// the patterns do not name.
TEST(DomainSet, AgreesWithTrieOnHostileText) {
  const std::vector<std::string> patterns = {
      "x+.com", "*om", "a*b.c", "a.+.com", "+.+.org", "ex*.net",            // refused
      "\xc3\xa0.com", "\xa0\xc3.net", "+.\xff.org", "*.\xc3.io", "+.b.c",  // stored
  };
  SetTrie t;
  size_t stored = 0;
  for (const auto& p : patterns) stored += !t.Insert(p, {});
  ASSERT_EQ(stored, 5u);
  auto set = t.NewDomainSet();
  ASSERT_NE(set, nullptr);
  struct Ask {
    std::string name;
    bool want;
  };
  const std::vector<Ask> asks = {
      {"example.com", false}, {"com", false}, {"x+.com", false}, {"ab.c", false},  {"axb.c", false},
      {"a.b.com", false},     {"a.x.com", false}, {"e.org", false}, {"ex.net", false},
      // Invalid bytes match only themselves.
      {"\xc3\xa0.com", true},   {"\xc3\x80.com", true},   {"\xa0\xc3.com", false}, {"\x80\xc3.com", false},
      {"\xa0\xc3.net", true},   {"\xc3\xa0.net", false},  {"\xc3\x80.net", false},
      {"a.\xff.org", true},     {"\xff.org", true},       {"a.\xfe.org", false},
      {"q.\xc3.io", true},      {"\xc3.io", false},       {"q.\xc3\x80.io", false},
      // Wildcard characters in a name are plain characters.
      {"x+.b.c", true},        {"*.b.c", true},        {"+.b.c", true},        {"b+.c", false},  {"*", false},
  };
  for (const auto& a : asks) {
    EXPECT_EQ(t.Search(a.name) != nullptr, a.want) << a.name;
    EXPECT_EQ(set->Has(a.name), a.want) << a.name;
  }
}

// Random patterns and names over a small alphabet, so that shared prefixes,
// wildcards and backtracking meet often: the set must answer as the trie.
// Half of the names are made from stored patterns, so both answers are common.
TEST(DomainSet, AgreesWithTrieOnRandomPatterns) {
  std::mt19937 rng(20240601);
  // Besides plain labels: wildcard characters inside a label (refused in a
  // pattern) and text that is not UTF-8, some of it a stored character when
  // reversed by code points.
  const std::vector<std::string> words = {"a",  "b",  "ab", "ba", "c",   "com", "co",  "x-y", "z9", "org",
                                          "n1", "nm", "m",  "mn", "net", "ne",  "io",  "i",   "o",  "cn", "a!", "$b",
                                          "a+", "*b", "c*m", "\xc3\xa0", "\xa0\xc3", "\xc3\x80", "\x80\xc3", "\xff"};
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto labels = [&](size_t lo, size_t hi) {
    std::vector<std::string> out(lo + pick(hi - lo + 1));
    for (auto& l : out) l = words[pick(words.size())];
    return out;
  };
  auto join = [](const std::vector<std::string>& parts) {
    std::string s;
    for (size_t k = 0; k < parts.size(); ++k) s += (k ? "." : "") + parts[k];
    return s;
  };

  for (int round = 0; round < 8; ++round) {
    SetTrie t;
    std::vector<std::vector<std::string>> stored;
    const int patterns = 50 + round * 60;
    for (int i = 0; i < patterns; ++i) {
      // Wildcards only as whole labels; "+" only as a leading "+.".
      auto parts = labels(2, 4);
      if (pick(4) == 0) parts[pick(parts.size())] = "*";
      std::string p = join(parts);
      switch (pick(6)) {
        case 0: p = "." + p; break;
        case 1: p = "+." + p; break;
        default: break;
      }
      const bool wild_inside = std::any_of(parts.begin(), parts.end(), [](const std::string& l) {
        return l != "*" && l.find_first_of("*+") != std::string::npos;
      });
      Error err = t.Insert(p, {});
      ASSERT_EQ(bool(err), wild_inside) << p;
      if (!err) stored.push_back(parts);
    }
    auto set = t.NewDomainSet();
    ASSERT_NE(set, nullptr);
    int found = 0;
    const int names = 2000;
    for (int i = 0; i < names; ++i) {
      std::vector<std::string> parts;
      if (pick(2) == 0) {
        parts = labels(1, 6);
      } else {
        // A stored pattern with its "*" filled in and maybe labels in front.
        parts = stored[pick(stored.size())];
        for (auto& l : parts) {
          if (l == "*") l = words[pick(words.size())];
        }
        auto front = labels(0, 2);
        parts.insert(parts.begin(), front.begin(), front.end());
      }
      std::string name = join(parts);
      if (pick(5) == 0) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
      bool want = t.Search(name) != nullptr;
      found += want;
      ASSERT_EQ(set->Has(name), want) << name << " round " << round;
    }
    // The table must really exercise both answers.
    EXPECT_GT(found, names / 10) << "round " << round;
    EXPECT_LT(found, names * 9 / 10) << "round " << round;
  }
}

}  // namespace
}  // namespace core::trie
