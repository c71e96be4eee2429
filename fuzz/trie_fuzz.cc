// fuzz-deps: core_component_trie
// Domain patterns as a rule provider or the hosts section writes them, and
// the names that are looked up. The input is patterns, one a line, then a NUL
// byte, then names, one a line. The patterns go into a DomainTrie; the set
// built from it must answer every name the trie accepts as the trie does
// (each name, each pattern, and each with a label in front), wherever the
// two are meant to agree (see Comparable). Optimize must change no answer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/component/trie/domain_trie.h"

using namespace core;

namespace {

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty() && out.size() < 256) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

// The set answers as the trie only for patterns whose "*" stands as a whole
// label and whose "+" stands only in a leading "+." label, and not for the
// pattern "+" on its own (every name in the trie, only the empty name in the
// set).
bool Comparable(std::string_view pattern) {
  if (pattern == "+") return false;
  if (pattern.starts_with("+.")) pattern.remove_prefix(2);
  size_t start = 0;
  for (size_t i = 0; i <= pattern.size(); ++i) {
    if (i < pattern.size() && pattern[i] != '.') continue;
    std::string_view label = pattern.substr(start, i - start);
    if (label.find('+') != std::string_view::npos) return false;
    if (label.size() > 1 && label.find('*') != std::string_view::npos) return false;
    start = i + 1;
  }
  return true;
}

// A name the trie refuses, or one with a leading dot, finds nothing by
// definition; the set is not asked about such names.
bool Searchable(std::string_view name) {
  auto labels = trie::ValidAndSplitDomain(name);
  return labels && !labels->front().empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  const std::vector<std::string_view> patterns = Lines(in.substr(0, nul));
  std::vector<std::string> names;
  if (nul != std::string_view::npos) {
    for (std::string_view n : Lines(in.substr(nul + 1))) names.emplace_back(n);
  }
  trie::DomainTrie<int> t;
  bool comparable = true;
  for (size_t i = 0; i < patterns.size(); ++i) {
    names.emplace_back(patterns[i]);
    names.push_back("x." + std::string(patterns[i]));
    const bool valid = trie::ValidAndSplitDomain(patterns[i]).has_value();
    if (valid) comparable = comparable && Comparable(patterns[i]);
    if (bool(t.Insert(patterns[i], static_cast<int>(i))) == valid) {
      std::fprintf(stderr, "Insert of \"%.*s\" disagrees with ValidAndSplitDomain\n",
                   static_cast<int>(patterns[i].size()), patterns[i].data());
      std::abort();
    }
  }
  size_t listed = 0;
  t.Foreach([&](const std::string&, const int&) { ++listed; });

  auto set = t.NewDomainSet();
  if ((set == nullptr) != (listed == 0)) std::abort();
  std::vector<const trie::Node<int>*> before;
  for (const std::string& n : names) {
    const trie::Node<int>* node = t.Search(n);
    before.push_back(node);
    if (!set || !comparable || !Searchable(n)) continue;
    if (set->Has(n) != (node != nullptr)) {
      std::fprintf(stderr, "set and trie disagree on \"%s\": trie %d, set %d\n", n.c_str(), node != nullptr,
                   set->Has(n));
      std::abort();
    }
  }
  std::vector<int> values;
  for (const auto* node : before) values.push_back(node ? node->Data() : -1);
  t.Optimize();
  for (size_t i = 0; i < names.size(); ++i) {
    const trie::Node<int>* node = t.Search(names[i]);
    if ((node ? node->Data() : -1) != values[i]) {
      std::fprintf(stderr, "Optimize changed the answer for \"%s\"\n", names[i].c_str());
      std::abort();
    }
  }
  size_t relisted = 0;
  t.Foreach([&](const std::string&, const int&) { ++relisted; });
  if (relisted != listed) std::abort();
  return 0;
}
