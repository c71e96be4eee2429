/*
 * Checks the rule factory from the outside with two tables, one of accepted rules and one of
 * refused ones, plus a direct test of the no-resolve lookup. For accepted rules it compares type,
 * normalised payload, needs and target; for refused ones the full error text. A new keyword calls
 * for a row in the first table, and in the second if its payload can be refused.
 */
#include "core/rules/parser.h"

#include <gtest/gtest.h>

#include "core/rules/common/base.h"

namespace core::rules {
namespace {

using constant::RuleType;

// Fixes the target to "Proxy", which the table test expects back from each rule, and passes no
// sub-rule map.
Result<constant::RulePtr> Parse(std::string_view tp, std::string_view payload, std::vector<std::string> params = {}) {
  return ParseRule(tp, payload, "Proxy", params, nullptr);
}

// One loop runs the same five checks on each row, so a row has to state both needs even when they
// are false.
TEST(ParseRule, KeywordTable) {
  struct Case {
    std::string tp, payload;
    std::vector<std::string> params;
    RuleType type;
    std::string out_payload;
    bool resolve, process;
  };
  // Domain text comes back in lower case and IN-TYPE in upper case, while process names and paths
  // keep their case. The IP-CIDR row with "No-Resolve" and " no-resolve" still resolves, as
  // neither spelling is exact. The SRC rows never resolve, with or without the parameter.
  const std::vector<Case> cases = {
      {"DOMAIN", "A.com", {}, RuleType::Domain, "a.com", false, false},
      {"DOMAIN-SUFFIX", "B.com", {}, RuleType::DomainSuffix, "b.com", false, false},
      {"DOMAIN-KEYWORD", "Goo", {}, RuleType::DomainKeyword, "goo", false, false},
      {"IP-CIDR", "10.0.0.0/8", {}, RuleType::IPCIDR, "10.0.0.0/8", true, false},
      {"IP-CIDR", "10.0.0.0/8", {"no-resolve"}, RuleType::IPCIDR, "10.0.0.0/8", false, false},
      {"IP-CIDR", "10.0.0.0/8", {"No-Resolve", " no-resolve"}, RuleType::IPCIDR, "10.0.0.0/8", true, false},
      {"IP-CIDR6", "10.0.0.0/8", {}, RuleType::IPCIDR, "10.0.0.0/8", true, false},
      {"IP-CIDR6", "FE80::1/64", {"no-resolve"}, RuleType::IPCIDR, "fe80::1/64", false, false},
      {"SRC-IP-CIDR", "10.0.0.0/8", {}, RuleType::SrcIPCIDR, "10.0.0.0/8", false, false},
      {"SRC-IP-CIDR", "10.0.0.0/8", {"no-resolve"}, RuleType::SrcIPCIDR, "10.0.0.0/8", false, false},
      {"IP-SUFFIX", "0.0.0.5/8", {}, RuleType::IPSuffix, "0.0.0.5/8", true, false},
      {"IP-SUFFIX", "0.0.0.5/8", {"x", "no-resolve"}, RuleType::IPSuffix, "0.0.0.5/8", false, false},
      {"SRC-IP-SUFFIX", "0.0.0.5/8", {}, RuleType::SrcIPSuffix, "0.0.0.5/8", false, false},
      {"SRC-PORT", "1-2", {}, RuleType::SrcPort, "1-2", false, false},
      {"DST-PORT", "443", {}, RuleType::DstPort, "443", false, false},
      {"IN-PORT", "7890", {}, RuleType::InPort, "7890", false, false},
      {"IN-USER", "a/b", {}, RuleType::InUser, "a/b", false, false},
      {"IN-NAME", "in", {}, RuleType::InName, "in", false, false},
      {"IN-TYPE", "socks/http", {}, RuleType::InType, "SOCKS/HTTP", false, false},
      {"PROCESS-NAME", "Curl", {}, RuleType::Process, "Curl", false, true},
      {"PROCESS-PATH", "/bin/Curl", {}, RuleType::ProcessPath, "/bin/Curl", false, true},
      {"NETWORK", "Udp", {}, RuleType::Network, "udp", false, false},
      {"MATCH", "ignored", {}, RuleType::Match, "", false, false},
      {"AND", "((DOMAIN,a.com),(IP-CIDR,1.0.0.0/8))", {}, RuleType::AND, "((Domain,a.com) && (IPCIDR,1.0.0.0/8))",
       true, false},
      {"OR", "((PROCESS-NAME,x),(DST-PORT,1))", {}, RuleType::OR, "((Process,x) || (DstPort,1))", false, true},
      {"NOT", "((DOMAIN,a.com))", {}, RuleType::NOT, "(!(Domain,a.com))", false, false},
  };
  for (const auto& c : cases) {
    // Adds the row's keyword and payload to any failure below, as the checks themselves do not say
    // which row they are on.
    SCOPED_TRACE(c.tp + " " + c.payload);
    auto r = Parse(c.tp, c.payload, c.params);
    // Fatal, because the checks below dereference the result.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->RuleType(), c.type);
    EXPECT_EQ((*r)->Payload(), c.out_payload);
    EXPECT_EQ((*r)->ShouldResolveIP(), c.resolve);
    EXPECT_EQ((*r)->ShouldFindProcess(), c.process);
    EXPECT_EQ((*r)->Adapter(), "Proxy");
  }
}

// Rows hold the exact message, so changing the wording of an error breaks them.
TEST(ParseRule, Errors) {
  struct Case {
    std::string tp, payload, text;
  };
  const std::vector<Case> cases = {
      {"domain", "a.com", "unsupported rule type domain"},  // keywords are matched exactly
      {"DOMAIN ", "a.com", "unsupported rule type DOMAIN "},
      {"", "a.com", "unsupported rule type "},
      {"UID", "1000", "uid rule not support this platform"},
      {"IP-CIDR", "10.0.0.0", "payloadRule error"},
      {"IP-CIDR6", "::1/129", "payloadRule error"},
      {"SRC-IP-CIDR", "1.1.1.1/33", "payloadRule error"},
      {"IP-SUFFIX", "nope", "payloadRule error"},
      {"SRC-IP-SUFFIX", "1.2.3.4", "payloadRule error"},
      {"DST-PORT", "", "payloadRule error"},
      {"SRC-PORT", "*", "payloadRule error"},
      {"IN-PORT", "99999", "payloadRule error"},
      {"DST-PORT", "a", "payloadRule error, intRanges error"},
      {"IN-TYPE", "socks5/ftp", "unknown type: FTP"},
      {"NETWORK", "icmp", "unsupported network type, only TCP/UDP"},
      {"RULE-SET", "ads", "rule set ads not found"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.tp, c.payload);
    ASSERT_FALSE(r.ok()) << c.tp;
    EXPECT_EQ(r.error().Message(), c.text) << c.tp;
  }
}

// The parameter may stand at any position, but it has to be spelled exactly, without spaces or
// capitals.
TEST(ParseRule, HasNoResolve) {
  EXPECT_TRUE(common::HasNoResolve({"a", "no-resolve"}));
  EXPECT_FALSE(common::HasNoResolve({"no-resolve ", "NO-RESOLVE"}));
  EXPECT_FALSE(common::HasNoResolve({}));
}

}  // namespace
}  // namespace core::rules
