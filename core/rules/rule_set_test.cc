/*
 * Runs rule sets from file to match. Most tests write a temporary file, build a provider over it
 * with refreshes off, block on Initial and then ask Match, Count and the two Should methods.
 * Entries that fail to load show up as log events, which Warnings collects, so it has to exist
 * before the load it observes. RULE-SET rules find their sets through the process-wide registry,
 * where entries outlast a test unless removed, so each test registers names of its own. The last
 * tests cover building a provider from configuration.
 */
#include "core/rules/provider/provider.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/common/observable/observable.h"
#include "core/constant/path.h"
#include "core/log/log.h"
#include "core/rules/parser.h"
#include "core/testing/peer.h"

namespace core::rules::provider {
namespace {

using constant::Metadata;
using constant::provider::VehicleType;

// The function object is static so that the returned reference stays valid for every caller.
const logic::ParseRuleFunc& Parse() {
  static const logic::ParseRuleFunc f = rules::ParseRule;
  return f;
}

// Subscribes to the log for its own lifetime, so it sees only events sent after its construction.
// Take empties what is waiting, and a second call returns only newer warnings.
class Warnings {
 public:
  Warnings() : sub_(*log::LogStream().Subscribe()) {}
  ~Warnings() { log::LogStream().UnSubscribe(sub_); }
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    while (auto e = sub_->TryNext()) {
      // Events of other levels are taken off the queue too, but dropped.
      if (e->LogLevel == log::LogLevel::Warning) out.push_back(e->Payload);
    }
    return out;
  }

 private:
  observable::Subscription<log::Event> sub_;
};

// Leaves the destination address unset, so address rules have nothing to compare with.
Metadata Host(std::string host, std::string sniffed = "") {
  Metadata m;
  m.Host = std::move(host);
  m.SniffHost = std::move(sniffed);
  return m;
}

// Sets an address and no host, the counterpart of Host. ip must be a valid literal, because the
// parse result is dereferenced directly.
Metadata Dst(const char* ip) {
  Metadata m;
  m.DstIP = *IPAddr::Parse(ip);
  return m;
}

// A file-backed set loaded at once.
struct Set {
  // Declared before p, so it is destroyed after it: the directory object outlives this reference
  // to the provider that reads from it.
  test::TempDir dir;
  std::string path;
  RuleProviderPtr p;
  Set(const std::string& name, RuleBehavior b, RuleFormat f, const std::string& content) {
    path = dir.Write("set", content);
    p = NewRuleSetProvider(name, b, f, std::chrono::nanoseconds(0), resource::NewFileVehicle(path), Parse());
    // Blocks until the load is done, so a test can match as soon as the constructor returns. The
    // check below is an EXPECT because a gtest ASSERT returns from the function and cannot be used
    // in a constructor.
    Error err = BlockOn(p->Initial());
    EXPECT_FALSE(err) << err.Message();
  }
  // Count is declared on the concrete class, so the cast relies on NewRuleSetProvider handing out
  // a RuleSetProvider.
  size_t Count() const { return static_cast<RuleSetProvider&>(*p).Count(); }
};

TEST(RuleSetProvider, Domain) {
  Warnings w;
  Set s("domains", RuleBehavior::Domain, RuleFormat::TextRule,
        "example.com\n+.wild.org\n.sub.net\n*.one.io\nbad..name\n");
  // Five lines, four entries: bad..name is reported and left out, and the rest of the file still
  // loads.
  EXPECT_EQ(s.Count(), 4u);
  EXPECT_EQ(w.Take(), std::vector<std::string>{"invalid domain:[bad..name]"});
  struct Case {
    Metadata m;
    bool want;
  };
  // The rows tell the four pattern forms apart. A plain name matches itself only, +.wild.org
  // matches wild.org and any depth below it, .sub.net matches below sub.net but not sub.net
  // itself, and *.one.io stands for exactly one label. With a sniffed host present, that one
  // decides and Host is ignored, in both directions.
  const Case cases[] = {
      {Host("example.com"), true},     {Host("EXAMPLE.com"), true},   {Host("a.example.com"), false},
      {Host("wild.org"), true},        {Host("x.y.wild.org"), true},  {Host("sub.net"), false},
      {Host("a.sub.net"), true},       {Host("a.one.io"), true},      {Host("a.b.one.io"), false},
      {Host("other.com", "example.com"), true}, {Host("example.com", "other.com"), false}, {Dst("1.1.1.1"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m.Host + " / " + c.m.SniffHost);
    EXPECT_EQ(s.p->Match(c.m), c.want);
  }
  EXPECT_FALSE(s.p->ShouldResolveIP());
  EXPECT_FALSE(s.p->ShouldFindProcess());
}

TEST(RuleSetProvider, IPCIDR) {
  Warnings w;
  Set none("cidr-none", RuleBehavior::IPCIDR, RuleFormat::YamlRule, "payload:\n  - not-a-prefix\n");
  EXPECT_EQ(w.Take(), std::vector<std::string>{"invalid Ipcidr:[not-a-prefix]"});
  EXPECT_EQ(none.Count(), 0u);
  // With no prefix loaded there is nothing an address could match, so the set asks for no
  // resolution.
  EXPECT_FALSE(none.p->ShouldResolveIP());

  Set s("cidr", RuleBehavior::IPCIDR, RuleFormat::YamlRule, "payload:\n  - 10.0.0.0/8\n  - '2001:db8::/32'\n");
  EXPECT_EQ(s.Count(), 2u);
  EXPECT_TRUE(s.p->ShouldResolveIP());
  EXPECT_TRUE(s.p->Match(Dst("10.1.2.3")));
  EXPECT_TRUE(s.p->Match(Dst("2001:db8::1")));
  EXPECT_FALSE(s.p->Match(Dst("11.0.0.1")));
  EXPECT_FALSE(s.p->Match(Host("10.0.0.1")));  // no address, no match

  // The registry key differs from the provider's own name on purpose of the check below: Payload
  // gives "cidr", the provider's name, not the "cidr-test" it was looked up by.
  SetRuleProvider("cidr-test", s.p);
  auto plain = ParseRule("RULE-SET", "cidr-test", "Proxy", {}, nullptr);
  auto noResolve = ParseRule("RULE-SET", "cidr-test", "Proxy", {"no-resolve"}, nullptr);
  ASSERT_TRUE(plain.ok() && noResolve.ok());
  EXPECT_TRUE((*plain)->ShouldResolveIP());
  // Both rules share one provider that wants addresses; no-resolve turns that off for its own rule
  // only.
  EXPECT_FALSE((*noResolve)->ShouldResolveIP());
  EXPECT_EQ((*plain)->Payload(), "cidr");
  EXPECT_EQ((*plain)->RuleType(), constant::RuleType::RuleSet);
  EXPECT_EQ((*plain)->Match(Dst("10.9.9.9")), std::make_pair(true, std::string("Proxy")));
  EXPECT_FALSE((*plain)->Match(Dst("9.9.9.9")).first);
}

TEST(RuleSetProvider, Classical) {
  Warnings w;
  Set s("classical", RuleBehavior::Classical, RuleFormat::TextRule,
        "DOMAIN-SUFFIX,example.com\n"
        "DOMAIN-SUFFIX, blank.com\n"
        "IP-CIDR, 10.0.0.0/8\n"
        "IP-CIDR,192.168.0.0/16,no-resolve\n"
        "MATCH,DIRECT\n"
        "SUB-RULE,(DOMAIN,a.com),x\n"
        "domain,lower.com\n"
        "PROCESS-NAME,curl\n");
  EXPECT_EQ(s.Count(), 4u);
  EXPECT_EQ(w.Take(), (std::vector<std::string>{
                          "parse rule error:[payloadRule error]",
                          "parse rule error:[unsupported rule type on rule-set]",
                          "parse rule error:[unsupported rule type on rule-set]",
                          "parse rule error:[unsupported rule type domain]",
                      }));
  EXPECT_TRUE(s.p->Match(Host("www.example.com")));
  EXPECT_FALSE(s.p->Match(Host("blank.com")));  // the payload keeps its blank
  EXPECT_TRUE(s.p->Match(Dst("192.168.1.1")));
  EXPECT_FALSE(s.p->ShouldResolveIP());  // the only IP rule carries no-resolve
  EXPECT_TRUE(s.p->ShouldFindProcess());
}

// Matching through a cycle must end and still find the plain entries on the way: b.com is found
// from a through b, while c.com, which no set holds, comes back false.
TEST(RuleSetProvider, SelfReachingSetsMatchNothingInTheLoop) {
  test::TempDir dir;
  auto make = [&](const std::string& name, const std::string& content) {
    RuleProviderPtr p = NewRuleSetProvider(name, RuleBehavior::Classical, RuleFormat::TextRule, std::chrono::seconds(0),
                                           resource::NewFileVehicle(dir.Write(name, content)), Parse());
    // Registered before anything is loaded, because a RULE-SET line looks its name up while it is
    // parsed and fails when the name is not there.
    SetRuleProvider(name, p);
    return p;
  };
  RuleProviderPtr a = make("loop-a", "RULE-SET,loop-b\nDOMAIN,a.com\n");
  RuleProviderPtr b = make("loop-b", "RULE-SET,loop-a\nDOMAIN,b.com\n");
  RuleProviderPtr self = make("loop-self", "RULE-SET,loop-self\nDOMAIN,s.com\n");
  // Loaded in order: a finds b still empty, then b finds the loaded a.
  ASSERT_FALSE(BlockOn(a->Initial()));
  ASSERT_FALSE(BlockOn(b->Initial()));
  ASSERT_FALSE(BlockOn(a->Update()));  // a again, now over the loaded b: a -> b -> a
  ASSERT_FALSE(BlockOn(self->Initial()));
  // Created after the loads, so only warnings from matching are collected.
  Warnings w;
  EXPECT_TRUE(a->Match(Host("a.com")));
  EXPECT_TRUE(a->Match(Host("b.com")));
  EXPECT_TRUE(b->Match(Host("a.com")));
  EXPECT_FALSE(a->Match(Host("c.com")));
  EXPECT_TRUE(self->Match(Host("s.com")));
  EXPECT_FALSE(self->Match(Host("c.com")));
  // Asked again on purpose: the list below holds one warning for loop-self, so repeated matches
  // must not repeat it.
  EXPECT_FALSE(self->Match(Host("c.com")));
  std::vector<std::string> got = w.Take();
  // Sorted so that the comparison does not depend on which set reports first.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "[RuleSet] loop-a reaches itself through RULE-SET: the loop matches nothing",
                     "[RuleSet] loop-b reaches itself through RULE-SET: the loop matches nothing",
                     "[RuleSet] loop-self reaches itself through RULE-SET: the loop matches nothing",
                 }));
}

// Sets that name each other, or themselves, are freed once the registry and
// their holders let go: a RULE-SET inside a set does not own the set it names.
TEST(RuleSetProvider, SetsThatNameEachOtherAreFreed) {
  test::TempDir dir;
  // Weak references watch the providers without keeping them alive. They sit outside the block, so
  // they can be checked after the last strong reference has gone.
  std::weak_ptr<constant::provider::RuleProvider> a_gone, b_gone, self_gone;
  {
    auto make = [&](const std::string& name, const std::string& content) {
      RuleProviderPtr p = NewRuleSetProvider(name, RuleBehavior::Classical, RuleFormat::TextRule,
                                             std::chrono::seconds(0), resource::NewFileVehicle(dir.Write(name, content)),
                                             Parse());
      SetRuleProvider(name, p);
      return p;
    };
    RuleProviderPtr a = make("free-a", "RULE-SET,free-b\nDOMAIN,a.com\n");
    RuleProviderPtr b = make("free-b", "RULE-SET,free-a\nDOMAIN,b.com\n");
    RuleProviderPtr self = make("free-self", "RULE-SET,free-self\nDOMAIN,s.com\n");
    ASSERT_FALSE(BlockOn(a->Initial()));
    ASSERT_FALSE(BlockOn(b->Initial()));
    ASSERT_FALSE(BlockOn(a->Update()));  // a -> b -> a
    ASSERT_FALSE(BlockOn(self->Initial()));
    EXPECT_TRUE(a->Match(Host("b.com")));  // the nested set still answers while configured
    a_gone = a;
    b_gone = b;
    self_gone = self;
    // Storing null makes the registry drop its references. The local pointers go at the end of the
    // block, so anything still alive afterwards would be held by the sets themselves.
    for (const char* name : {"free-a", "free-b", "free-self"}) SetRuleProvider(name, nullptr);
  }
  EXPECT_TRUE(a_gone.expired());
  EXPECT_TRUE(b_gone.expired());
  EXPECT_TRUE(self_gone.expired());
}

TEST(RuleSetProvider, ReloadPublishesWholeSets) {
  test::TempDir dir;
  const std::string path = dir.Write("set", "");
  // The stream closes when the lambda returns, so the file is fully written before the caller
  // loads it. Every generation has always.com and 2000 names found in no other generation.
  auto write = [&](int gen) {
    std::ofstream f(path);
    f << "always.com\n";
    for (int i = 0; i < 2000; ++i) f << "g" << gen << "-" << i << ".com\n";
  };
  write(0);
  RuleProviderPtr p = NewRuleSetProvider("reload", RuleBehavior::Domain, RuleFormat::TextRule, std::chrono::seconds(0),
                                         resource::NewFileVehicle(path), Parse());
  // Must finish before the reader starts, since a set not yet loaded matches nothing and would
  // count as torn.
  ASSERT_FALSE(BlockOn(p->Initial()));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, checks{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // Each published set holds always.com and every name of one generation.
      bool always = p->Match(Host("always.com"));
      // always.com is in every generation, so a single miss means the reader saw an empty or
      // partly filled set. The thread only counts; the expectations run after the join.
      if (!always) ++torn;
      ++checks;
    }
  });
  for (int gen = 1; gen <= 20; ++gen) {
    write(gen);
    ASSERT_FALSE(BlockOn(p->Update()));
    // The last name of the new generation and the first of the old one: for gen 1, g1-1999.com
    // must match and g0-0.com must not, so the new set replaces the old one and is not added to
    // it.
    EXPECT_TRUE(p->Match(Host("g" + std::to_string(gen) + "-1999.com")));
    EXPECT_FALSE(p->Match(Host("g" + std::to_string(gen - 1) + "-0.com")));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // Without at least one check, a torn count of zero would prove nothing.
  EXPECT_GT(checks.load(), 0);
}

TEST(ParseRuleProvider, Errors) {
  test::TempDir home;
  constant::Path.SetHomeDir(home.Path());
  struct Case {
    const char* name;
    cfg::Map m;
    std::string err;
  };
  // Rows with several bad values fix the order of the checks: behavior is reported before format,
  // and format before type. Behavior names are case-sensitive, so Domain is refused. The relative
  // path in the last row is resolved against the home directory, and the error shows the result,
  // one level above it.
  const Case cases[] = {
      {"no type", {{"behavior", "domain"}}, "key 'type' missing"},
      {"no behavior", {{"type", "file"}}, "key 'behavior' missing"},
      {"bad behavior first", {{"type", "ftp"}, {"behavior", "Domain"}, {"format", "json"}},
       "unsupported behavior type: Domain"},
      {"bad format", {{"type", "ftp"}, {"behavior", "domain"}, {"format", "json"}}, "unsupported format type: json"},
      {"bad type", {{"type", "ftp"}, {"behavior", "domain"}}, "unsupported vehicle type: ftp"},
      {"unsafe path",
       {{"type", "http"}, {"behavior", "domain"}, {"url", "http://127.0.0.1/x"}, {"path", "../outside.yaml"}},
       "path is not subpath of home directory: " + std::filesystem::path(home.Path()).parent_path().string() +
           "/outside.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RuleProviderPtr> r = ParseRuleProvider("p", c.m, Parse());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

TEST(ParseRuleProvider, Vehicles) {
  test::TempDir home;
  // Relative paths and the derived download path both depend on this process-wide setting, so it
  // comes before any parsing.
  constant::Path.SetHomeDir(home.Path());
  {
    auto r = ParseRuleProvider("f", {{"type", "file"}, {"behavior", "classical"}, {"path", "rules/a.txt"},
                                     {"format", "text"}, {"interval", "600"}},
                               Parse());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto& p = static_cast<RuleSetProvider&>(**r);
    EXPECT_EQ(p.Name(), "f");
    EXPECT_EQ(p.Behavior(), RuleBehavior::Classical);
    EXPECT_EQ(p.Format(), RuleFormat::TextRule);
    EXPECT_EQ(p.VehicleType(), VehicleType::File);
    EXPECT_EQ(p.Vehicle()->Path(), home.Path() + "/rules/a.txt");
    EXPECT_EQ(p.Type(), constant::provider::ProviderType::Rule);
    EXPECT_FALSE(p.Match(Host("a.com")));  // not loaded: matches nothing
  }
  {
    auto r = ParseRuleProvider("h", {{"type", "http"}, {"behavior", "domain"}, {"url", "http://127.0.0.1:1/x"}},
                               Parse());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto& p = static_cast<RuleSetProvider&>(**r);
    EXPECT_EQ(p.VehicleType(), VehicleType::HTTP);
    EXPECT_EQ(p.Format(), RuleFormat::YamlRule);
    // With no path given, the file name is derived from the URL and lies in the rules directory
    // under home. The format falls back to YAML when the key is absent.
    EXPECT_EQ(p.Vehicle()->Path(), constant::Path.GetPathByHash("rules", "http://127.0.0.1:1/x"));
    EXPECT_EQ(p.Vehicle()->Path().rfind(home.Path() + "/rules/", 0), 0u);
  }
}

TEST(RuleSet, UnknownProvider) {
  // The name must stay unregistered by every test in this binary. The lookup fails while the rule
  // is parsed, so an unknown set is reported there and not at the first match.
  auto r = ParseRule("RULE-SET", "nobody-registered-this", "Proxy", {}, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "rule set nobody-registered-this not found");
}

}  // namespace
}  // namespace core::rules::provider
