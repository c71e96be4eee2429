/*
 * Builds AND, OR, NOT and SUB-RULE rules out of parenthesised text and matches them against
 * connection metadata. Each builder goes through parsePayload, which pairs up the parentheses,
 * keeps the top-level groups and turns each group into a member by way of the rule factory; a
 * nested logic keyword makes the factory come back here, so nesting is plain recursion. The
 * builders then combine what the members need and render the payload text. After construction only
 * Match runs, and it switches on the stored rule type.
 */
#include "core/rules/logic/logic.h"

#include <algorithm>

namespace core::rules::logic {

namespace {

// A "(" with a ")" after it on the same line.
bool HasParenPair(std::string_view payload) {
  // Only the first "(" of a line is looked at, which is enough: a ")" that follows a later "("
  // also follows the first. "(DOMAIN,a.com\n)" fails, since line one has no ")" and line two has
  // no "(".
  size_t line_start = 0;
  for (;;) {
    const size_t nl = payload.find('\n', line_start);
    std::string_view line = payload.substr(line_start, nl == std::string_view::npos ? std::string_view::npos : nl - line_start);
    const size_t open = line.find('(');
    if (open != std::string_view::npos && line.find(')', open + 1) != std::string_view::npos) return true;
    if (nl == std::string_view::npos) return false;
    // May equal payload.size() when the text ends in a newline; find then gives npos and substr an
    // empty line, so the loop ends with false.
    line_start = nl + 1;
  }
}

// Takes the inside of one group, without its parentheses, and cuts the keyword off at the first
// comma. A group with no comma is an error that quotes the group.
Result<constant::RulePtr> payloadToRule(std::string_view subPayload, const ParseRuleFunc& parse) {
  const size_t comma = subPayload.find(',');
  if (comma == std::string_view::npos) return Error::New("[" + std::string(subPayload) + "] format is error");
  const std::string_view tp = subPayload.substr(0, comma);
  const std::string_view rest = subPayload.substr(comma + 1);
  // Nested logic gets the whole remainder uncut, because its commas belong to inner groups:
  // "AND,(DOMAIN,a.com),(NETWORK,udp)" passes on "(DOMAIN,a.com),(NETWORK,udp)".
  if (tp == "AND" || tp == "OR" || tp == "NOT") return parse(tp, rest, "", {}, nullptr);
  // Refused here because the factory itself knows both keywords and would try to build them.
  if (tp == "MATCH" || tp == "SUB-RULE") {
    return Error::New("unsupported rule type [" + std::string(tp) + "] on logic rule");
  }
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t c = rest.find(',', start);
    pieces.emplace_back(rest.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  const std::string payload = pieces.front();
  pieces.erase(pieces.begin());
  return parse(tp, payload, "", pieces, nullptr);
}

// Uses the rule type's own name, not the keyword that was parsed, so a DOMAIN member shows as
// "(Domain,a.com)".
std::string Member(const constant::Rule& r) {
  return "(" + std::string(constant::String(r.RuleType())) + "," + r.Payload() + ")";
}

}  // namespace

// Pairs parentheses with a stack of open ones. "((A,1),(B,(C,2)))" closes as 1-5, 10-14, 7-15,
// 0-16, and the sort by opening rank gives 0-16, 1-5, 7-15, 10-14.
Result<std::vector<Range>> format(std::string_view payload) {
  std::vector<Range> stack;
  std::vector<Range> ranges;
  int opened = 0;
  for (size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      stack.push_back(Range{static_cast<int>(i), 0, opened++});
    } else if (payload[i] == ')') {
      if (stack.empty()) return Error::New("missing '('");
      Range r = stack.back();
      stack.pop_back();
      r.end = static_cast<int>(i);
      ranges.push_back(r);
    }
  }
  if (!stack.empty()) return Error::New("format error is missing )");
  // Puts an enclosing range before those inside it, which findSubRuleRange relies on.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.index < b.index; });
  return ranges;
}

// One pass suffices because parents come first. For the ranges 0-16, 1-5, 7-15, 10-14 of a 17-byte
// payload it skips 0-16, keeps 1-5 and 7-15, and drops 10-14 as part of 7-15.
std::vector<Range> findSubRuleRange(std::string_view payload, const std::vector<Range>& ruleRanges) {
  std::vector<Range> kept;
  const int last = static_cast<int>(payload.size()) - 1;
  for (const Range& r : ruleRanges) {
    // Dropping the outer pair lets its children count as top level. A payload that is one single
    // group therefore yields no members at all.
    if (r.start == 0 && r.end == last) continue;
    bool inside = false;
    // containRange reads backwards: it is true when r lies inside k.
    for (const Range& k : kept) inside = inside || r.containRange(k);
    if (!inside) kept.push_back(r);
  }
  return kept;
}

// Appends one member per top-level group, in text order, and stops at the first failure. Text
// between the groups is never looked at.
Error Logic::parsePayload(std::string_view payload, const ParseRuleFunc& parse) {
  if (!HasParenPair(payload)) return Error::New("payload format error");
  auto ranges = format(payload);
  if (!ranges.ok()) return ranges.error();
  for (const Range& r : findSubRuleRange(payload, *ranges)) {
    // Cuts off both parentheses: for range 1-5 this is substr(2, 3), "A,1".
    auto rule = payloadToRule(payload.substr(r.start + 1, r.end - r.start - 1), parse);
    if (!rule.ok()) return rule.error();
    rules_.push_back(*rule);
  }
  return {};
}

// Common part of AND, OR and NOT. A need of one member becomes a need of the whole rule; payload_
// stays empty for the caller to fill in.
Result<std::shared_ptr<Logic>> NewLogic(std::string_view payload, std::string_view adapter, constant::RuleType type,
                                        const ParseRuleFunc& parse) {
  auto l = std::make_shared<Logic>();
  l->adapter_ = std::string(adapter);
  l->ruleType_ = type;
  if (Error e = l->parsePayload(payload, parse)) return e;
  for (const auto& r : l->rules_) {
    l->needIP_ = l->needIP_ || r->ShouldResolveIP();
    l->needProcess_ = l->needProcess_ || r->ShouldFindProcess();
  }
  return l;
}

Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse) {
  auto l = NewLogic(payload, adapter, constant::RuleType::AND, parse);
  if (!l.ok()) return l;
  std::string p;
  // An empty p marks the first member, so no separator comes before it; with no members the
  // payload ends up as "()".
  for (const auto& r : (*l)->rules_) p += (p.empty() ? "" : " && ") + Member(*r);
  (*l)->payload_ = "(" + p + ")";
  return l;
}

Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse) {
  auto l = NewLogic(payload, adapter, constant::RuleType::OR, parse);
  if (!l.ok()) return l;
  std::string p;
  for (const auto& r : (*l)->rules_) p += (p.empty() ? "" : " || ") + Member(*r);
  (*l)->payload_ = "(" + p + ")";
  return l;
}

Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse) {
  auto l = NewLogic(payload, adapter, constant::RuleType::NOT, parse);
  if (!l.ok()) return l;
  // Match reads rules_[0] unchecked, so the count is settled here. "(DOMAIN,a)" counts as zero
  // members; the group needs an outer pair, "((DOMAIN,a))".
  if ((*l)->rules_.size() != 1) return Error::New("not rule must contain one rule");
  (*l)->payload_ = "(!" + Member(*(*l)->rules_[0]) + ")";
  return l;
}

Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload, std::string_view adapter, SubRulesPtr subRules,
                                          const ParseRuleFunc& parse) {
  // The added pair becomes the spanning range that findSubRuleRange skips, so "(DOMAIN,a)" counts
  // as one member here where NOT would find none.
  const std::string wrapped = "(" + std::string(payload) + ")";
  auto l = std::make_shared<Logic>();
  l->adapter_ = std::string(adapter);
  l->ruleType_ = constant::RuleType::SubRules;
  if (Error e = l->parsePayload(wrapped, parse)) return e;
  if (l->rules_.size() != 1) return Error::New("Sub-Rule rule must contain one rule");
  // The list's needs, not the condition's: the condition alone never makes
  // the tunnel resolve or look up a process.
  if (subRules) {
    if (auto it = subRules->find(l->adapter_); it != subRules->end()) {
      for (const auto& r : it->second) {
        l->needIP_ = l->needIP_ || r->ShouldResolveIP();
        l->needProcess_ = l->needProcess_ || r->ShouldFindProcess();
      }
    }
  }
  l->subRules_ = subRules;
  // Kept as written, unlike the rendered payloads of AND, OR and NOT.
  l->payload_ = std::string(payload);
  return l;
}

// The locked pointer keeps the map alive for the whole walk. The first matching rule's own answer
// is returned, so the target comes from the list; a nested SUB-RULE without a match just lets the
// walk go on.
std::pair<bool, std::string> Logic::matchSubRules(const constant::Metadata& metadata, const std::string& name) const {
  const SubRulesPtr subRules = subRules_.lock();
  if (!subRules) return {false, std::string()};
  auto it = subRules->find(name);
  if (it == subRules->end()) return {false, std::string()};
  for (const auto& r : it->second) {
    auto m = r->Match(metadata);
    if (m.first) return m;
  }
  return {false, std::string()};
}

// Stops at the first member that settles the answer. With no members AND matches everything and OR
// nothing. On a failed match AND still returns its target, while the other types return an empty
// name.
std::pair<bool, std::string> Logic::Match(const constant::Metadata& metadata) const {
  switch (ruleType_) {
    case constant::RuleType::SubRules:
      // Here adapter_ is the name of a list to look up, not a target to return.
      if (rules_[0]->Match(metadata).first) return matchSubRules(metadata, adapter_);
      return {false, std::string()};
    case constant::RuleType::NOT:
      if (!rules_[0]->Match(metadata).first) return {true, adapter_};
      return {false, std::string()};
    case constant::RuleType::OR:
      for (const auto& r : rules_) {
        if (r->Match(metadata).first) return {true, adapter_};
      }
      return {false, std::string()};
    default:  // AND
      for (const auto& r : rules_) {
        if (!r->Match(metadata).first) return {false, adapter_};
      }
      return {true, adapter_};
  }
}

}  // namespace core::rules::logic
