/*
 * Matches names against patterns, either singly through the classes New hands out, or a whole list
 * at once through MphMatcherGroup. A group is filled by AddPattern, then Build turns the collected
 * map into a two-level table and completes the keyword automaton; queries are valid only after
 * that. The rolling hash and the automaton both run from the last byte to the first, so one
 * backward pass yields the hash of every suffix of a name.
 */
#include "core/component/geodata/strmatcher/strmatcher.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <re2/re2.h>

namespace core::geodata::strmatcher {

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

namespace {

class fullMatcher final : public Matcher {
 public:
  explicit fullMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view s) const override { return s == p_; }
  std::string String() const override { return "full:" + p_; }

 private:
  std::string p_;
};

class substrMatcher final : public Matcher {
 public:
  explicit substrMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view s) const override { return s.find(p_) != std::string_view::npos; }
  std::string String() const override { return "keyword:" + p_; }

 private:
  std::string p_;
};

class domainMatcher final : public Matcher {
 public:
  explicit domainMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view s) const override {
    if (!s.ends_with(p_)) return false;
    if (s.size() == p_.size()) return true;
    // The byte before the suffix must be a dot, so that only whole labels match. For
    // "badexample.com" (14 bytes) and "example.com" (11) it is s[2], a 'd', and the match fails.
    return s[s.size() - p_.size() - 1] == '.';
  }
  std::string String() const override { return "domain:" + p_; }

 private:
  std::string p_;
};

class regexMatcher final : public Matcher {
 public:
  explicit regexMatcher(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
  bool Match(std::string_view s) const override {
    // PartialMatch is unanchored: the expression may match anywhere in s unless it carries its own
    // ^ and $.
    return re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *re_);
  }
  std::string String() const override { return "regexp:" + re_->pattern(); }

 private:
  std::unique_ptr<re2::RE2> re_;
};

constexpr uint32_t kPrimeRK = 16777619;

constexpr uint64_t kM1 = 0xea38ec9079f01541ull;
constexpr uint64_t kM2 = 0x2723a30d96da1399ull;
constexpr uint64_t kM3 = 0x83cf8eadf876d2d7ull;
constexpr uint64_t kM4 = 0xdbcfc27b643df693ull;

inline uint64_t rotl31(uint64_t x) { return (x << 31) | (x >> 33); }
inline uint64_t read64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  // Words are read as little-endian on every host, so a key hashes to the same value everywhere.
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline uint64_t read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
inline uint64_t mix(uint64_t h, uint64_t w) { return rotl31((h ^ w) * kM1) * kM2; }

// 1 for v <= 1, else 2 to the power of v's bit length.
uint32_t nextPow2(uint32_t v) {
  if (v <= 1) return 1;
  // A power of two is doubled as well: 4 has bit length 3 and gives 8. From v = 2 on, the result
  // is therefore larger than v.
  return uint32_t{1} << std::bit_width(v);
}

// The 53-symbol alphabet of the keyword automaton.
constexpr std::array<uint8_t, 256> kSymbolTable = [] {
  std::array<uint8_t, 256> t{};  // everything else: 0, the letter a
  for (int c = 0; c < 26; ++c) {
    t['a' + c] = static_cast<uint8_t>(c);
    t['A' + c] = static_cast<uint8_t>(c);
  }
  // The position in this string fixes the symbol: '!' is 26, '-' is 39 and '~' is 42, directly
  // below the digits at 43 to 52.
  const char punct[] = "!$&'()*+,;=:%-._~";
  for (int i = 0; i < 17; ++i) t[static_cast<uint8_t>(punct[i])] = static_cast<uint8_t>(26 + i);
  for (int d = 0; d < 10; ++d) t['0' + d] = static_cast<uint8_t>(43 + d);
  return t;
}();

}  // namespace

// Patterns are stored as given, without lowering, so these matchers are case-sensitive, unlike the
// table and keyword parts of a group.
Result<std::shared_ptr<const Matcher>> New(Type t, std::string_view pattern) {
  switch (t) {
    case Type::Full:
      return std::shared_ptr<const Matcher>(std::make_shared<fullMatcher>(std::string(pattern)));
    case Type::Substr:
      return std::shared_ptr<const Matcher>(std::make_shared<substrMatcher>(std::string(pattern)));
    case Type::Domain:
      return std::shared_ptr<const Matcher>(std::make_shared<domainMatcher>(std::string(pattern)));
    case Type::Regex: {
      re2::RE2::Options opt;
      // The compile error goes back to the caller through re->error(), so RE2 need not log it too.
      opt.set_log_errors(false);
      auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opt);
      if (!re->ok()) return Error::New(re->error());
      return std::shared_ptr<const Matcher>(std::make_shared<regexMatcher>(std::move(re)));
    }
  }
  return Error::New("unknown matcher type");
}

uint32_t RollingHash(std::string_view s) {
  uint32_t h = 0;
  // Going backwards means that putting a byte in front of s costs one more step: the hash of
  // ".com" is the hash of "com" times kPrimeRK plus '.'.
  for (size_t i = s.size(); i-- > 0;) h = h * kPrimeRK + static_cast<uint8_t>(s[i]);
  return h;
}

uint64_t strhashFallback(std::string_view str, uint64_t seed) {
  const auto* p = reinterpret_cast<const uint8_t*>(str.data());
  uint64_t s = str.size();
  uint64_t h = seed + s;
  // A string of exactly 32 bytes skips the rounds and goes to the last tail branch. One of 64
  // bytes takes two rounds and leaves s at 0, so no tail is mixed in.
  if (s > 32) {
    uint64_t a = h, b = seed, c = seed, d = seed;
    while (s >= 32) {
      a = rotl31((a ^ read64(p)) * kM1) * kM2;
      b = rotl31((b ^ read64(p + 8)) * kM2) * kM3;
      c = rotl31((c ^ read64(p + 16)) * kM3) * kM4;
      d = rotl31((d ^ read64(p + 24)) * kM4) * kM1;
      p += 32;
      s -= 32;
    }
    h = a ^ b ^ c ^ d;
  }
  if (s == 0) {
  } else if (s < 4) {
    h ^= uint64_t{p[0]};
    // The three reads cover lengths 1 to 3 without a branch each: for s = 2 they take bytes 0, 1,
    // 1, and for s = 3 bytes 0, 1, 2.
    h ^= uint64_t{p[s >> 1]} << 8;
    h ^= uint64_t{p[s - 1]} << 16;
    h = rotl31(h * kM1) * kM2;
  } else if (s <= 8) {
    h ^= read32(p);
    // The second read ends at the last byte and may overlap the first: for s = 5 they cover bytes
    // 0-3 and 1-4. The longer branches overlap their reads in the same way.
    h ^= read32(p + s - 4) << 32;
    h = rotl31(h * kM1) * kM2;
  } else if (s <= 16) {
    h = mix(h, read64(p));
    h = mix(h, read64(p + s - 8));
  } else {
    h = mix(h, read64(p));
    h = mix(h, read64(p + 8));
    h = mix(h, read64(p + s - 16));
    h = mix(h, read64(p + s - 8));
  }
  h ^= h >> 29;
  h *= kM3;
  h ^= h >> 32;
  return h;
}

MphMatcherGroup::MphMatcherGroup() = default;
MphMatcherGroup::~MphMatcherGroup() = default;

std::unique_ptr<MphMatcherGroup> NewMphMatcherGroup() { return std::make_unique<MphMatcherGroup>(); }

Result<uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, Type t) {
  switch (t) {
    case Type::Substr:
      if (!ac_) ac_ = std::make_unique<ACAutomaton>();
      // Keywords need no lowering here, since Symbol folds the case of both keyword and input.
      ac_->Add(pattern, t);
      break;
    case Type::Full:
    case Type::Domain:
      AddFullOrDomainPattern(ToLowerASCII(pattern), t);
      break;
    case Type::Regex: {
      auto m = New(Type::Regex, pattern);
      if (!m.ok()) return m.error();
      otherMatchers_.push_back({std::move(*m), count_});
      break;
    }
  }
  return count_;
}

void MphMatcherGroup::AddFullOrDomainPattern(std::string_view pattern, Type t) {
  const uint32_t h = RollingHash(pattern);
  if (t == Type::Domain) {
    std::string dotted;
    dotted.reserve(pattern.size() + 1);
    dotted.push_back('.');
    dotted.append(pattern);
    // A domain takes two keys, ".example.com" for subdomains and "example.com" for the name
    // itself. The dotted hash is derived from h by one more rolling step.
    ruleMap_[std::move(dotted)] = h * kPrimeRK + '.';
  }
  ruleMap_[std::string(pattern)] = h;
}

void MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  // Lookup indexes rules_ without a size check, so the table must hold at least one key.
  if (ruleMap_.empty()) ruleMap_["empty___"] = RollingHash("empty___");
  const auto n = static_cast<uint32_t>(ruleMap_.size());
  // For 5000 keys level 0 gets 2048 buckets (1250 rounded up) and level 1 gets 8192 slots. Sizes
  // are powers of two so that size - 1 works as the mask.
  level0_.assign(nextPow2(n / 4), 0);
  level0Mask_ = static_cast<uint32_t>(level0_.size() - 1);
  level1_.assign(nextPow2(n), 0);
  level1Mask_ = static_cast<uint32_t>(level1_.size() - 1);

  std::vector<std::vector<uint32_t>> buckets(level0_.size());
  rules_.reserve(n);
  for (auto& [key, h] : ruleMap_) {
    buckets[h & level0Mask_].push_back(static_cast<uint32_t>(rules_.size()));
    rules_.push_back(key);
  }
  ruleMap_ = {};

  std::vector<uint32_t> order;
  for (uint32_t b = 0; b < buckets.size(); ++b) {
    if (!buckets[b].empty()) order.push_back(b);
  }
  // The fullest buckets are placed first, while most slots are free, because all members of a
  // bucket must fit under one common seed.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t x, uint32_t y) { return buckets[x].size() > buckets[y].size(); });

  std::vector<bool> occupied(level1_.size());
  std::vector<uint32_t> placed;
  for (uint32_t b : order) {
    const auto& members = buckets[b];
    for (uint32_t seed = 0;; ++seed) {
      placed.clear();
      bool ok = true;
      for (uint32_t i : members) {
        const uint32_t slot = static_cast<uint32_t>(strhashFallback(rules_[i], seed)) & level1Mask_;
        // The slot may be held by an earlier bucket or by a member of this one placed a moment
        // ago; either way the seed is rejected.
        if (occupied[slot]) {
          ok = false;
          break;
        }
        occupied[slot] = true;
        placed.push_back(slot);
        level1_[slot] = i;
      }
      if (ok) {
        level0_[b] = seed;
        break;
      }
      // Release just the slots this attempt took. Their stale level1_ entries are harmless,
      // because Lookup compares the whole key.
      for (uint32_t slot : placed) occupied[slot] = false;
    }
  }
}

// h must be RollingHash(s), as it selects the bucket whose seed is used. An unknown s still lands
// on some slot, and the final comparison rejects it.
bool MphMatcherGroup::Lookup(uint32_t h, std::string_view s) const {
  const uint32_t seed = level0_[h & level0Mask_];
  const uint32_t slot = static_cast<uint32_t>(strhashFallback(s, seed)) & level1Mask_;
  return rules_[level1_[slot]] == s;
}

bool MphMatcherGroup::MatchAny(std::string_view input) const {
  uint32_t h = 0;
  for (size_t j = input.size(); j-- > 0;) {
    h = h * kPrimeRK + static_cast<uint8_t>(input[j]);
    if (input[j] == '.' && Lookup(h, input.substr(j))) return true;
  }
  if (Lookup(h, input)) return true;
  if (ac_ && ac_->Match(input)) return true;
  for (const OtherMatcher& m : otherMatchers_) {
    if (m.m->Match(input)) return true;
  }
  return false;
}

std::vector<uint32_t> MphMatcherGroup::Match(std::string_view input) const {
  if (MatchAny(input)) return {count_};
  return {};
}

int ACAutomaton::Symbol(uint8_t c) { return kSymbolTable[c]; }

ACAutomaton::ACAutomaton() { (void)newNode(); }

uint32_t ACAutomaton::newNode() {
  trie_.emplace_back();  // every edge a fail edge to the root
  fail_.push_back(0);
  exists_.push_back({Type::Full, false});
  return static_cast<uint32_t>(trie_.size() - 1);
}

void ACAutomaton::Add(std::string_view keyword, Type t) {
  uint32_t node = 0;
  for (size_t i = keyword.size(); i-- > 0;) {
    const int c = Symbol(static_cast<uint8_t>(keyword[i]));
    if (!trie_[node][c].edgeType) {
      ++count_;
      // newNode may reallocate trie_, so the edge is indexed again afterwards and no reference is
      // held across the call.
      const uint32_t next = newNode();
      trie_[node][c] = {true, next};
    }
    node = trie_[node][c].nextNode;
  }
  exists_[node] = {t, true};
}

void ACAutomaton::Build() {
  std::vector<uint32_t> queue;
  for (int c = 0; c < kSymbols; ++c) {
    if (trie_[0][c].edgeType) {
      const uint32_t v = trie_[0][c].nextNode;
      fail_[v] = 0;
      // An empty keyword (a keyword end at the root) is in every name.
      if (exists_[0].exist) exists_[v] = {Type::Substr, true};
      queue.push_back(v);
    }
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t u = queue[head];
    for (int c = 0; c < kSymbols; ++c) {
      // The queue runs in order of depth, and the fail state is shallower than u, so its edges are
      // already complete here.
      const uint32_t via_fail = trie_[fail_[u]][c].nextNode;
      if (trie_[u][c].edgeType) {
        const uint32_t v = trie_[u][c].nextNode;
        fail_[v] = via_fail;
        // A keyword may end inside a longer one. With reversed keywords "c" and "acb", state "ac"
        // fails to "c" and inherits its end mark.
        if (exists_[via_fail].exist) exists_[v] = {Type::Substr, true};
        queue.push_back(v);
      } else {
        // Missing edges are filled with the fail target, which lets Match take exactly one step
        // per byte and never walk back.
        trie_[u][c] = {false, via_fail};
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view s) const {
  uint32_t node = 0;
  if (s.empty()) return exists_[0].exist;
  for (size_t i = s.size(); i-- > 0;) {
    node = trie_[node][Symbol(static_cast<uint8_t>(s[i]))].nextNode;
    if (exists_[node].exist) return true;
  }
  return false;
}

}  // namespace core::geodata::strmatcher
