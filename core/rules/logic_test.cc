/*
 * Exercises logic rules through ParseRule, so the factory, the payload parser and the matching are
 * tested together. The cases cover error texts, member splitting and rendered payloads, the raw
 * parenthesis ranges, and SUB-RULE with its named lists. Rules are built by Must and matched
 * against metadata made by Meta. The SUB-RULE test ends by dropping the map, so its last checks
 * depend on nothing else holding a strong reference to it.
 */
#include "core/rules/logic/logic.h"

#include <gtest/gtest.h>

#include "core/rules/parser.h"

namespace core::rules {
namespace {

using constant::Metadata;
using constant::RuleType;

Metadata Meta(std::string host, std::string dst = "", uint16_t port = 0) {
  Metadata m;
  m.Host = std::move(host);
  m.DstIP = IPAddr::ParseOrUnset(dst);
  m.DstPort = port;
  return m;
}

// Uses EXPECT because gtest's ASSERT macros only work in functions returning void; after a failed
// parse the caller gets null. Parameters are always empty, so options such as no-resolve have to
// be written inside a group of the payload.
constant::RulePtr Must(std::string_view tp, std::string_view payload, std::string_view target = "T",
                       SubRulesPtr sub = nullptr) {
  auto r = ParseRule(tp, payload, target, {}, std::move(sub));
  EXPECT_TRUE(r.ok()) << tp << " " << payload << ": " << r.error().Message();
  return r.ok() ? *r : nullptr;
}

// Each text is compared in full, so it also shows which stage refused the payload.
TEST(LogicRules, ParseErrors) {
  struct Case {
    std::string tp, payload, text;
  };
  // The first two stop at the same-line parenthesis check, the next two at pairing, and the others
  // while a group is turned into a rule or when members are counted. In "((DOMAIN,a.com)" the
  // second "(" is closed and the first stays open. NOT with "(DOMAIN,a)" has zero members, as its
  // only group spans the payload. The last case shows a nested error coming up unchanged.
  const std::vector<Case> cases = {
      {"AND", "DOMAIN,a.com", "payload format error"},
      {"AND", "(DOMAIN,a.com\n)", "payload format error"},
      {"OR", ")(DOMAIN,a.com)", "missing '('"},
      {"AND", "((DOMAIN,a.com)", "format error is missing )"},
      {"AND", "((DOMAIN),(DOMAIN,b))", "[DOMAIN] format is error"},
      {"OR", "((MATCH,x),(DOMAIN,b))", "unsupported rule type [MATCH] on logic rule"},
      {"OR", "((SUB-RULE,(DOMAIN,a)),(DOMAIN,b))", "unsupported rule type [SUB-RULE] on logic rule"},
      {"AND", "((domain,a.com),(DOMAIN,b))", "unsupported rule type domain"},
      {"AND", "((IP-CIDR,1.1.1.1),(DOMAIN,b))", "payloadRule error"},
      {"NOT", "((DOMAIN,a),(DOMAIN,b))", "not rule must contain one rule"},
      {"NOT", "(DOMAIN,a)", "not rule must contain one rule"},
      {"SUB-RULE", "(DOMAIN,a),(DOMAIN,b)", "Sub-Rule rule must contain one rule"},
      {"AND", "((NOT,((DOMAIN,a),(DOMAIN,b))),(DOMAIN,c))", "not rule must contain one rule"},
  };
  for (const auto& c : cases) {
    auto r = ParseRule(c.tp, c.payload, "T", {}, nullptr);
    // Must stop here on success, since the next line reads the error.
    ASSERT_FALSE(r.ok()) << c.tp << " " << c.payload;
    EXPECT_EQ(r.error().Message(), c.text) << c.tp << " " << c.payload;
  }
}

// Checks that rendered payloads, match results and needs all follow from the same set of members.
TEST(LogicRules, MembersAndPayloads) {
  // With and without the outer pair: the same two members.
  auto outer = Must("AND", "((DOMAIN,a.com),(DST-PORT,443))");
  // Neither group spans this payload, so both are kept just as they are under an outer pair.
  auto bare = Must("AND", "(DOMAIN,a.com),(DST-PORT,443)");
  for (const auto& r : {outer, bare}) {
    EXPECT_EQ(r->Payload(), "((Domain,a.com) && (DstPort,443))");
    EXPECT_TRUE(r->Match(Meta("a.com", "", 443)).first);
    EXPECT_FALSE(r->Match(Meta("a.com", "", 80)).first);
    // AND reports its target with no match too.
    EXPECT_EQ(r->Match(Meta("b.com", "", 443)), std::make_pair(false, std::string("T")));
  }
  // A single group spanning the payload has no members.
  auto and_all = Must("AND", "(DOMAIN,a.com)");
  auto or_none = Must("OR", "(DOMAIN,a.com)");
  EXPECT_EQ(and_all->Payload(), "()");
  EXPECT_EQ(or_none->Payload(), "()");
  EXPECT_TRUE(and_all->Match(Meta("x")).first);
  // The host equals the domain in the text, yet nothing matches: the group never became a member.
  EXPECT_FALSE(or_none->Match(Meta("a.com")).first);

  // Nested logic and text outside the groups (ignored).
  auto nested = Must("OR", "junk(AND,(DOMAIN,a.com),(NETWORK,udp)) x (NOT,((DOMAIN-SUFFIX,b.com)))");
  // The inner AND works without an outer pair because it has two groups; NOT has one group and
  // needs the doubled parentheses.
  EXPECT_EQ(nested->Payload(), "((AND,((Domain,a.com) && (Network,udp))) || (NOT,(!(DomainSuffix,b.com))))");
  EXPECT_TRUE(nested->Match(Meta("c.org")).first);     // NOT b.com
  EXPECT_FALSE(nested->Match(Meta("x.b.com")).first);  // neither

  auto no = Must("NOT", "((DOMAIN,a.com))");
  EXPECT_EQ(no->Payload(), "(!(Domain,a.com))");
  EXPECT_EQ(no->Match(Meta("b.com")), std::make_pair(true, std::string("T")));
  // Unlike AND, a failed NOT gives an empty name.
  EXPECT_EQ(no->Match(Meta("a.com")), std::make_pair(false, std::string()));
  EXPECT_FALSE(no->ShouldResolveIP());

  // Needs follow the members; "no-resolve" as a group's third field.
  EXPECT_TRUE(Must("OR", "((IP-CIDR,10.0.0.0/8),(DOMAIN,a))")->ShouldResolveIP());
  // Must passes no parameters, so the option can only have come from splitting the group at its
  // commas.
  EXPECT_FALSE(Must("OR", "((IP-CIDR,10.0.0.0/8,no-resolve),(DOMAIN,a))")->ShouldResolveIP());
  EXPECT_TRUE(Must("NOT", "((PROCESS-NAME,curl))")->ShouldFindProcess());
  // The need rises two levels, from IP-SUFFIX through NOT to AND.
  EXPECT_TRUE(Must("AND", "((DOMAIN,a),(NOT,((IP-SUFFIX,0.0.0.1/8))))")->ShouldResolveIP());
}

// The text is 17 bytes long, with "(" at bytes 0, 1, 7 and 10, so four ranges are expected and the
// second-level groups start at 1 and 7.
TEST(LogicRules, RangesAndSubRuleRanges) {
  const std::string p = "((A,1),(B,(C,2)))";
  auto ranges = logic::format(p);
  ASSERT_TRUE(ranges.ok());
  ASSERT_EQ(ranges->size(), 4u);
  EXPECT_EQ((*ranges)[0].start, 0);
  EXPECT_EQ((*ranges)[0].end, 16);
  // Position and opening rank agree after the sort; entry 2 is the group that starts with B.
  EXPECT_EQ((*ranges)[2].index, 2);
  auto top = logic::findSubRuleRange(p, *ranges);
  ASSERT_EQ(top.size(), 2u);
  // end is the position of ")" itself, so the length needs the extra one.
  EXPECT_EQ(p.substr(top[0].start, top[0].end - top[0].start + 1), "(A,1)");
  EXPECT_EQ(p.substr(top[1].start, top[1].end - top[1].start + 1), "(B,(C,2))");
}

// Follows one SUB-RULE through each outcome of its list: a direct hit, a nested hit, a nested
// miss, a later hit and no hit.
TEST(SubRule, NeedsAndMatching) {
  // One map serves both the outer rule and the SUB-RULE stored inside it. "inner" is filled before
  // "list", because a SUB-RULE reads its list's needs while it is being built.
  auto sub = std::make_shared<SubRules>();
  (*sub)["inner"] = {Must("DOMAIN", "deep.com", "InnerProxy")};
  (*sub)["list"] = {
      Must("DOMAIN-SUFFIX", "a.com", "A"),
      Must("SUB-RULE", "(DOMAIN-KEYWORD,deep)", "inner", sub),
      Must("DOMAIN-KEYWORD", "deep", "AfterNested"),
      Must("DST-PORT", "8080", "Port"),
  };
  (*sub)["needs"] = {Must("PROCESS-NAME", "x", "P")};

  // The condition's own needs do not count; the list's do.
  auto r = Must("SUB-RULE", "(IP-CIDR,10.0.0.0/8)", "list", sub);
  EXPECT_EQ(r->RuleType(), RuleType::SubRules);
  EXPECT_EQ(r->Payload(), "(IP-CIDR,10.0.0.0/8)");
  EXPECT_EQ(r->Adapter(), "list");
  // An IP-CIDR without no-resolve would ask for resolving by itself; here it is only the
  // condition, and no rule in "list" asks for it.
  EXPECT_FALSE(r->ShouldResolveIP());
  EXPECT_FALSE(r->ShouldFindProcess());
  EXPECT_TRUE(Must("SUB-RULE", "(DOMAIN,x)", "needs", sub)->ShouldFindProcess());
  // Naming a list that does not exist is no parse error; the rule simply has no needs.
  EXPECT_FALSE(Must("SUB-RULE", "(DOMAIN,x)", "missing", sub)->ShouldFindProcess());

  EXPECT_EQ(r->Match(Meta("x.a.com", "10.1.1.1")), std::make_pair(true, std::string("A")));
  // The nested sub-rule answers with its own list; later rules are not tried.
  EXPECT_EQ(r->Match(Meta("deep.com", "10.1.1.1")), std::make_pair(true, std::string("InnerProxy")));
  // The nested condition holds but its list does not match: go on.
  EXPECT_EQ(r->Match(Meta("deeper.com", "10.1.1.1")), std::make_pair(true, std::string("AfterNested")));
  // Passes the suffix rule, the nested condition and the keyword rule, then hits the port rule.
  EXPECT_EQ(r->Match(Meta("b.com", "10.1.1.1", 8080)), std::make_pair(true, std::string("Port")));
  // Condition holds, nothing in the list matches: no match, empty name.
  EXPECT_EQ(r->Match(Meta("b.com", "10.1.1.1", 1)), std::make_pair(false, std::string()));
  // Condition fails.
  EXPECT_EQ(r->Match(Meta("x.a.com", "11.1.1.1")), std::make_pair(false, std::string()));
  // A list name with no list.
  EXPECT_FALSE(Must("SUB-RULE", "(DOMAIN,a)", "missing", sub)->Match(Meta("a")).first);

  // The rule does not keep the map alive; without it nothing matches.
  std::weak_ptr<SubRules> gone = sub;
  // Drops the only strong reference. The nested SUB-RULE in the map holds a weak one, so the map
  // can expire.
  sub.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(r->Match(Meta("x.a.com", "10.1.1.1")), std::make_pair(false, std::string()));
}

}  // namespace
}  // namespace core::rules
