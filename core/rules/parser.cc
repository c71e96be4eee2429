/*
 * Maps a rule keyword to the constructor that builds the rule and brings the different return
 * types to one result type. Logic rules are handed this same function as their factory, so a
 * member inside AND, OR, NOT or SUB-RULE takes the same path as a top-level rule. Constructor
 * errors are passed on unchanged, and a keyword that matches no branch ends in an error.
 */
#include "core/rules/parser.h"

#include "core/log/log.h"
#include "core/rules/common/domain.h"
#include "core/rules/common/geoip.h"
#include "core/rules/common/geosite.h"
#include "core/rules/common/inbound.h"
#include "core/rules/common/ip.h"
#include "core/rules/common/misc.h"
#include "core/rules/common/port.h"
#include "core/rules/common/process.h"
#include "core/rules/provider/provider.h"

namespace core::rules {

namespace {

// Widens a result holding a concrete rule type to one holding the base pointer; an error passes
// through as it is.
template <class T>
Result<constant::RulePtr> Up(Result<std::shared_ptr<T>> r) {
  if (!r.ok()) return r.error();
  return constant::RulePtr(std::move(*r));
}

// Wraps ParseRule once, on first use, and hands out a reference to that single object for every
// logic rule.
const logic::ParseRuleFunc& Factory() {
  static const logic::ParseRuleFunc f = ParseRule;
  return f;
}

}  // namespace

// Comparisons are exact and the keywords differ, so the order of the branches does not affect the
// outcome.
Result<constant::RulePtr> ParseRule(std::string_view tp, std::string_view payload, std::string_view target,
                                    const std::vector<std::string>& params, SubRulesPtr subRules) {
  using common::HasNoResolve;
  using constant::RuleType;
  if (tp == "DOMAIN") return constant::RulePtr(common::NewDomain(payload, target));
  if (tp == "DOMAIN-SUFFIX") return constant::RulePtr(common::NewDomainSuffix(payload, target));
  if (tp == "DOMAIN-KEYWORD") return constant::RulePtr(common::NewDomainKeyword(payload, target));
  if (tp == "GEOSITE") return Up(common::NewGEOSITE(payload, target));
  if (tp == "GEOIP") return Up(common::NewGEOIP(payload, target, HasNoResolve(params)));
  if (tp == "IP-CIDR" || tp == "IP-CIDR6") {
    return Up(common::NewIPCIDR(payload, target, {common::WithIPCIDRNoResolve(HasNoResolve(params))}));
  }
  // Source rules are built as no-resolve whatever the parameters say: they test the source
  // address, so resolving the destination would gain nothing.
  if (tp == "SRC-IP-CIDR") {
    return Up(common::NewIPCIDR(payload, target, {common::WithIPCIDRSourceIP(true), common::WithIPCIDRNoResolve(true)}));
  }
  if (tp == "IP-SUFFIX") return Up(common::NewIPSuffix(payload, target, false, HasNoResolve(params)));
  if (tp == "SRC-IP-SUFFIX") return Up(common::NewIPSuffix(payload, target, true, true));
  if (tp == "SRC-PORT") return Up(common::NewPort(payload, target, RuleType::SrcPort));
  if (tp == "DST-PORT") return Up(common::NewPort(payload, target, RuleType::DstPort));
  if (tp == "IN-PORT") return Up(common::NewPort(payload, target, RuleType::InPort));
  if (tp == "PROCESS-NAME") return constant::RulePtr(common::NewProcess(payload, target, true));
  if (tp == "PROCESS-PATH") return constant::RulePtr(common::NewProcess(payload, target, false));
  if (tp == "NETWORK") return Up(common::NewNetworkType(payload, target));
  if (tp == "UID") return common::NewUid(payload, target);
  if (tp == "IN-TYPE") return Up(common::NewInType(payload, target));
  if (tp == "IN-USER") return constant::RulePtr(common::NewInUser(payload, target));
  if (tp == "IN-NAME") return constant::RulePtr(common::NewInName(payload, target));
  // The only branch that uses subRules. Its target is the name of a list, and Factory() builds the
  // condition rule.
  if (tp == "SUB-RULE") return Up(logic::NewSubRule(payload, target, std::move(subRules), Factory()));
  // The sub-rule map is not passed on to AND, OR and NOT.
  if (tp == "AND") return Up(logic::NewAND(payload, target, Factory()));
  if (tp == "OR") return Up(logic::NewOR(payload, target, Factory()));
  if (tp == "NOT") return Up(logic::NewNOT(payload, target, Factory()));
  if (tp == "RULE-SET") {
    return Up(provider::NewRuleSet(std::string(payload), std::string(target), HasNoResolve(params)));
  }
  // The payload is dropped, so any text is accepted there.
  if (tp == "MATCH") return constant::RulePtr(common::NewMatch(target));
  return Error::New("unsupported rule type " + std::string(tp));
}

}  // namespace core::rules
