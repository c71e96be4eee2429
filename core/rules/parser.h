// The rule factory: one rule from its keyword, payload, target, parameters
// and the sub-rule lists. Configuration parsing upper-cases and trims the
// keyword first; logic payloads and rule files pass it as written, so the
// keyword is matched exactly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/constant/rule.h"
#include "core/rules/loaders.h"
#include "core/rules/logic/logic.h"

namespace core::rules {

using logic::SubRules;
using logic::SubRulesPtr;

// An unknown keyword fails with "unsupported rule type <tp>". RULE-SET looks
// its provider up in the process's registry (rules/provider): "rule set
// <name> not found" when it has none of that name.
Result<constant::RulePtr> ParseRule(std::string_view tp, std::string_view payload, std::string_view target,
                                    const std::vector<std::string>& params, SubRulesPtr subRules);

}  // namespace core::rules
