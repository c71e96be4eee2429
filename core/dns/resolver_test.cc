// The resolver, the enhancer and the handler chain without upstream traffic:
// construction failures while the data loaders are missing, IP literals,
// the enhancer's answers and the chain's fixed replies. Upstream behaviour
// is tested against dnsmasq (tests/interop/dns_server_test.cc).
#include "core/dns/resolver.h"

#include <gtest/gtest.h>

#include "core/component/geodata/geodata.h"
#include "core/constant/path.h"
#include "core/dns/enhancer.h"
#include "core/dns/server.h"
#include "core/log/log.h"
#include "core/testing/peer.h"

namespace core::dns {
namespace {

IPAddr IP(const char* s) { return IPAddr::ParseOrUnset(s); }

// An upstream that needs no network: the resolver gets RcodeRefused from it at once, so tests can
// fill any server list with it.
NameServer Refuser() {
  NameServer s;
  s.Net = "rcode";
  s.Addr = "refused";
  return s;
}

TEST(DnsResolver, MissingLoadersFailConstruction) {
  // Emptied data slots (they hold the data files' loaders from the start).
  rules::SetGeoSiteLoader(nullptr);
  rules::SetGeoIPFilterLoader(nullptr);
  struct Case {
    const char* name;
    Config cfg;
    const char* want;
  };
  // The size is fixed here; a fifth case needs it raised, or cases[4] would write past the end.
  std::vector<Case> cases(4);
  cases[0] = {"geosite policy", {}, "GeoSite data loader is not available"};
  cases[0].cfg.Policy = {{"geosite:cn", {Refuser()}}};
  cases[1] = {"rule-set policy", {}, "rule set ads not found"};
  cases[1].cfg.Policy = {{"rule-set:ads", {Refuser()}}};
  cases[2] = {"geoip filter", {}, "GeoIP data loader is not available"};
  cases[2].cfg.FallbackFilter.GeoIP = true;
  cases[2].cfg.FallbackFilter.GeoIPCode = "CN";
  cases[3] = {"geosite filter", {}, "GeoSite data loader is not available"};
  cases[3].cfg.FallbackFilter.GeoSite = {"cn"};
  for (Case& c : cases) {
    // Refusers build without any data, so the one thing left to fail in each case is the policy
    // key or filter it sets.
    c.cfg.Main = {Refuser()};
    c.cfg.Fallback = {Refuser()};
    auto r = NewResolver(c.cfg);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  // Plain domain keys, ipcidr filters and a refused pattern are fine.
  Config ok;
  ok.Main = {Refuser()};
  ok.Policy = {{"+.example", {Refuser()}}, {"bad..pattern.", {Refuser()}}};
  ok.FallbackFilter.IPCIDR = {*IPPrefix::Parse("10.0.0.0/8")};
  // Both loaders are still null here, so success shows that these keys and filters need neither,
  // and that a refused pattern does not fail construction.
  EXPECT_TRUE(NewResolver(ok).ok());
  // The loaders are process-wide. With a null GeoSite loader the next test's construction would
  // fail outright instead of leaving the key out.
  rules::SetGeoSiteLoader(rules::DefaultGeoSiteLoader());
  rules::SetGeoIPFilterLoader(rules::DefaultGeoIPFilterLoader());
}

// GeoSite data that cannot be made ready: the geosite key of the policy is
// left out, and the error line says why.
TEST(DnsResolver, GeoSitePolicyWithoutDataSaysWhy) {
  // A fresh home directory holds no GeoSite.dat, so the loader has to turn to a download.
  test::TempDir home;
  const std::string old_home = constant::Path.HomeDir();
  const std::string old_url = geodata::GeoSiteURL();
  constant::Path.SetHomeDir(home.Path());
  geodata::SetGeoSiteURL("");
  const log::LogLevel old_level = log::CurrentLevel();
  log::SetLevel(log::LogLevel::Info);
  // Subscribed before NewResolver runs, because the error line is logged during construction.
  auto sub = *log::LogStream().Subscribe();

  Config cfg;
  cfg.Main = {Refuser()};
  cfg.Policy = {{"geosite:cn", {Refuser()}}, {"+.example", {Refuser()}}};
  auto r = NewResolver(cfg);

  std::vector<std::string> errors;
  // TryNext does not wait: the loop ends at the first empty read, so the line must already be
  // queued when NewResolver returns.
  while (auto e = sub->TryNext()) {
    if (e->LogLevel == log::LogLevel::Error) errors.push_back(e->Payload);
  }
  // The global settings go back before the assertions, since a failing ASSERT_TRUE returns from
  // the test and would skip anything after it.
  log::LogStream().UnSubscribe(sub);
  log::SetLevel(old_level);
  geodata::SetGeoSiteURL(old_url);
  constant::Path.SetHomeDir(old_home);

  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Comparing the whole vector also catches a second error line, such as one for the plain domain
  // key.
  EXPECT_EQ(errors, std::vector<std::string>{
                        "can't initial GeoSite: can't download GeoSite.dat: no download address configured"});
}

TEST(DnsResolver, LiteralsAndQuestions) {
  Config cfg;
  cfg.Main = {Refuser()};
  auto r = *NewResolver(cfg);
  // Read Invalid() by its code: it is true when the main list has at least one upstream, so an
  // empty Config gives false.
  EXPECT_TRUE(r->Invalid());
  EXPECT_FALSE((*NewResolver(Config{}))->Invalid());
  auto ctx = Context::Background();
  // The only upstream refuses everything, so a successful lookup shows that the address came from
  // the literal itself.
  auto v4 = BlockOn(r->LookupIPv4(ctx, "1.2.3.4"));
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(*v4, IPList{IP("1.2.3.4")});
  auto v6 = BlockOn(r->LookupIPv6(ctx, "1.2.3.4"));
  ASSERT_FALSE(v6.ok());
  EXPECT_EQ(v6.error().Message(), "ip version error");
  EXPECT_FALSE(BlockOn(r->LookupIPv4(ctx, "::1")).ok());
  // An IPv4-mapped literal counts as IPv6 here and comes back in its mapped form, not shortened to
  // 1.2.3.4.
  EXPECT_EQ(*BlockOn(r->LookupIPv6(ctx, "::ffff:1.2.3.4")), IPList{IP("::ffff:1.2.3.4")});

  auto empty = std::make_shared<Msg>();
  auto e = BlockOn(r->ExchangeContext(ctx, empty));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "should have one question at least");
  // A fixed-answer upstream answers at once.
  auto q = std::make_shared<Msg>();
  q->SetQuestion("x.example.", TypeA);
  auto res = BlockOn(r->ExchangeContext(ctx, q));
  // A refusal is still an answer: the result is ok and the refusal travels in Rcode.
  ASSERT_TRUE(res.ok());
  EXPECT_EQ((*res)->Rcode, RcodeRefused);
}

fakeip::PoolPtr Pool29() {
  fakeip::Pool::Options o;
  o.IPNet = *IPPrefix::Parse("10.0.0.0/24");
  return *fakeip::Pool::New(o);
}

TEST(DnsEnhancer, Modes) {
  Config cfg;
  // The pool is set in Normal mode too, to show that the mode alone switches fake IPs off.
  cfg.Pool = Pool29();
  cfg.EnhancedMode = constant::DNSMode::Normal;
  auto normal = NewEnhancer(cfg);
  EXPECT_FALSE(normal->FakeIPEnabled());
  EXPECT_FALSE(normal->MappingEnabled());
  EXPECT_FALSE(normal->IsFakeIP(IP("10.0.0.9")));
  EXPECT_EQ(normal->FindHostByIP(IP("10.0.0.4")), std::make_pair(std::string(), false));

  cfg.EnhancedMode = constant::DNSMode::Mapping;
  auto mapping = NewEnhancer(cfg);
  EXPECT_TRUE(mapping->MappingEnabled());
  EXPECT_FALSE(mapping->FakeIPEnabled());
  mapping->InsertHostByIP(IP("192.0.2.1"), "a.example");
  EXPECT_EQ(mapping->FindHostByIP(IP("192.0.2.1")).first, "a.example");

  cfg.EnhancedMode = constant::DNSMode::FakeIP;
  auto fake = NewEnhancer(cfg);
  // The enhancer shares this pool, so a pairing made directly in the pool is visible through it.
  const IPAddr a = cfg.Pool->Lookup("a.example");
  EXPECT_TRUE(fake->IsExistFakeIP(a));
  // The next address lies in the range but has no name yet: IsFakeIP accepts it, IsExistFakeIP
  // does not.
  EXPECT_FALSE(fake->IsExistFakeIP(a.Next()));
  EXPECT_TRUE(fake->IsFakeIP(a.Next()));
  EXPECT_FALSE(fake->IsFakeIP(IP("10.0.0.1")));
  EXPECT_FALSE(fake->IsFakeIP(IP("10.0.0.255")));
  EXPECT_FALSE(fake->IsFakeIP(IP("10.0.1.4")));
  EXPECT_TRUE(fake->IsFakeBroadcastIP(IP("10.0.0.255")));
  EXPECT_EQ(fake->FindHostByIP(a).first, "a.example");

  // PatchFrom: the mapping and the pairings come over.
  cfg.Pool = Pool29();
  // Built on a new, empty pool, so whatever it finds below can only have come through PatchFrom.
  auto next = NewEnhancer(cfg);
  fake->InsertHostByIP(IP("192.0.2.9"), "m.example");
  next->PatchFrom(*fake);
  EXPECT_EQ(next->FindHostByIP(a).first, "a.example");
  EXPECT_EQ(next->FindHostByIP(IP("192.0.2.9")).first, "m.example");
  // False means success here; the pairing is gone afterwards.
  EXPECT_FALSE(next->FlushFakeIP());
  EXPECT_FALSE(next->FindHostByIP(a).second);
}

TEST(DnsHandler, FixedRepliesAndNoQuestion) {
  Config cfg;
  cfg.Main = {Refuser()};
  cfg.EnhancedMode = constant::DNSMode::FakeIP;
  cfg.Pool = Pool29();
  auto r = *NewResolver(cfg);
  // Without hosts, the fake-IP step is outermost: it answers A questions itself and passes MX on
  // to the resolver.
  auto local = NewLocalServer(NewHandler(r, NewEnhancer(cfg)));
  auto ctx = Context::Background();

  // handlerWithContext rejects this before the chain runs, because the handlers read
  // Question.front() unchecked.
  auto none = BlockOn(local->ServeMsg(ctx, std::make_shared<Msg>()));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "at least one question is required");

  auto q = std::make_shared<Msg>();
  q->SetQuestion("Www.Example.", TypeA);
  // Set so that the check below proves the flag is copied from the request.
  q->CheckingDisabled = true;
  auto a = BlockOn(local->ServeMsg(ctx, q));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->Id, q->Id);
  EXPECT_TRUE((*a)->Response && (*a)->Authoritative && (*a)->RecursionAvailable && (*a)->CheckingDisabled);
  ASSERT_EQ((*a)->Answer.size(), 1u);
  // The answer keeps the question's letter case and carries a TTL of 1.
  EXPECT_EQ((*a)->Answer[0].String(), "Www.Example.\t1\tIN\tA\t10.0.0.4");
  EXPECT_EQ(q->Answer.size(), 0u);  // the request is untouched

  auto mx = std::make_shared<Msg>();
  mx->SetQuestion("www.example.", TypeMX);
  mx->Id = 77;
  auto m = BlockOn(local->ServeMsg(ctx, mx));
  ASSERT_TRUE(m.ok());  // from the fixed-answer upstream, its RCODE kept
  EXPECT_EQ((*m)->Rcode, RcodeRefused);
  // setMsgHeader copies the request's Id over the reply's and sets Authoritative, while
  // withResolver puts the upstream's Rcode back.
  EXPECT_EQ((*m)->Id, 77);
  EXPECT_TRUE((*m)->Authoritative);
  // ServerFailure starts from an empty message and leaves both flags unset, unlike the handlers'
  // own replies.
  Msg fail = ServerFailure(*mx);
  EXPECT_EQ(fail.Rcode, RcodeServerFailure);
  EXPECT_FALSE(fail.Authoritative || fail.RecursionAvailable);
  EXPECT_EQ(fail.Question, mx->Question);
}

}  // namespace
}  // namespace core::dns
