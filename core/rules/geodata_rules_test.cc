// GEOSITE and GEOIP rules and the data slots over data files written by an
// independent encoder (tests/fixtures/geodata/make_dat.py).
#include <gtest/gtest.h>

#include "core/component/geodata/geodata.h"
#include "core/constant/metadata.h"
#include "core/constant/path.h"
#include "core/rules/common/geoip.h"
#include "core/rules/common/geosite.h"
#include "core/rules/loaders.h"
#include "core/rules/parser.h"
#include "core/testing/peer.h"
#include "tests/fixtures/geodata/dat_writer.h"

namespace core::rules {
namespace {

// The cases below rely on how the entries differ: "example.cn" must cover its subdomains but not
// example.cn.org, while "shop" may stand anywhere in the host, as in myshop.net.
constexpr const char* kGeoRuleSites = R"({"kind": "geosite", "entries": [
  {"code": "CN", "domains": [{"type": 2, "value": "example.cn"}, {"type": 0, "value": "shop"}]},
  {"code": "ads", "domains": [{"type": 3, "value": "ads.example.org"}]}
]})";

// Both lists mix IPv4 and IPv6 prefixes, so one matcher is tested with both families.
constexpr const char* kGeoRuleIPs = R"({"kind": "geoip", "entries": [
  {"code": "CN", "cidrs": [["1.2.3.0", 24], ["2001:db8::", 32]]},
  {"code": "XB", "cidrs": [["10.0.0.0", 8], ["2400:cb00::", 32]]}
]})";

constant::Metadata GeoHost(std::string host, std::string sniffed = "") {
  constant::Metadata m;
  m.Host = std::move(host);
  m.SniffHost = std::move(sniffed);
  return m;
}

// An empty or unreadable text leaves DstIP unset, which is how the "" case below stands for a
// connection without an address.
constant::Metadata GeoDst(const char* ip) {
  constant::Metadata m;
  m.DstIP = IPAddr::ParseOrUnset(ip);
  return m;
}

// Gives each test its own home directory with both data files, and puts the process-wide geodata
// mode back afterwards, since the tests switch it.
class GeoRules : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::HaveDatWriter()) return;  // recorded as a skip, or a failure under CI
    // The home directory has to be set before a rule is parsed, because parsing already loads the
    // list from the file there.
    constant::Path.SetHomeDir(home_.Path());
    ASSERT_TRUE(test::WriteDat(kGeoRuleSites, home_.Path() + "/GeoSite.dat"));
    ASSERT_TRUE(test::WriteDat(kGeoRuleIPs, home_.Path() + "/GeoIP.dat"));
    mode_ = geodata::GeodataMode();
  }
  void TearDown() override { geodata::SetGeodataMode(mode_); }

  test::TempDir home_;
  bool mode_ = false;
};

// The list is found ignoring letter case ("Cn" finds "CN"), yet Payload keeps the text as
// configured.
TEST_F(GeoRules, GeoSiteRule) {
  auto r = ParseRule("GEOSITE", "Cn", "PROXY", {}, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const constant::Rule& rule = **r;
  EXPECT_EQ(rule.RuleType(), constant::RuleType::GeoSite);
  EXPECT_EQ(rule.Payload(), "Cn");
  EXPECT_FALSE(rule.ShouldResolveIP());
  // A non-empty sniffed host replaces Host in the test, it does not add to it: example.cn sniffed
  // as other.org must not match.
  const std::pair<constant::Metadata, bool> cases[] = {
      {GeoHost("www.Example.CN"), true},
      {GeoHost("example.cn.org"), false},
      {GeoHost("myshop.net"), true},
      {GeoHost("other.org", "example.cn"), true},  // the sniffed host decides
      {GeoHost("example.cn", "other.org"), false},
      {GeoHost(""), false},
  };
  for (const auto& [m, want] : cases) {
    auto [ok, adapter] = rule.Match(m);
    EXPECT_EQ(ok, want) << m.Host << " / " << m.SniffHost;
    EXPECT_EQ(adapter, want ? "PROXY" : "");
  }
  // The rule also hands out its compiled list through the RuleGeoSite interface, so other code can
  // use the matcher without going through Match.
  auto* site = dynamic_cast<const constant::RuleGeoSite*>(&rule);
  ASSERT_NE(site, nullptr);
  ASSERT_NE(site->GetDomainMatcher(), nullptr);
  EXPECT_TRUE(site->GetDomainMatcher()->ApplyDomain("a.example.cn"));

  // An unknown list fails while the rule is parsed, so a mistyped name cannot become a rule that
  // never matches.
  auto missing = ParseRule("GEOSITE", "nope", "PROXY", {}, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "load GeoSite data error, failed to decode geodata file: GeoSite.dat, base error: list nope not found in "
            "GeoSite.dat");
}

// The file must be chosen by mode before parsing; here "xb" and "XB" both find the list, and
// "no-resolve" alone turns ShouldResolveIP off.
TEST_F(GeoRules, GeoIPRuleInGeodataMode) {
  geodata::SetGeodataMode(true);
  auto r = ParseRule("GEOIP", "xb", "DIRECT", {"no-resolve"}, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const constant::Rule& rule = **r;
  EXPECT_EQ(rule.RuleType(), constant::RuleType::GeoIP);
  EXPECT_EQ(rule.Payload(), "xb");
  EXPECT_FALSE(rule.ShouldResolveIP());
  EXPECT_TRUE((*ParseRule("GEOIP", "XB", "DIRECT", {}, nullptr))->ShouldResolveIP());
  const std::pair<const char*, bool> cases[] = {
      {"10.20.30.40", true}, {"11.0.0.1", false}, {"2400:cb00:1::", true},
      {"2401::", false},     {"::ffff:10.20.30.40", false}, {"", false},
  };
  for (auto [ip, want] : cases) EXPECT_EQ(rule.Match(GeoDst(ip)).first, want) << ip;

  auto missing = ParseRule("GEOIP", "zz", "DIRECT", {}, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "[GeoIP] failed to decode geodata file: GeoIP.dat, base error: country code zz not found in GeoIP.dat");
}

TEST_F(GeoRules, DataSlotsHoldTheFileLoaders) {
  // The leading "!" inverts the list: ads.example.org is in "ads" and so answers false, while a
  // name outside it answers true.
  auto site = LoadGeoSite("!ads");
  ASSERT_TRUE(site.ok()) << site.error().Message();
  EXPECT_FALSE((*site)->Match("ads.example.org"));
  EXPECT_TRUE((*site)->Match("example.org"));

  // MMDB mode builds its filter without opening the database (its first
  // lookup does; tests/interop/dns_server_test.cc matches through it).
  geodata::SetGeodataMode(false);
  auto mmdb = LoadGeoIPFilter("CN");
  ASSERT_TRUE(mmdb.ok()) << mmdb.error().Message();

  geodata::SetGeodataMode(true);
  // The "CN" list is loaded at the first Match, not here, and then kept for the whole process. A
  // later test in the same binary that writes other "CN" prefixes would still be answered from the
  // list loaded first.
  auto f = LoadGeoIPFilter("ignored");
  ASSERT_TRUE(f.ok());
  // Foreign: not in the list "CN".
  EXPECT_FALSE((*f)->Match(IPAddr::ParseOrUnset("1.2.3.4")));
  EXPECT_TRUE((*f)->Match(IPAddr::ParseOrUnset("10.0.0.1")));
  EXPECT_FALSE((*f)->Match(IPAddr::ParseOrUnset("2001:db8::5")));
  EXPECT_TRUE((*f)->Match(IPAddr::ParseOrUnset("192.168.1.1")));  // private addresses are not special here

  // A null function empties the slot. The default loader goes back in before the assertions, so a
  // failed one cannot leave the slot empty for later tests.
  SetGeoSiteLoader(nullptr);
  auto empty = LoadGeoSite("cn");
  SetGeoSiteLoader(DefaultGeoSiteLoader());
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().Is(ErrGeoSiteUnavailable));
}

// Runs without the fixture because it needs a home directory with no GeoSite.dat. With the address
// empty as well, preparation fails before any list is looked up, and the rule's error carries the
// cause without the "can't initial GeoSite" prefix that the default loader adds.
TEST(GeoRulesInit, MissingFileWithoutAddress) {
  test::TempDir home;
  constant::Path.SetHomeDir(home.Path());
  geodata::SetGeoSiteURL("");
  auto r = ParseRule("GEOSITE", "cn", "PROXY", {}, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "can't download GeoSite.dat: no download address configured");
}

}  // namespace
}  // namespace core::rules
