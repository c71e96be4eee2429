/*
 * Drives a Tunnel from outside and checks three stages in turn: rewriting an item's metadata,
 * choosing its proxy, and the status gate that holds, closes or serves queued connections and
 * packets. The routing tests call the steps directly, with fake rules, proxies, resolver and
 * process lookup that count their uses. The dispatch tests go through the real queues, with
 * counting handlers and, where waits are timed, a fake clock. The DNS slots and the log stream are
 * shared by the whole process, so a test that fills the slots restores them at its end. Every
 * tunnel is closed before it is destroyed, while the threads and counters its tasks use still
 * exist.
 */
#include "core/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/component/resolver/resolver.h"
#include "core/context/conn_context.h"
#include "core/log/log.h"
#include "core/testing/fake_clock.h"
#include "core/testing/fakes.h"
#include "core/testing/script_conn.h"
#include "core/testing/wait.h"

namespace core::tunnel {
namespace {

using constant::AdapterType;
using constant::Metadata;
using constant::MetadataPtr;
using constant::ProxyPtr;
using constant::RulePtr;
using namespace std::chrono_literals;

// --- fakes ---

// A proxy or group; a group unwraps to the member given.
class RouteProxy final : public test::FakeProxy {
 public:
  RouteProxy(std::string name, AdapterType type, bool udp = true, ProxyPtr unwrap = nullptr)
      : FakeProxy(std::move(name), type, udp), unwrap_(std::move(unwrap)) {}
  ProxyPtr Unwrap(const Metadata&, bool touch) override {
    EXPECT_FALSE(touch);  // matching never marks a group as used
    return unwrap_;
  }

 private:
  // Null for a plain proxy. A group holds its current member, which may be a group again, so
  // finding what it ends in can take more than one Unwrap.
  ProxyPtr unwrap_;
};

using test::FakeResolver;
using test::FakeRule;

// A name table with two switches. The fields have no lock, so a test changes them between calls
// into the tunnel, not during one.
class FakeEnhancer final : public resolver::Enhancer {
 public:
  bool fake = false, mapping = true;
  // Serves fake and mapped addresses alike; which of the two an entry is depends on the switches
  // and on the pool.
  std::map<std::string, std::string> names;  // address text -> name
  // Holds the 198.18.0.x addresses of the tests, while their 10.x addresses lie outside and can be
  // found through mapping alone.
  IPPrefix pool = *IPPrefix::Parse("198.18.0.0/16");
  bool FakeIPEnabled() const override { return fake; }
  std::pair<std::string, bool> FindHostByIP(const IPAddr& ip) const override {
    auto it = names.find(ip.String());
    return it == names.end() ? std::make_pair(std::string(), false) : std::make_pair(it->second, true);
  }
  Error FlushFakeIP() override { return {}; }
  void InsertHostByIP(const IPAddr&, const std::string&) override {}
  bool IsExistFakeIP(const IPAddr& ip) const override { return FindHostByIP(ip).second; }
  bool IsFakeBroadcastIP(const IPAddr&) const override { return false; }
  bool IsFakeIP(const IPAddr& ip) const override { return fake && pool.Contains(ip); }
  bool MappingEnabled() const override { return mapping; }
  void StoreFakePoolState() override {}
};

// Debug lines published while it lives.
class LogLines {
 public:
  // Lines published before this point are not seen, so tests create it after their set-up to
  // compare the lines of the step under test alone.
  LogLines() : sub_(*log::LogStream().Subscribe()) {}
  ~LogLines() { log::LogStream().UnSubscribe(sub_); }
  std::vector<std::string> Take() {
    // Drains what has arrived without waiting for more. Taken lines are gone, so a second Take
    // shows what was published since the first.
    std::vector<std::string> out;
    while (auto e = sub_->TryNext()) out.push_back(e->Payload);
    return out;
  }

 private:
  observable::Subscription<log::Event> sub_;
};

resolver::Hosts MakeHosts(std::vector<std::pair<std::string, resolver::HostValue>> entries) {
  // The result is dereferenced unchecked: entries must be ones that NewHosts accepts.
  return *resolver::NewHosts(entries);
}

// Restores the process-wide DNS slots the tests change.
struct SlotsGuard {
  // Tests declare the guard as their first local, so it is destroyed last: the slots are emptied
  // after the tunnel that reads them has been closed.
  ~SlotsGuard() {
    resolver::DefaultResolver.Store(nullptr);
    resolver::DefaultHostMapper.Store(nullptr);
    resolver::DefaultHosts.Store(resolver::Hosts());
  }
};

// Options by position (designated initializers would leave fields unnamed).
Tunnel::Options Opts(size_t workers, Executor ex = {}, TCPHandler tcp = nullptr, UDPHandler udp = nullptr,
                     FindProcessFunc find = nullptr) {
  // Fields not set here keep their defaults. With ownHandlers false, a null handler means that an
  // item passing the gate is closed or dropped.
  Tunnel::Options o;
  o.udp_workers = workers;
  o.executor = std::move(ex);
  o.handleTCPConn = std::move(tcp);
  o.handleUDPConn = std::move(udp);
  o.findProcess = std::move(find);
  return o;
}

// --- pre-handling ---

TEST(PreHandle, Table) {
  // The pre-handling is called directly, so the tunnel can stay suspended and without rules or
  // proxies.
  SlotsGuard guard;
  Tunnel t(Opts(1));
  auto enh = std::make_shared<FakeEnhancer>();
  // The first address lies in the fake pool, the other two outside it. The last two names also
  // have hosts entries, so those cases go through two steps: address to name, then name to the
  // hosts value.
  enh->names = {{"198.18.0.7", "fake.example"}, {"10.9.9.9", "mapped.example"}, {"10.8.8.8", "alias.example"}};
  resolver::DefaultHosts.Store(MakeHosts({
      {"mapped.example", *resolver::NewHostValueByIPs({IPAddr::V4(192, 0, 2, 1), IPAddr::V4(192, 0, 2, 2)})},
      {"alias.example", *resolver::NewHostValueByDomain("target.example")},
      {"plain.example", *resolver::NewHostValueByDomain("other.example")},
  }));
  // An empty err means success, and an empty want_dst means that no destination address may be
  // set.
  struct Case {
    std::string name;
    bool fake, mapping;
    std::string host, dst;
    std::string err;
    std::string want_host, want_dst;
    constant::DNSMode want_mode;
  } cases[] = {
      {"ip literal host", false, false, "10.0.0.1", "", "", "", "10.0.0.1", constant::DNSMode::Normal},
      {"fake ip recorded", true, true, "", "198.18.0.7", "", "fake.example", "", constant::DNSMode::FakeIP},
      {"fake ip missing", true, true, "", "198.18.0.9", "fake DNS record 198.18.0.9 missing", "", "198.18.0.9",
       constant::DNSMode::Normal},
      {"mapping with hosts addresses", false, true, "", "10.9.9.9", "", "mapped.example", "192.0.2.*",
       constant::DNSMode::Mapping},
      {"mapping with hosts alias", false, true, "", "10.8.8.8", "", "target.example", "10.8.8.8",
       constant::DNSMode::Mapping},
      {"mapping, unknown address", false, true, "", "10.7.7.7", "", "", "10.7.7.7", constant::DNSMode::Normal},
      {"no mapping: address kept", false, false, "", "10.9.9.9", "", "", "10.9.9.9", constant::DNSMode::Normal},
      {"hosts alias for host", false, true, "plain.example", "", "", "other.example", "", constant::DNSMode::Normal},
      {"host without entry", false, true, "x.example", "", "", "x.example", "", constant::DNSMode::Normal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enh->fake = c.fake;
    enh->mapping = c.mapping;
    resolver::DefaultHostMapper.Store(enh);
    Metadata m;
    m.Host = c.host;
    m.DstIP = IPAddr::ParseOrUnset(c.dst);
    Error err = t.preHandleMetadata(m);
    // The fields below are checked after a failure too: a missing fake record has to leave the
    // host empty, the address in place and the mode Normal.
    EXPECT_EQ(err ? err.Message() : "", c.err);
    EXPECT_EQ(m.Host, c.want_host);
    // The hosts entry has two addresses and the test does not fix which one is taken, so either
    // passes.
    if (c.want_dst == "192.0.2.*") {
      EXPECT_TRUE(m.DstIP == IPAddr::V4(192, 0, 2, 1) || m.DstIP == IPAddr::V4(192, 0, 2, 2)) << m.DstIP.String();
    } else {
      EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", c.want_dst);
    }
    EXPECT_EQ(m.DNSMode, c.want_mode);
  }
  BlockOn(t.Close());
}

// --- matching ---

struct World {
  // This counter and the flag below stand before the tunnel because its lookup function uses them
  // through this: members are destroyed in reverse order, so they outlive it.
  std::atomic<int> process_lookups{0};
  bool process_fails = false;
  Tunnel tunnel{Opts(1, {}, nullptr, nullptr,
                     [this](std::string network, IPAddr ip, uint16_t port) -> Task<Result<process::ProcessInfo>> {
                       // The checks pin what is asked for: the client's own socket as Meta fills
                       // it in, not the destination. The fixed "tcp" also means that a lookup for
                       // one of the UDP cases would fail the test.
                       process_lookups++;
                       EXPECT_EQ(network, "tcp");
                       EXPECT_EQ(ip, IPAddr::V4(127, 0, 0, 1));
                       EXPECT_EQ(port, 40000);
                       if (process_fails) co_return process::ErrNotFound;
                       // The path is all that is given here; the tests expect the match to derive
                       // the process name "curl" from it.
                       co_return process::ProcessInfo{1000, "/usr/bin/curl"};
                     })};
  ProxyPtr direct = std::make_shared<RouteProxy>("DIRECT", AdapterType::Direct);
  ProxyPtr global = std::make_shared<RouteProxy>("GLOBAL", AdapterType::Selector);
  ProxyPtr p1 = std::make_shared<RouteProxy>("p1", AdapterType::Vless);
  ProxyPtr p2 = std::make_shared<RouteProxy>("p2", AdapterType::Trojan);
  ProxyPtr noudp = std::make_shared<RouteProxy>("noudp", AdapterType::Http, false);
  ProxyPtr pass = std::make_shared<RouteProxy>("PASS", AdapterType::Pass);
  // A group whose current member is a group that resolves to PASS.
  ProxyPtr group = std::make_shared<RouteProxy>(
      "g", AdapterType::Selector, true, std::make_shared<RouteProxy>("inner", AdapterType::Selector, true, pass));

  World() {
    // DIRECT has to be in the table, being the answer when no rule decides. The group "inner" is
    // left out on purpose of the lookup by name: it is reached by unwrapping "g".
    tunnel.UpdateProxies({{"DIRECT", direct},
                          {"GLOBAL", global},
                          {"p1", p1},
                          {"p2", p2},
                          {"noudp", noudp},
                          {"PASS", pass},
                          {"g", group}},
                         {});
  }
  ~World() { BlockOn(tunnel.Close()); }

  // The source address and port are the ones the lookup function in World expects; changing them
  // here means changing them there.
  MetadataPtr Meta(std::string host, constant::NetWork net = constant::NetWork::TCP) {
    auto m = std::make_shared<Metadata>();
    m->NetWork = net;
    m->Host = std::move(host);
    m->SrcIP = IPAddr::V4(127, 0, 0, 1);
    m->SrcPort = 40000;
    m->DstPort = 443;
    return m;
  }
};

std::string NameOf(const ProxyPtr& p) { return p ? p->Name() : "<none>"; }

FakeRule::Pred HostIs(std::string h) {
  return [h](const Metadata& m) { return m.Host == h; };
}
FakeRule::Pred Always() {
  return [](const Metadata&) { return true; };
}
// False while the destination address is unset, so a rule with this predicate can match a host
// name only after hosts or DNS has supplied the address.
FakeRule::Pred DstIs(std::string ip) {
  return [ip](const Metadata& m) { return m.DstIP.IsValid() && m.DstIP.String() == ip; };
}
// Compares the name a process lookup writes into the metadata, so without a lookup it is false for
// any non-empty name.
FakeRule::Pred ProcessIs(std::string name) {
  return [name](const Metadata& m) { return m.Process == name; };
}

// Each case gives the rules in order and the exact cost of the match: the proxy, the rule, the
// number of DNS and process lookups, and the log lines. In a FakeRule the flag after the predicate
// marks a rule that needs the address, the next flag one that needs the process.
TEST(Match, Table) {
  SlotsGuard guard;
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<FakeRule>> rules;
    std::string host = "example.com";
    constant::NetWork net = constant::NetWork::TCP;
    std::string find_mode = "strict";
    // An empty list makes the resolver fail for this case.
    resolver::IPList dns = {IPAddr::V4(203, 0, 113, 5)};
    bool process_fails = false;
    std::string want_proxy;
    int want_rule = -1;  // index into rules; -1: none
    int want_dns = 0;
    int want_process = 0;
    std::vector<std::string> want_logs;
  };
  std::vector<Case> cases = {
      {.name = "first matching rule wins",
       .rules = {std::make_shared<FakeRule>("p1", HostIs("other.com")), std::make_shared<FakeRule>("p2", Always())},
       .want_proxy = "p2",
       .want_rule = 1,
       .want_logs = {"[Rule] use default rules"}},
      {.name = "no rule matches: DIRECT",
       .rules = {std::make_shared<FakeRule>("p1", HostIs("other.com"))},
       .want_proxy = "DIRECT",
       .want_logs = {"[Rule] use default rules"}},
      {.name = "missing proxy skipped",
       .rules = {std::make_shared<FakeRule>("gone", Always()), std::make_shared<FakeRule>("p1", Always())},
       .want_proxy = "p1",
       .want_rule = 1,
       .want_logs = {"[Rule] use default rules"}},
      {.name = "group resolving to Pass skipped",
       .rules = {std::make_shared<FakeRule>("g", Always()), std::make_shared<FakeRule>("p2", Always())},
       .want_proxy = "p2",
       .want_rule = 1,
       .want_logs = {"[Rule] use default rules", "g match Pass rule"}},
      {.name = "UDP without support falls through to DIRECT",
       .rules = {std::make_shared<FakeRule>("noudp", Always())},
       .net = constant::NetWork::UDP,
       .want_proxy = "DIRECT",
       .want_logs = {"[Rule] use default rules", "noudp UDP is not supported"}},
      {.name = "UDP with support",
       .rules = {std::make_shared<FakeRule>("p1", Always())},
       .net = constant::NetWork::UDP,
       .want_proxy = "p1",
       .want_rule = 0,
       .want_logs = {"[Rule] use default rules"}},
      {.name = "two IP rules, one resolution",
       .rules = {std::make_shared<FakeRule>("p1", DstIs("198.51.100.1"), true),
                 std::make_shared<FakeRule>("p2", DstIs("203.0.113.5"), true)},
       .want_proxy = "p2",
       .want_rule = 1,
       .want_dns = 1,
       .want_logs = {"[Rule] use default rules", "[DNS] example.com --> 203.0.113.5"}},
      {.name = "failed resolution is not retried",
       .rules = {std::make_shared<FakeRule>("p1", DstIs("203.0.113.5"), true),
                 std::make_shared<FakeRule>("p2", DstIs("203.0.113.5"), true)},
       .dns = {},
       .want_proxy = "DIRECT",
       .want_dns = 1,
       .want_logs = {"[Rule] use default rules", "[DNS] resolve example.com error: no such host"}},
      {.name = "IP host is not resolved",
       .rules = {std::make_shared<FakeRule>("p1", Always(), true)},
       .host = "",
       .want_proxy = "p1",
       .want_rule = 0,
       .want_logs = {"[Rule] use default rules"}},
      {.name = "two process rules, one lookup",
       .rules = {std::make_shared<FakeRule>("p1", ProcessIs("wget"), false, true),
                 std::make_shared<FakeRule>("p2", ProcessIs("curl"), false, true)},
       .want_proxy = "p2",
       .want_rule = 1,
       .want_process = 1,
       .want_logs = {"[Rule] use default rules"}},
      {.name = "failed process lookup is not retried",
       .rules = {std::make_shared<FakeRule>("p1", ProcessIs("curl"), false, true),
                 std::make_shared<FakeRule>("p2", ProcessIs("curl"), false, true)},
       .process_fails = true,
       .want_proxy = "DIRECT",
       .want_process = 1,
       .want_logs = {"[Rule] use default rules", "[Process] find process example.com: process not found"}},
      {.name = "strict: no process rule, no lookup",
       .rules = {std::make_shared<FakeRule>("p1", Always())},
       .want_proxy = "p1",
       .want_rule = 0,
       .want_logs = {"[Rule] use default rules"}},
      {.name = "always: lookup at the first rule",
       .rules = {std::make_shared<FakeRule>("p1", ProcessIs("curl"))},
       .find_mode = "always",
       .want_proxy = "p1",
       .want_rule = 0,
       .want_process = 1,
       .want_logs = {"[Rule] use default rules"}},
      {.name = "off: never, even for process rules",
       .rules = {std::make_shared<FakeRule>("p1", ProcessIs("curl"), false, true)},
       .find_mode = "off",
       .want_proxy = "DIRECT",
       .want_logs = {"[Rule] use default rules"}},
      {.name = "empty mode behaves like strict",
       .rules = {std::make_shared<FakeRule>("p1", ProcessIs("curl"), false, true)},
       .find_mode = "",
       .want_proxy = "p1",
       .want_rule = 0,
       .want_process = 1,
       .want_logs = {"[Rule] use default rules"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh World for each case starts the process counter at zero and leaves no rules or mode
    // from the case before.
    World w;
    auto dns = std::make_shared<FakeResolver>(c.dns, c.dns.empty() ? Error::New("no such host") : Error());
    resolver::DefaultResolver.Store(dns);
    w.process_fails = c.process_fails;
    w.tunnel.SetFindProcessMode(c.find_mode);
    // Copies the pointers, not the rules, so the rule returned by the match can be compared by
    // identity with its entry here.
    RuleList rules(c.rules.begin(), c.rules.end());
    w.tunnel.UpdateRules(rules, {}, {});
    auto m = w.Meta(c.host, c.net);
    // An item without a host already carries its address, so even a rule that needs one must not
    // cause a resolution.
    if (c.host.empty()) m->DstIP = IPAddr::V4(192, 0, 2, 9);
    LogLines logs;
    // The mode is still rule and no special proxy is set, so this call goes on to match().
    auto r = BlockOn(w.tunnel.resolveMetadata(m));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(NameOf(r->first), c.want_proxy);
    // When the fallback DIRECT is returned the rule must be null, even though some rule may have
    // matched and been skipped for its proxy.
    EXPECT_EQ(r->second, c.want_rule < 0 ? nullptr : rules[c.want_rule]);
    EXPECT_EQ(dns->lookups.load(), c.want_dns);
    EXPECT_EQ(w.process_lookups.load(), c.want_process);
    // The whole list is compared, so an extra line or a changed order fails as well as a missing
    // one.
    EXPECT_EQ(logs.Take(), c.want_logs);
    // The match writes its findings into the caller's metadata object. After a failed lookup there
    // is nothing to compare.
    if (c.want_process > 0 && !c.process_fails) {
      EXPECT_EQ(m->Process, "curl");
      EXPECT_EQ(m->ProcessPath, "/usr/bin/curl");
      EXPECT_EQ(m->Uid, 1000u);
    }
  }
}

TEST(Match, ModesAndSpecialProxy) {
  SlotsGuard guard;
  // One World and one resolver serve all the cases, so their counters add up. Of the seven cases
  // six are settled by the mode or by the special proxy; the one with mode 9 reaches match(),
  // which gives the totals of 1 at the end.
  World w;
  auto dns = std::make_shared<FakeResolver>(resolver::IPList{IPAddr::V4(203, 0, 113, 5)});
  resolver::DefaultResolver.Store(dns);
  w.tunnel.SetFindProcessMode("always");
  // Matches everything and needs both the address and the process, so a case that consulted the
  // rules by mistake would show in all three counters.
  auto rule = std::make_shared<FakeRule>("p1", Always(), true, true);
  w.tunnel.UpdateRules({rule}, {}, {});
  struct Case {
    TunnelMode mode;
    std::string special;
    std::string want;
    std::string err;
  } cases[] = {
      {TunnelMode::Direct, "", "DIRECT", ""},     {TunnelMode::Global, "", "GLOBAL", ""},
      {TunnelMode::Direct, "p2", "p2", ""},       {TunnelMode::Global, "p2", "p2", ""},
      {TunnelMode::Rule, "p2", "p2", ""},         {TunnelMode::Rule, "nope", "", "proxy nope not found"},
      {static_cast<TunnelMode>(9), "", "p1", ""},  // unknown modes route by rules
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(String(c.mode)) + " " + c.special);
    w.tunnel.SetMode(c.mode);
    auto m = w.Meta("example.com");
    m->SpecialProxy = c.special;
    auto r = BlockOn(w.tunnel.resolveMetadata(m));
    if (!c.err.empty()) {
      // A special proxy that does not exist is an error, not a reason to fall back to the rules,
      // although the p1 rule would have matched.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(NameOf(r->first), c.want);
    EXPECT_EQ(r->second, c.want == "p1" ? RulePtr(rule) : nullptr);
  }
  // Only the rule-mode match consulted the rule, resolved and looked up.
  EXPECT_EQ(rule->asked.load(), 1);
  EXPECT_EQ(dns->lookups.load(), 1);
  EXPECT_EQ(w.process_lookups.load(), 1);
}

TEST(Match, SubRulesAndHosts) {
  SlotsGuard guard;
  World w;
  auto dns = std::make_shared<FakeResolver>(resolver::IPList{IPAddr::V4(203, 0, 113, 5)});
  resolver::DefaultResolver.Store(dns);
  resolver::DefaultHosts.Store(
      MakeHosts({{"hosted.example", *resolver::NewHostValueByIPs({IPAddr::V4(192, 0, 2, 7)})}}));
  // Would match any item, so getting p2 below proves that the default list was not used.
  auto main_rule = std::make_shared<FakeRule>("p1", Always());
  // Matches only if the hosts address has been put into the metadata before the rule is asked.
  auto sub_rule = std::make_shared<FakeRule>("p2", DstIs("192.0.2.7"), true);
  w.tunnel.UpdateRules({main_rule}, std::make_shared<const SubRules>(SubRules{{"sub1", {sub_rule}}}), {});

  LogLines logs;
  auto m = w.Meta("hosted.example");
  m->SpecialRules = "sub1";
  auto d = BlockOn(w.tunnel.match(m));
  EXPECT_EQ(NameOf(d.first), "p2");
  EXPECT_EQ(m->DstIP, IPAddr::V4(192, 0, 2, 7));  // from hosts, so no DNS
  EXPECT_EQ(dns->lookups.load(), 0);
  EXPECT_EQ(logs.Take(), std::vector<std::string>{"[Rule] use sub1 rules"});

  auto other = w.Meta("example.com");
  // A list name that is not in the map selects the default list; it neither fails nor leaves the
  // item without rules.
  other->SpecialRules = "unknown";
  EXPECT_EQ(NameOf(BlockOn(w.tunnel.match(other)).first), "p1");
  EXPECT_EQ(logs.Take(), std::vector<std::string>{"[Rule] use default rules"});
  EXPECT_EQ(*w.tunnel.getRules(*other), RuleList{RulePtr(main_rule)});
}

// An update while a match waits for DNS neither waits for the match nor
// changes the tables that match reads; the next match sees the update.
TEST(Match, UpdateDuringMatchDoesNotWait) {
  SlotsGuard guard;
  World w;
  // With its gate closed the resolver stops inside the lookup, which holds the match at a known
  // point until the test opens the gate.
  auto dns = std::make_shared<FakeResolver>(resolver::IPList{IPAddr::V4(203, 0, 113, 5)}, Error(), true, /*open=*/false);
  resolver::DefaultResolver.Store(dns);
  w.tunnel.UpdateRules({std::make_shared<FakeRule>("p1", Always(), true)}, {}, {});

  auto m = w.Meta("example.com");
  // BlockOn keeps its thread until the match ends, so the match needs a thread other than the one
  // that makes the update.
  auto pending = std::async(std::launch::async, [&] { return BlockOn(w.tunnel.match(m)); });
  // Once the resolver is waiting, the match has already taken its tables. Updating earlier could
  // let it start with the new ones and prove nothing.
  ASSERT_TRUE(test::WaitUntil([&] { return dns->waiting.load(); }));
  // Same name, different object: comparing pointers tells which table an answer came from.
  auto replacement = std::make_shared<RouteProxy>("p1", AdapterType::Vless);
  w.tunnel.UpdateProxies({{"DIRECT", w.direct}, {"p1", replacement}}, {});  // returns at once
  EXPECT_EQ(w.tunnel.Proxies()->at("p1"), replacement);
  dns->gate.Set();
  Decision d = pending.get();
  EXPECT_EQ(d.first, w.p1);  // the table the match started with
  EXPECT_EQ(BlockOn(w.tunnel.match(w.Meta("example.com"))).first, replacement);
}

// --- dispatch ---

class FakePacket final : public constant::PacketAdapter {
 public:
  explicit FakePacket(constant::Type type) : md_(std::make_shared<constant::Metadata>()) {
    md_->Type = type;
    md_->SrcIP = IPAddr::V4(127, 0, 0, 1);
    md_->SrcPort = 40000;
    md_->DstIP = IPAddr::V4(192, 0, 2, 1);
    md_->DstPort = 53;
  }
  std::span<const uint8_t> Data() const override { return {}; }
  // Counts instead of setting a flag, so a packet dropped twice would show. The counter is atomic
  // because the tunnel's worker thread writes it while the test reads it.
  void Drop() override { drops++; }
  net::Addr LocalAddr() const override { return {}; }
  Task<IoResult> WriteBack(std::span<const uint8_t>, net::Addr) override { co_return IoResult{}; }
  std::shared_ptr<constant::Metadata> Metadata() const override { return md_; }
  std::atomic<int> drops{0};

 private:
  std::shared_ptr<constant::Metadata> md_;
};

// A thread running an io_context, as a connection's worker.
struct Worker {
  // The order of the members matters: the guard must exist before the thread calls run(), which
  // would return at once from a context without work.
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::thread thread{[this] { ctx.run(); }};
  std::thread::id id = thread.get_id();
  ~Worker() {
    // Without the guard, run() returns when the remaining work is done; joining first would wait
    // for ever.
    guard.reset();
    thread.join();
  }
};

struct Dispatch {
  // Both workers, the counters and the clock come before the tunnel, so they are still there while
  // the destructor closes it and its tasks come to an end.
  Worker conn_worker;
  Worker tunnel_worker;
  std::atomic<int> tcp_handled{0}, udp_handled{0};
  // Starts true and is only ever cleared, so a single handler call on the wrong thread stays
  // visible to the end of the test.
  std::atomic<bool> on_conn_worker{true};
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
  Tunnel tunnel{WithClock(Opts(
                              2, tunnel_worker.ctx.get_executor(),
                              [this](constant::ConnContextPtr) -> Task<void> {
                                if (std::this_thread::get_id() != conn_worker.id) on_conn_worker = false;
                                tcp_handled++;
                                co_return;
                              },
                              [this](constant::PacketAdapterPtr) -> Task<void> {
                                udp_handled++;
                                co_return;
                              }),
                          clock)};
  ~Dispatch() { BlockOn(tunnel.Close()); }

  static Tunnel::Options WithClock(Tunnel::Options o, TimeSourcePtr c) {
    o.clock = std::move(c);
    return o;
  }
  std::shared_ptr<test::ScriptConn> SendTCP(constant::Type type) {
    // The connection is bound to its own worker's executor, not the tunnel's, so the handler can
    // check which of the two threads it runs on.
    auto conn = test::ScriptConn::New(conn_worker.ctx.get_executor());
    auto md = std::make_shared<Metadata>();
    md->Type = type;
    md->SrcIP = IPAddr::V4(127, 0, 0, 1);
    md->SrcPort = 40000;
    md->Host = "held.example";
    md->DstPort = 443;
    // Returns when the queue has taken the connection, not when it has been handled, so callers
    // wait for the effect they need.
    BlockOn(tunnel.TCPIn()->Send(context::NewConnContext(conn, md)));
    return conn;
  }
  std::shared_ptr<FakePacket> SendUDP(constant::Type type) {
    auto p = std::make_shared<FakePacket>(type);
    BlockOn(tunnel.UDPIn()->Send(p));
    return p;
  }
};

// Inner items pass once the status is inner; any other item that arrives
// before the tunnel runs waits for it (on the tunnel's clock) and is then
// served; inner items are not held while suspended.
TEST(Dispatch, StatusGate) {
  Dispatch d;
  LogLines logs;
  // Suspended (the initial status): inner items closed and dropped without
  // a word, the others held.
  auto held_conn = d.SendTCP(constant::Type::HTTPS);
  auto held_packet = d.SendUDP(constant::Type::Socks5);
  auto c2 = d.SendTCP(constant::Type::Inner);
  auto p1 = d.SendUDP(constant::Type::Inner);
  // The held packet occupies one of the two UDP workers, and the other one drops the inner packet.
  ASSERT_TRUE(test::WaitUntil([&] { return c2->Closed() && p1->drops == 1; }));
  ASSERT_TRUE(d.clock->BlockUntilSleepers(2));  // both held items wait
  EXPECT_TRUE(logs.Take().empty());

  // Inner: inner items pass, the others still wait.
  d.tunnel.OnInnerLoading();
  auto c3 = d.SendTCP(constant::Type::HTTPS);
  auto c4 = d.SendTCP(constant::Type::Inner);
  // A held packet holds its worker: with two, the inner one goes first.
  auto p3 = d.SendUDP(constant::Type::Inner);
  // The next packet is held and would take the second worker, so it is sent only after the inner
  // packet has been handled.
  ASSERT_TRUE(test::WaitUntil([&] { return d.tcp_handled == 1 && d.udp_handled == 1; }));
  auto p2 = d.SendUDP(constant::Type::HTTPS);
  // Four items wait now: the connection and the packet from before, c3 and p2.
  ASSERT_TRUE(d.clock->BlockUntilSleepers(4));
  d.clock->Advance(9s);  // within the wait
  EXPECT_FALSE(held_conn->Closed());
  EXPECT_FALSE(c3->Closed());
  EXPECT_FALSE(c4->Closed());
  EXPECT_EQ(held_packet->drops.load() + p2->drops.load() + p3->drops.load(), 0);

  // Running: the held items are served as usual, and so is every new one;
  // the TCP handling runs on the connection's worker.
  d.tunnel.OnRunning();
  EXPECT_EQ(d.tunnel.Status(), TunnelStatus::Running);
  // On the TCP side c4 was handled earlier and the two held connections follow, making 3; on the
  // UDP side p3 is followed by the two held packets, also 3.
  ASSERT_TRUE(test::WaitUntil([&] { return d.tcp_handled == 3 && d.udp_handled == 3; }));
  auto c5 = d.SendTCP(constant::Type::HTTPS);
  d.SendUDP(constant::Type::Socks5);
  ASSERT_TRUE(test::WaitUntil([&] { return d.tcp_handled == 4 && d.udp_handled == 4; }));
  // The test's handler closes nothing, so a closed connection here would mean that the gate had
  // closed it.
  EXPECT_FALSE(held_conn->Closed());
  EXPECT_FALSE(c5->Closed());
  EXPECT_EQ(held_packet->drops.load() + p2->drops.load(), 0);
  EXPECT_TRUE(d.on_conn_worker.load());
  EXPECT_TRUE(logs.Take().empty());
}

// An item whose wait runs out (10 s from its arrival) is closed or dropped
// with a line that names it.
TEST(Dispatch, HeldItemsTimeOut) {
  Dispatch d;
  d.tunnel.OnRunning();
  d.tunnel.OnSuspend();  // a new apply begins
  LogLines logs;
  auto conn = d.SendTCP(constant::Type::HTTP);
  auto packet = d.SendUDP(constant::Type::Socks5);
  ASSERT_TRUE(d.clock->BlockUntilSleepers(2));
  // Read before the status change, so that the two new sleeps can be told from the two already
  // counted.
  const uint64_t started = d.clock->SleepsStarted();
  d.tunnel.OnInnerLoading();  // a change that does not serve them: they wait on
  // Both wake, look again and sleep anew; advancing before they do would
  // move their new sleeps past the deadline.
  ASSERT_TRUE(d.clock->BlockUntilSleepsStarted(started + 2));
  // One millisecond short of the 10 s limit; the 1 ms below completes it. The pair of steps checks
  // the limit from both sides.
  d.clock->Advance(9999ms);
  EXPECT_FALSE(conn->Closed());
  EXPECT_EQ(packet->drops.load(), 0);
  d.clock->Advance(1ms);
  ASSERT_TRUE(test::WaitUntil([&] { return conn->Closed() && packet->drops == 1; }));
  EXPECT_EQ(d.tcp_handled.load() + d.udp_handled.load(), 0);
  std::vector<std::string> lines = logs.Take();
  // The two items run out of time on separate tasks, so their lines may come in either order.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"[TCP] 127.0.0.1:40000 --> held.example:443 tunnel not running",
                                             "[UDP] 127.0.0.1:40000 --> 192.0.2.1:53 tunnel not running"}));

  // Later items wait afresh and pass once the tunnel runs.
  auto later = d.SendTCP(constant::Type::HTTP);
  // The status is still inner here, so this connection of type HTTP is held like the ones before
  // it.
  ASSERT_TRUE(d.clock->BlockUntilSleepers(1));
  d.tunnel.OnRunning();
  ASSERT_TRUE(test::WaitUntil([&] { return d.tcp_handled == 1; }));
  EXPECT_FALSE(later->Closed());
}

// The tunnel's close ends a wait: the connection is closed, nothing served,
// nothing logged.
TEST(Dispatch, CloseEndsHeldWait) {
  Dispatch d;
  LogLines logs;
  auto conn = d.SendTCP(constant::Type::Socks5);
  auto packet = d.SendUDP(constant::Type::Socks5);
  ASSERT_TRUE(d.clock->BlockUntilSleepers(2));
  // The destructor of Dispatch closes the tunnel once more, so this test also relies on Close
  // accepting a second call.
  BlockOn(d.tunnel.Close());
  EXPECT_TRUE(conn->Closed());
  EXPECT_EQ(d.tcp_handled.load() + d.udp_handled.load(), 0);
  EXPECT_TRUE(logs.Take().empty());
}

// With the dispatcher and the workers held up, the queues fill: a TCP sender
// then waits, a UDP sender drops at once.
TEST(Dispatch, FullQueues) {
  // Declared before the tunnel and run later by a thread of this test: until then the tunnel's
  // tasks cannot take a single step.
  auto held = std::make_unique<asio::io_context>();  // not run yet: nothing is taken
  std::atomic<int> tcp_handled{0}, udp_handled{0};
  auto tunnel = std::make_unique<Tunnel>(Opts(
      1, held->get_executor(),
      [&](constant::ConnContextPtr) -> Task<void> {
        tcp_handled++;
        co_return;
      },
      [&](constant::PacketAdapterPtr) -> Task<void> {
        udp_handled++;
        co_return;
      }));
  // Set before anything is queued, so the status gate holds nothing back and the full queues are
  // the one cause of waiting.
  tunnel->OnRunning();
  Worker senders;
  std::vector<std::shared_ptr<FakePacket>> packets;
  // Sends 201 packets into a queue of 200: the first 200 stay queued and the last is dropped.
  for (size_t i = 0; i < kQueueCapacity + 1; ++i) {
    auto p = std::make_shared<FakePacket>(constant::Type::Socks5);
    BlockOn(senders.ctx.get_executor(), tunnel->UDPIn()->Send(p));  // never waits
    packets.push_back(p);
  }
  EXPECT_EQ(packets.back()->drops.load(), 1);  // found the queue full
  EXPECT_EQ(packets.front()->drops.load(), 0);

  // Exactly fills the TCP queue; one more Send from this thread would block the test.
  for (size_t i = 0; i < kQueueCapacity; ++i) {
    auto md = std::make_shared<Metadata>();
    BlockOn(senders.ctx.get_executor(),
            tunnel->TCPIn()->Send(context::NewConnContext(test::ScriptConn::New(senders.ctx.get_executor()), md)));
  }
  std::atomic<bool> last_sent{false};
  auto md = std::make_shared<Metadata>();
  auto last = context::NewConnContext(test::ScriptConn::New(senders.ctx.get_executor()), md);
  // The queue, the connection and the flag are passed as arguments, which the coroutine keeps in
  // its own frame. Captures would live in the lambda object, which is gone after this statement
  // while the coroutine still waits.
  Spawn(senders.ctx.get_executor(),
        [](constant::TCPQueue q, constant::ConnContextPtr c, std::atomic<bool>* sent) -> Task<void> {
          co_await q->Send(std::move(c));
          *sent = true;
        }(tunnel->TCPIn(), last, &last_sent));
  // Gives the spawned sender time to run, so that the check below finds it waiting rather than not
  // yet started.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(last_sent.load());  // the queue is full: the sender waits

  // Let the dispatcher and the worker run: everything queued is served.
  auto guard = asio::make_work_guard(*held);
  std::thread runner([&] { held->run(); });
  ASSERT_TRUE(test::WaitUntil([&] { return last_sent.load(); }));
  // All 201 connections arrive because the last sender waited for room, but only 200 packets,
  // because the last one was dropped.
  ASSERT_TRUE(test::WaitUntil([&] {
    return tcp_handled == static_cast<int>(kQueueCapacity) + 1 && udp_handled == static_cast<int>(kQueueCapacity);
  }));
  // The runner thread must still be going here, since the tunnel's tasks need it to finish. Only
  // then is the tunnel destroyed, the guard released and the thread joined, all before the context
  // itself goes.
  BlockOn(senders.ctx.get_executor(), tunnel->Close());
  tunnel.reset();
  guard.reset();
  runner.join();
}

}  // namespace
}  // namespace core::tunnel
