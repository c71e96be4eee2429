// Logic rules: AND, OR and NOT over parenthesised member rules, and SUB-RULE,
// which tests one condition rule and then answers with a named sub-rule list.
// Members are built through the rule factory the constructor is given, with
// an empty target and no sub-rule map.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/error.h"
#include "core/rules/common/base.h"

namespace core::rules::logic {

using RuleList = std::vector<constant::RulePtr>;
// Sub-rule list name -> rules; filled by configuration parsing, then read only.
// The configuration and the tunnel own the map; a SUB-RULE inside it only
// refers to it (owning it would be a cycle that frees nothing).
using SubRules = std::unordered_map<std::string, RuleList>;
using SubRulesPtr = std::shared_ptr<const SubRules>;

// The rule factory's contract: keyword, payload, target, parameters, sub-rule
// map (null inside logic rules and rule files).
using ParseRuleFunc = std::function<Result<constant::RulePtr>(
    std::string_view tp, std::string_view payload, std::string_view target, const std::vector<std::string>& params,
    SubRulesPtr subRules)>;

// The byte positions of a matching "(" and ")" and the rank of that "(".
struct Range {
  int start = 0;
  int end = 0;
  int index = 0;
  // This range lies strictly inside preStart.
  bool containRange(const Range& preStart) const { return preStart.start < start && end < preStart.end; }
};

class Logic final : public common::Base {
 public:
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(const constant::Metadata& metadata) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return ruleType_; }
  bool ShouldResolveIP() const override { return needIP_; }
  bool ShouldFindProcess() const override { return needProcess_; }

 private:
  friend Result<std::shared_ptr<Logic>> NewAND(std::string_view, std::string_view, const ParseRuleFunc&);
  friend Result<std::shared_ptr<Logic>> NewOR(std::string_view, std::string_view, const ParseRuleFunc&);
  friend Result<std::shared_ptr<Logic>> NewNOT(std::string_view, std::string_view, const ParseRuleFunc&);
  friend Result<std::shared_ptr<Logic>> NewSubRule(std::string_view, std::string_view, SubRulesPtr,
                                                   const ParseRuleFunc&);
  friend Result<std::shared_ptr<Logic>> NewLogic(std::string_view, std::string_view, constant::RuleType,
                                                 const ParseRuleFunc&);

  Error parsePayload(std::string_view payload, const ParseRuleFunc& parse);
  std::pair<bool, std::string> matchSubRules(const constant::Metadata& metadata, const std::string& name) const;

  std::string payload_;
  std::string adapter_;
  constant::RuleType ruleType_ = constant::RuleType::AND;
  RuleList rules_;
  std::weak_ptr<const SubRules> subRules_;
  bool needIP_ = false;
  bool needProcess_ = false;
};

Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse);
Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse);
Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse);
// adapter names the sub-rule list. Its needs are taken from the list as
// subRules holds it now; the list need not exist yet. The rule refers to
// subRules without owning it: whoever routes with the rule keeps the map, and
// once the map is gone the rule matches nothing.
Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload, std::string_view adapter, SubRulesPtr subRules,
                                          const ParseRuleFunc& parse);

// The parenthesis ranges of a payload, ordered by the position of "(".
Result<std::vector<Range>> format(std::string_view payload);
// The top-level ranges: not the one spanning the whole payload, none inside
// one already kept.
std::vector<Range> findSubRuleRange(std::string_view payload, const std::vector<Range>& ruleRanges);

}  // namespace core::rules::logic
