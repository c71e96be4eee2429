// Rule lines, sub-rule lists and the hosts table.
#include <gtest/gtest.h>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/outbound/reject.h"
#include "core/adapter/proxy.h"
#include "core/config/steps.h"

namespace core::config {
namespace {

// PROXY is a second direct adapter under another name. Rule checks look only at the table's keys,
// so the name is enough to tell the targets apart.
tunnel::ProxyTable Proxies() {
  tunnel::ProxyTable t;
  t["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  t["REJECT"] = adapter::NewProxy(adapter::outbound::NewReject());
  t["PROXY"] = adapter::NewProxy(adapter::outbound::NewDirect());
  return t;
}

// Falls back to the defaults after a recorded failure, so that callers can dereference the result
// at once.
std::shared_ptr<RawConfig> RulesRaw(std::string_view doc) {
  auto raw = UnmarshalRawConfig(doc);
  EXPECT_TRUE(raw.ok()) << raw.error().Message();
  return raw.ok() ? *raw : DefaultRawConfig();
}

TEST(Rules, LinesSplitIntoTypePayloadTargetAndParameters) {
  // The sub-rule map may be null here because no line is a SUB-RULE.
  auto rules = parseRules(
      {
          "MATCH,DIRECT",
          "match,PROXY",
          "  DOMAIN-SUFFIX , example.com ,  PROXY ",
          "IP-CIDR,10.0.0.0/8,REJECT,no-resolve",
          "IP-CIDR,10.0.0.0/8,REJECT",
          "AND,((DOMAIN,a.example),(NETWORK,TCP)),DIRECT",
      },
      Proxies(), nullptr, "rules");
  ASSERT_TRUE(rules.ok()) << rules.error().Message();
  // Stops the test on a wrong count, since the checks below index up to element 5.
  ASSERT_EQ(rules->size(), 6u);
  EXPECT_EQ((*rules)[0]->RuleType(), constant::RuleType::Match);
  EXPECT_EQ((*rules)[0]->Adapter(), "DIRECT");
  EXPECT_EQ((*rules)[0]->Payload(), "");
  // Types match in any letter case: parseRules puts "match" in capitals before it compares.
  EXPECT_EQ((*rules)[1]->RuleType(), constant::RuleType::Match);
  EXPECT_EQ((*rules)[1]->Adapter(), "PROXY");
  EXPECT_EQ((*rules)[2]->RuleType(), constant::RuleType::DomainSuffix);
  EXPECT_EQ((*rules)[2]->Payload(), "example.com");
  EXPECT_EQ((*rules)[2]->Adapter(), "PROXY");
  // The fourth field is the rule's parameter.
  EXPECT_FALSE((*rules)[3]->ShouldResolveIP());
  // The same line without the fourth field gives the opposite answer, which shows that no-resolve
  // caused the result above.
  EXPECT_TRUE((*rules)[4]->ShouldResolveIP());
  EXPECT_EQ((*rules)[5]->RuleType(), constant::RuleType::AND);
  // The commas inside the parentheses belong to the payload; only the last field is the target.
  EXPECT_EQ((*rules)[5]->Adapter(), "DIRECT");
}

TEST(Rules, Errors) {
  struct Case {
    std::vector<std::string> lines;
    std::string error;
  };
  // The message quotes the line with its spaces, while the target in it is trimmed. FOO gets past
  // the target check because DIRECT exists, and only then does the rule parser refuse the type.
  // SUB-RULE meets a null map, which is reported as a list that was not found.
  const Case cases[] = {
      {{"MATCH"}, "rules[0] [MATCH] error: format invalid"},
      {{"MATCH,DIRECT", "DOMAIN,a.example , NOPE"}, "rules[1] [DOMAIN,a.example , NOPE] error: proxy [NOPE] not found"},
      {{"DOMAIN,NOPE"}, "rules[0] [DOMAIN,NOPE] error: proxy [NOPE] not found"},
      {{"SUB-RULE,(NETWORK,TCP),nolist"},
       "rules[0] [SUB-RULE,(NETWORK,TCP),nolist] error: sub-rule [nolist] not found"},
      {{"FOO,bar,DIRECT"}, "rules[0] [FOO,bar,DIRECT] error: unsupported rule type FOO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto rules = parseRules(c.lines, Proxies(), nullptr, "rules");
    ASSERT_FALSE(rules.ok());
    EXPECT_EQ(rules.error().Message(), c.error);
  }
}

TEST(SubRules, ListsNameEachOtherInAnyOrder) {
  // The list outer refers to inner before inner is written, which works because parseSubRules
  // registers all the names first.
  auto raw = RulesRaw(R"(
sub-rules:
  outer:
    - SUB-RULE,(NETWORK,TCP),inner
    - MATCH,REJECT
  inner:
    - DOMAIN,a.example,PROXY
)");
  auto subRules = parseSubRules(*raw, Proxies());
  ASSERT_TRUE(subRules.ok()) << subRules.error().Message();
  EXPECT_EQ((*subRules)->at("outer").size(), 2u);
  EXPECT_EQ((*subRules)->at("inner").size(), 1u);
  // The top-level list reaches the same lists.
  auto rules = parseRules({"SUB-RULE,(NETWORK,TCP),outer"}, Proxies(), *subRules, "rules");
  ASSERT_TRUE(rules.ok()) << rules.error().Message();
  constant::Metadata m;
  m.NetWork = constant::NetWork::TCP;
  m.Host = "a.example";
  // The answer is the target of the rule that finally matched, not "outer". TCP satisfies both
  // SUB-RULE conditions, and a.example then matches the DOMAIN line in inner before MATCH,REJECT
  // gets its turn.
  EXPECT_EQ((*rules)[0]->Match(m), (std::pair<bool, std::string>{true, "PROXY"}));
}

// A SUB-RULE inside a list refers to the map that holds the list: once the
// owners drop the map, the lists and their rules are freed.
TEST(SubRules, DroppedListsAreFreed) {
  // Weak pointers declared outside the block, so they can be asked after every owner inside it is
  // gone.
  std::weak_ptr<const rules::logic::SubRules> map;
  std::weak_ptr<const constant::Rule> nested;
  {
    auto subRules = parseSubRules(*RulesRaw(R"(
sub-rules:
  outer:
    - SUB-RULE,(NETWORK,TCP),inner
  inner:
    - SUB-RULE,(NETWORK,TCP),leaf
  leaf:
    - MATCH,PROXY
)"),
                                  Proxies());
    ASSERT_TRUE(subRules.ok()) << subRules.error().Message();
    auto rules = parseRules({"SUB-RULE,(NETWORK,TCP),outer"}, Proxies(), *subRules, "rules");
    ASSERT_TRUE(rules.ok()) << rules.error().Message();
    constant::Metadata m;
    m.NetWork = constant::NetWork::TCP;
    // Matching walks through outer, inner and leaf, so the release is checked after the references
    // have been used and not just parsed.
    EXPECT_EQ((*rules)[0]->Match(m), (std::pair<bool, std::string>{true, "PROXY"}));
    map = *subRules;
    nested = (*subRules)->at("inner")[0];
  }
  // If the rule in inner owned the map that holds it, the two would keep each other alive and
  // neither pointer would expire.
  EXPECT_TRUE(map.expired());
  EXPECT_TRUE(nested.expired());
}

TEST(SubRules, Errors) {
  struct Case {
    const char* doc;
    std::vector<std::string> errors;  // any of them (lists are visited in no fixed order)
  };
  // A loop between two lists may be reported from either end, so that case accepts both texts. A
  // list that names itself is the shortest loop, a->a.
  const Case cases[] = {
      {"sub-rules:\n  a: ['SUB-RULE,(NETWORK,TCP),b']\n  b: ['SUB-RULE,(NETWORK,UDP),a']\n",
       {"sub-rule error: circular references [a->b->a]", "sub-rule error: circular references [b->a->b]"}},
      {"sub-rules:\n  a: ['SUB-RULE,(NETWORK,TCP),a']\n", {"sub-rule error: circular references [a->a]"}},
      {"sub-rules:\n  a: ['MATCH,NOPE']\n", {"sub-rules[a][0] [MATCH,NOPE] error: proxy [NOPE] not found"}},
      {"sub-rules:\n  '': ['MATCH,DIRECT']\n", {"sub-rule name is empty"}},
      // A SUB-RULE whose target is a proxy passes the line check; the list
      // check then finds no list of that name.
      {"sub-rules:\n  a: ['MATCH,DIRECT', 'SUB-RULE,(NETWORK,TCP),PROXY']\n",
       {"sub-rule[1:a] error: [PROXY] not found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto subRules = parseSubRules(*RulesRaw(c.doc), Proxies());
    ASSERT_FALSE(subRules.ok());
    // Passes if the message equals one of the accepted texts; otherwise the real message is
    // printed.
    EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), subRules.error().Message()), c.errors.end())
        << subRules.error().Message();
  }
}

// Joins the addresses found with spaces. A missing name and a value that is still an alias both
// give an empty string, so a non-empty answer means real addresses.
std::string Lookup(const resolver::Hosts& hosts, std::string_view name) {
  auto [value, found] = hosts.Search(name, false);
  if (!found || !value || value->IsDomain) return "";
  std::string out;
  for (const IPAddr& ip : value->IPs) out += (out.empty() ? "" : " ") + ip.String();
  return out;
}

TEST(Hosts, TableWithLocalhostAliasesAndLists) {
  auto hosts = parseHosts(*RulesRaw(R"(
hosts:
  a.example: 10.0.0.1
  '*.b.example': [10.0.0.2, 'fd00::2']
  alias.example: a.example
)"));
  ASSERT_TRUE(hosts.ok()) << hosts.error().Message();
  EXPECT_EQ(Lookup(*hosts, "localhost"), "127.0.0.1");
  EXPECT_EQ(Lookup(*hosts, "a.example"), "10.0.0.1");
  EXPECT_EQ(Lookup(*hosts, "x.b.example"), "10.0.0.2 fd00::2");
  // The search itself follows the alias to a.example; Lookup does not resolve aliases.
  EXPECT_EQ(Lookup(*hosts, "alias.example"), "10.0.0.1");

  auto own = parseHosts(*RulesRaw("hosts: {localhost: 10.9.9.9}"));
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(Lookup(*own, "localhost"), "10.9.9.9");
}

TEST(Hosts, Errors) {
  struct Case {
    const char* doc;
    std::vector<std::string> errors;
  };
  // A bad list is quoted whole, not just its bad item. Cycles are found while entries go in, in
  // written order: a -> b and b -> c are accepted, then c -> a leads through a and b back to c, so
  // c is named.
  const Case cases[] = {
      {"hosts: {a.example: intranet}", {"intranet is not a valid value"}},
      {"hosts: {a.example: [10.0.0.1, nope]}", {"[10.0.0.1 nope] is not a valid value"}},
      {"hosts: {a.example: b.example, b.example: a.example}", {"b.example, there is a cycle in domain name mapping"}},
      {"hosts: {a.example: b.example, b.example: c.example, c.example: a.example}",
       {"c.example, there is a cycle in domain name mapping"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto hosts = parseHosts(*RulesRaw(c.doc));
    ASSERT_FALSE(hosts.ok());
    EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), hosts.error().Message()), c.errors.end())
        << hosts.error().Message();
  }
}

TEST(Hosts, OwnAddressesKeyword) {
  // The machine's own addresses; loopback is left out, so on a machine with
  // only loopback the value is an empty list, which is not valid.
  auto hosts = parseHosts(*RulesRaw("hosts: {me.example: quorl}"));
  if (!hosts.ok()) {
    // The message shows the keyword as written, although the value that was refused is the list it
    // was replaced with.
    EXPECT_EQ(hosts.error().Message(), "quorl is not a valid value");
    return;
  }
  std::string ips = Lookup(*hosts, "me.example");
  EXPECT_FALSE(ips.empty());
  EXPECT_EQ(ips.find("127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace core::config
