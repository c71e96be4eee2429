// Regular expressions on proxy names, in the backtracking dialect that group,
// provider and health-check filters are written in (lookaround, named groups,
// inline options such as (?i)). Compiled by PCRE2 with JIT, in UTF mode with
// Unicode classes (\w, \d match letters and digits of any script); a name
// that is not valid UTF-8 is still searched, its bad bytes matching nothing.
//
// Matching is bounded: a search that exceeds the match limit counts as no
// match rather than running for minutes on a pathological pattern.
//
// Threading: a compiled Regexp is immutable and may be searched from any
// thread at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"

namespace core::pcre {

class Regexp {
 public:
  // The pattern compiled with no options; the error carries PCRE2's message
  // and the offset it points at.
  static Result<std::shared_ptr<const Regexp>> Compile(std::string_view pattern);

  ~Regexp();
  Regexp(const Regexp&) = delete;
  Regexp& operator=(const Regexp&) = delete;

  // Whether the pattern is found anywhere in text (a search, not a
  // whole-text match).
  bool MatchString(std::string_view text) const;
  // The leftmost match and its capture groups (an unset group is empty);
  // empty when nothing matches.
  std::vector<std::string> FindStringSubmatch(std::string_view text) const;
  const std::string& String() const { return pattern_; }

 private:
  struct Code;
  Regexp(std::string pattern, Code* code);

  const std::string pattern_;
  Code* const code_;
};

using RegexpPtr = std::shared_ptr<const Regexp>;

}  // namespace core::pcre
