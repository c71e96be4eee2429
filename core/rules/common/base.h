// What every basic rule shares: no process lookup and no resolution unless
// the kind says otherwise, the payload error, and the one rule parameter.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/constant/rule.h"

namespace core::rules::common {

// "payloadRule error".
extern const Error ErrPayloadRule;

class Base : public constant::Rule {
 public:
  bool ShouldFindProcess() const override { return false; }
  bool ShouldResolveIP() const override { return false; }
};

// The name host rules test: Metadata::RuleHost without the copy.
inline const std::string& RuleHostOf(const constant::Metadata& m) { return m.SniffHost.empty() ? m.Host : m.SniffHost; }

// A match with the target, or no match with an empty name (callers ignore the
// name then, and a non-match copies nothing).
inline std::pair<bool, std::string> Matched(bool ok, const std::string& adapter) {
  if (ok) return {true, adapter};
  return {false, std::string()};
}

// Some parameter equals "no-resolve" exactly.
bool HasNoResolve(const std::vector<std::string>& params);

}  // namespace core::rules::common
