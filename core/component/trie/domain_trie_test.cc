/*
 * Checks the domain trie through its public calls: patterns go in with Insert, then answers are
 * read one name at a time with Find or all at once with List. Both helpers turn what the trie
 * returns into plain values, so expectations are simple comparisons. Label splitting is checked
 * first on its own, and several of the names it refuses come back in the Insert test. Several
 * tests call Optimize and expect the answers to stay as they were, since it may change the layout
 * but no result.
 */
#include "core/component/trie/domain_trie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <variant>
#include <string>
#include <vector>

namespace core::trie {
namespace {

// The value Search finds for name, or nullopt when nothing matches.
std::optional<int> Find(const DomainTrie<int>& t, std::string_view name) {
  const Node<int>* n = t.Search(name);
  if (n == nullptr) return std::nullopt;
  // The int is copied out, so the result does not depend on the node staying in place when the
  // trie changes later.
  return n->Data();
}

// Collects the pairs from Foreach into a sorted map, so comparisons do not depend on the order in
// which the trie visits its nodes.
std::map<std::string, int> List(const DomainTrie<int>& t) {
  std::map<std::string, int> out;
  t.Foreach([&](const std::string& name, const int& v) {
    // emplace keeps an existing entry and reports false in second, so a name visited twice fails
    // here instead of vanishing in the map.
    EXPECT_TRUE(out.emplace(name, v).second) << "listed twice: " << name;
  });
  return out;
}

TEST(ValidAndSplitDomain, AcceptsAndRefuses) {
  struct Case {
    std::string name;
    // nullopt means the name is refused, unlike an accepted name that has an empty first label.
    std::optional<std::vector<std::string>> labels;
  };
  const std::vector<Case> cases = {
      {"a.b.c", std::vector<std::string>{"a", "b", "c"}},
      {"A.B.c", std::vector<std::string>{"a", "b", "c"}},
      {".b.c", std::vector<std::string>{"", "b", "c"}},
      {"+.b.c", std::vector<std::string>{"+", "b", "c"}},
      {"*.b", std::vector<std::string>{"*", "b"}},
      {"com", std::vector<std::string>{"com"}},
      {"+", std::vector<std::string>{"+"}},
      {"a_b!.c", std::vector<std::string>{"a_b!", "c"}},
      // Unicode case mapping, not only ASCII.
      {"ÄÖ.ΣΑ", std::vector<std::string>{"äö", "σα"}},
      {"", std::nullopt},
      {".", std::nullopt},
      {"a.b.", std::nullopt},
      {"a..b", std::nullopt},
      {"..b", std::nullopt},
      {"a.", std::nullopt},
      // Wildcards only as whole labels, "+" only first.
      {"*.*.b", std::vector<std::string>{"*", "*", "b"}},
      {"+.*", std::vector<std::string>{"+", "*"}},
      {"*", std::vector<std::string>{"*"}},
      {"x+.com", std::nullopt},
      {"+x.com", std::nullopt},
      {"a+b.c", std::nullopt},
      {"*om", std::nullopt},
      {"a*.b", std::nullopt},
      {"**.b", std::nullopt},
      {"a.+.b", std::nullopt},
      {"+.+.b", std::nullopt},
      {"a.b.+", std::nullopt},
      {"+*.b", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidAndSplitDomain(c.name), c.labels) << c.name;
  }
}

TEST(DomainTrie, RefusedNamesChangeNothing) {
  DomainTrie<int> t;
  // An Error tests true when something went wrong, so ASSERT_FALSE means the insert succeeded. The
  // entry lets the final listing show that refusals neither add nor overwrite.
  ASSERT_FALSE(t.Insert("x.y", 9));
  for (std::string name : {"", "a.b.", "a..b", "..b", ".", "x+.y", "*y", "a.+.y"}) {
    Error err = t.Insert(name, 1);
    ASSERT_TRUE(err) << name;
    EXPECT_TRUE(err.Is(ErrInvalidDomain));
    EXPECT_EQ(err.Message(), "invalid domain");
    EXPECT_EQ(Find(t, name), std::nullopt) << name;
  }
  EXPECT_EQ(List(t), (std::map<std::string, int>{{"x.y", 9}}));
}

// Each case stores patterns with values, then asks names.
struct SearchCase {
  std::string what;
  // Inserted in this order, which matters for a repeated pattern, where the later value must win.
  std::vector<std::pair<std::string, int>> patterns;
  std::vector<std::pair<std::string, std::optional<int>>> lookups;
};

TEST(DomainTrie, SearchPrecedence) {
  const std::optional<int> none;
  // With a.b.c=1, *.b.c=2 and +.b.c=3 stored, d.b.c gives 2, but x.d.b.c gives 3 because a star
  // takes exactly one label. With *.c=1 and .b.c=2, the name b.c gives 1: a leading dot does not
  // cover the bare name, so the star answers.
  const std::vector<SearchCase> cases = {
      {"case", {{"A.B.C", 1}}, {{"a.b.c", 1}, {"A.b.C", 1}, {"b.c", none}}},
      {"lower stored, upper asked", {{"a.b.c", 1}}, {{"A.B.C", 1}}},
      {"star takes one label", {{"*.b.c", 1}}, {{"a.b.c", 1}, {"b.c", none}, {"x.a.b.c", none}}},
      {"leading dot", {{".b.c", 1}}, {{"a.b.c", 1}, {"x.a.b.c", 1}, {"b.c", none}, {".b.c", none}}},
      {"plus", {{"+.b.c", 1}}, {{"b.c", 1}, {"a.b.c", 1}, {"x.a.b.c", 1}, {"ab.c", none}, {"c", none}}},
      {"exact before star before dot",
       {{"a.b.c", 1}, {"*.b.c", 2}, {"+.b.c", 3}},
       {{"a.b.c", 1}, {"d.b.c", 2}, {"x.d.b.c", 3}, {"b.c", 3}}},
      {"exact path without value falls back to star",
       {{"x.a.b.c", 1}, {"*.b.c", 2}},
       {{"a.b.c", 2}, {"x.a.b.c", 1}, {"y.a.b.c", none}}},
      {"deeper wins over nearer wildcard",
       {{"*.c", 1}, {".b.c", 2}},
       {{"a.b.c", 2}, {"z.c", 1}, {"x.z.c", none}, {"b.c", 1}}},
      {"star falls back to dot of level above",
       {{"*.b.c", 1}, {".c", 2}},
       {{"a.b.c", 1}, {"x.a.b.c", 2}, {"q.c", 2}}},
      {"plus alone matches every name", {{"+", 7}}, {{"a", 7}, {"a.b.c", 7}, {"*", 7}}},
      {"star alone matches one label", {{"*", 4}}, {{"a", 4}, {"com", 4}, {"a.b", none}}},
      {"star in the name finds a stored star", {{"*.b.c", 5}}, {{"*.b.c", 5}}},
      {"stored literal star does not need a star", {{"a.*.c", 6}}, {{"a.x.c", 6}, {"a.*.c", 6}}},
      {"second insert keeps the second value", {{"a.b", 1}, {"a.b", 2}}, {{"a.b", 2}}},
      {"refused names find nothing", {{"+", 1}}, {{"", none}, {"a.", none}, {"a..b", none}, {".a", none}}},
      {"unicode case", {{"ДОМЕН.рф", 3}}, {{"домен.РФ", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DomainTrie<int> t;
    // A failed ASSERT returns from the whole test and skips the remaining cases, while a failed
    // EXPECT below lets them go on.
    for (const auto& [p, v] : c.patterns) ASSERT_FALSE(t.Insert(p, v)) << p;
    for (int round = 0; round < 2; ++round) {
      for (const auto& [name, want] : c.lookups) EXPECT_EQ(Find(t, name), want) << name << " round " << round;
      t.Optimize();  // the second round checks that compacting changes no answer
    }
  }
}

TEST(DomainTrie, ForeachListsPatterns) {
  DomainTrie<int> t;
  ASSERT_FALSE(t.Insert("+.b.c", 1));
  ASSERT_FALSE(t.Insert(".d.e", 2));
  ASSERT_FALSE(t.Insert("*.F.g", 3));
  ASSERT_FALSE(t.Insert("x", 4));
  // Four patterns give five names: +.b.c is listed both bare and with its plus, .d.e comes back as
  // +.d.e without a bare d.e, and *.F.g comes back in lower case.
  const std::map<std::string, int> want = {{"b.c", 1}, {"+.b.c", 1}, {"+.d.e", 2}, {"*.f.g", 3}, {"x", 4}};
  EXPECT_EQ(List(t), want);
  t.Optimize();
  EXPECT_EQ(List(t), want);

  DomainTrie<int> plus;
  ASSERT_FALSE(plus.Insert("+", 5));
  // The root's value is never listed; its empty-label child is the empty name.
  EXPECT_EQ(List(plus), (std::map<std::string, int>{{"", 5}}));
}

TEST(DomainTrie, OptimizeKeepsAnswersAcrossShapes) {
  // Many siblings (maps), single children (inline) and a node whose map
  // shrinks to one entry after the second insert moved into it.
  DomainTrie<int> t;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("h" + std::to_string(i) + ".example.com");
  names.push_back("deep.one.two.three.org");
  names.push_back("+.wild.net");
  // Each value is the index of its name, so a mixed-up node shows as a wrong number.
  for (size_t i = 0; i < names.size(); ++i) ASSERT_FALSE(t.Insert(names[i], static_cast<int>(i)));
  auto before = List(t);
  t.Optimize();
  EXPECT_EQ(List(t), before);
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i][0] != '+') {
      EXPECT_EQ(Find(t, names[i]), static_cast<int>(i));
    }
  }
  // Insert after Optimize works as before.
  ASSERT_FALSE(t.Insert("h99.example.com", 99));
  EXPECT_EQ(Find(t, "h99.example.com"), 99);
  // The plus pattern was added last, so its value is 41 with 42 names; h99 went into the trie but
  // not into names.
  EXPECT_EQ(Find(t, "a.b.wild.net"), static_cast<int>(names.size() - 1));
}

TEST(DomainTrie, VeryDeepNamesDoNotExhaustTheStack) {
  // A pattern and a query of 200,000 labels each: every walk is iterative.
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "a.";
  deep += "com";
  DomainTrie<int> t;
  ASSERT_FALSE(t.Insert(deep, 1));
  EXPECT_EQ(Find(t, deep), 1);
  // One label more than the pattern: with no wildcard stored, agreeing on all the other labels is
  // not enough.
  EXPECT_EQ(Find(t, "b." + deep), std::nullopt);
  t.Optimize();
  size_t listed = 0;
  // The comparison adds 0 or 1, so a total of 1 means the name was rebuilt in full and listed
  // once.
  t.Foreach([&](const std::string& name, const int&) { listed += name == deep; });
  EXPECT_EQ(listed, 1u);
  // The new trie must answer from the nodes it took over, and its destructor then has the same
  // deep chain to release.
  DomainTrie<int> moved = std::move(t);
  EXPECT_EQ(Find(moved, deep), 1);
}

TEST(DomainTrie, EmptyValueTypeActsAsSet) {
  // std::monostate carries no data, so only whether Search returns a node matters.
  DomainTrie<std::monostate> t;
  ASSERT_FALSE(t.Insert("+.example.org", {}));
  EXPECT_NE(t.Search("www.example.org"), nullptr);
  EXPECT_EQ(t.Search("example.com"), nullptr);
}

}  // namespace
}  // namespace core::trie
