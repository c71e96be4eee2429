/*
 * Splits domain names into labels and refuses malformed ones. SplitLowered checks structure over
 * views of text that is already lower-cased; ValidAndSplitDomain lower-cases a pattern, runs that
 * check, then applies the wildcard rules.
 */
#include "core/component/trie/domain_trie.h"

namespace core::trie {

const Error ErrInvalidDomain = Error::New("invalid domain");

namespace internal {

bool SplitLowered(std::string_view lowered, LabelViews* labels) {
  labels->clear();
  if (!lowered.empty() && lowered.back() == '.') return false;
  size_t start = 0;
  while (true) {
    size_t dot = lowered.find('.', start);
    if (dot == std::string_view::npos) {
      labels->push_back(lowered.substr(start));
      break;
    }
    labels->push_back(lowered.substr(start, dot - start));
    start = dot + 1;
  }
  // Only the first label may be empty, and a single label must not be.
  if (labels->size() == 1) return !labels->front().empty();
  for (size_t i = 1; i < labels->size(); ++i) {
    if ((*labels)[i].empty()) return false;
  }
  return true;
}

}  // namespace internal

std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain) {
  std::string lowered = internal::ToLower(domain);
  internal::LabelViews views;
  if (!internal::SplitLowered(lowered, &views)) return std::nullopt;
  for (size_t i = 0; i < views.size(); ++i) {
    std::string_view l = views[i];
    // "+.b.c" passes, while in "a.+.c" the "+" has index 1, falls through to the next check and is
    // refused.
    if (l == "*" || (i == 0 && l == "+")) continue;
    if (l.find_first_of("*+") != std::string_view::npos) return std::nullopt;
  }
  // The labels are copied because the views point into lowered, which dies on return.
  return std::vector<std::string>(views.begin(), views.end());
}

}  // namespace core::trie
