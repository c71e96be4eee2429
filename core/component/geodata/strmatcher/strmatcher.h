// String matchers of the GeoSite data: the four pattern types, one matcher per
// type, and MphMatcherGroup, which answers for a whole list at once with a
// two-level minimal perfect hash table (full and domain patterns), a keyword
// automaton and regular expressions, in that order of cost.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/error.h"

namespace re2 {
class RE2;
}

namespace core::geodata::strmatcher {

enum class Type : uint8_t { Full = 0, Substr = 1, Domain = 2, Regex = 3 };

// ASCII letters lowered; every other byte kept.
std::string ToLowerASCII(std::string_view s);

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view s) const = 0;
  virtual std::string String() const = 0;
};

// The matcher of one pattern; a regular expression that does not compile
// gives the compiler's error.
Result<std::shared_ptr<const Matcher>> New(Type t, std::string_view pattern);

class IndexMatcher {
 public:
  virtual ~IndexMatcher() = default;
  // The ids of the patterns that match; empty when none does.
  virtual std::vector<uint32_t> Match(std::string_view input) const = 0;
};

// RK: h = h * 16777619 + byte, bytes from the last to the first (32-bit).
uint32_t RollingHash(std::string_view s);
// The seeded 64-bit table hash (the fallback string hash of a well-known
// runtime, keys all 1); the table's slot choice depends on it bit for bit.
uint64_t strhashFallback(std::string_view s, uint64_t seed);

class ACAutomaton;

class MphMatcherGroup final : public IndexMatcher {
 public:
  MphMatcherGroup();
  ~MphMatcherGroup() override;
  MphMatcherGroup(const MphMatcherGroup&) = delete;
  MphMatcherGroup& operator=(const MphMatcherGroup&) = delete;

  // Returns the id every pattern gets (1). Patterns added after Build are
  // not reachable.
  Result<uint32_t> AddPattern(std::string_view pattern, Type t);
  // The Full/Domain half of AddPattern on an already lower-cased pattern.
  void AddFullOrDomainPattern(std::string_view pattern, Type t);
  void Build();
  // The input is expected lower-cased (the domain matcher does that).
  std::vector<uint32_t> Match(std::string_view input) const override;
  bool MatchAny(std::string_view input) const;
  bool Lookup(uint32_t h, std::string_view s) const;

  // For tests and benchmarks: the table's sizes.
  size_t RuleCount() const { return rules_.size(); }
  size_t Level0Size() const { return level0_.size(); }
  size_t Level1Size() const { return level1_.size(); }

 private:
  struct OtherMatcher {
    std::shared_ptr<const Matcher> m;
    uint32_t id;
  };
  std::unique_ptr<ACAutomaton> ac_;
  std::vector<OtherMatcher> otherMatchers_;
  std::vector<std::string> rules_;
  std::vector<uint32_t> level0_;
  uint32_t level0Mask_ = 0;
  std::vector<uint32_t> level1_;
  uint32_t level1Mask_ = 0;
  uint32_t count_ = 1;
  std::unordered_map<std::string, uint32_t> ruleMap_;
};

std::unique_ptr<MphMatcherGroup> NewMphMatcherGroup();

// The keyword automaton over reversed keywords, on the 53-symbol alphabet
// (letters folded to one case, every byte outside the table counts as "a").
class ACAutomaton {
 public:
  static constexpr int kSymbols = 53;
  // The symbol of every byte value.
  static int Symbol(uint8_t c);

  ACAutomaton();
  void Add(std::string_view keyword, Type t);
  void Build();
  bool Match(std::string_view s) const;
  size_t StateCount() const { return trie_.size(); }

 private:
  struct Edge {
    bool edgeType = false;  // true: a trie edge; false: a fail edge
    uint32_t nextNode = 0;
  };
  struct MatchType {
    Type matchType = Type::Full;
    bool exist = false;
  };
  uint32_t newNode();
  std::vector<std::array<Edge, kSymbols>> trie_;
  std::vector<uint32_t> fail_;
  std::vector<MatchType> exists_;
  uint32_t count_ = 0;
};

}  // namespace core::geodata::strmatcher
