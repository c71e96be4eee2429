// GEOIP rules in MMDB mode over a database written for the test, LAN, and the
// failures of the GeoIP preparation.
#include <gtest/gtest.h>

#include "core/common/observable/observable.h"
#include "core/component/geodata/geodata.h"
#include "core/component/mmdb/test_writer.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/path.h"
#include "core/log/log.h"
#include "core/rules/parser.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"

namespace core::rules {
namespace {

// Collects error lines logged while it lives: it subscribes on construction and unsubscribes on
// destruction, so it must be created before the call under test. Take drains what has arrived
// without waiting and drops events of other levels.
class ErrorLines {
 public:
  ErrorLines() : sub_(*log::LogStream().Subscribe()) {}
  ~ErrorLines() { log::LogStream().UnSubscribe(sub_); }
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    while (auto e = sub_->TryNext()) {
      if (e->LogLevel == log::LogLevel::Error) out.push_back(e->Payload);
    }
    return out;
  }

 private:
  observable::Subscription<log::Event> sub_;
};

// The text must be a valid address, as the parse result is dereferenced unchecked; the case
// without an address uses an empty Metadata instead.
constant::Metadata Dst(const std::string& ip) {
  constant::Metadata m;
  m.DstIP = *IPAddr::Parse(ip);
  return m;
}

// Answers yes to IsFakeBroadcastIP for one address.
class BroadcastEnhancer final : public resolver::Enhancer {
 public:
  explicit BroadcastEnhancer(IPAddr b) : b_(b) {}
  bool FakeIPEnabled() const override { return true; }
  std::pair<std::string, bool> FindHostByIP(const IPAddr&) const override { return {}; }
  Error FlushFakeIP() override { return Error(); }
  void InsertHostByIP(const IPAddr&, const std::string&) override {}
  bool IsExistFakeIP(const IPAddr&) const override { return false; }
  // The one answer the LAN cases depend on; the other overrides are there to complete the
  // interface.
  bool IsFakeBroadcastIP(const IPAddr& ip) const override { return ip == b_; }
  bool IsFakeIP(const IPAddr&) const override { return false; }
  bool MappingEnabled() const override { return false; }
  void StoreFakePoolState() override {}

 private:
  IPAddr b_;
};

// Either kind of data must be ready before a GEOIP rule is built. That holds for "LAN" too,
// although its answers come from address ranges and not from a country list.
TEST(GEOIP, PreparationFailures) {
  test::TempDir home;
  constant::Path.SetHomeDir(home.Path());
  {
    SCOPED_TRACE("geodata mode");
    geodata::SetGeodataMode(true);
    for (const char* country : {"CN", "LAN"}) {
      auto r = ParseRule("GEOIP", country, "Proxy", {}, nullptr);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), "can't download GeoIP.dat: no download address configured");
    }
    // The mode is process-wide, and the rest of this test and MMDBMode need it off.
    geodata::SetGeodataMode(false);
  }
  SCOPED_TRACE("no MMDB and nothing to download it from");
  ErrorLines errors;
  // A loopback port picked as free should have no listener, so the download fails without leaving
  // the machine.
  geodata::SetMMDBURL("http://127.0.0.1:" + std::to_string(test::FreeTcpPort()) + "/Country.mmdb");
  auto r = ParseRule("GEOIP", "LAN", "Proxy", {}, nullptr);
  ASSERT_FALSE(r.ok());
  // Only the start is compared, since the rest is the text of the connection failure. rfind with
  // position 0 can match only at the beginning, so 0 means the message has this prefix.
  EXPECT_EQ(r.error().Message().rfind("can't download MMDB: ", 0), 0u) << r.error().Message();
  // Exactly one error line is expected, carrying the same message the caller receives.
  EXPECT_EQ(errors.Take(), std::vector<std::string>{"can't initial GeoIP: " + r.error().Message()});
  geodata::SetMMDBURL("");
}

TEST(GEOIP, MMDBMode) {
  REQUIRE_PEER("perl", "libmaxmind-db-writer-perl");
  test::TempDir home;
  constant::Path.SetHomeDir(home.Path());
  // The writer returns an empty string on success and otherwise a text, which the assertion then
  // prints.
  ASSERT_EQ(mmdb::test::WriteMMDB(home.Path() + "/Country.mmdb", "GeoLite2-Country",
                                  {{"1.0.0.0/24", "{ country => { iso_code => 'CN' } }"},
                                   {"2.0.0.0/24", "{ country => { iso_code => 'US' } }"},
                                   {"2001:db8::/32", "{ country => { iso_code => 'CN' } }"}}),
            "");
  auto cn = ParseRule("GEOIP", "cn", "Proxy", {}, nullptr);
  auto cnNoResolve = ParseRule("GEOIP", "CN", "Direct", {"no-resolve"}, nullptr);
  ASSERT_TRUE(cn.ok()) << cn.error().Message();
  ASSERT_TRUE(cnNoResolve.ok());
  EXPECT_EQ((*cn)->Payload(), "cn");
  EXPECT_EQ((*cn)->RuleType(), constant::RuleType::GeoIP);
  EXPECT_TRUE((*cn)->ShouldResolveIP());
  EXPECT_FALSE((*cnNoResolve)->ShouldResolveIP());
  EXPECT_EQ((*cn)->Match(Dst("1.0.0.7")), std::make_pair(true, std::string("Proxy")));
  EXPECT_TRUE((*cnNoResolve)->Match(Dst("2001:db8::1")).first);
  EXPECT_FALSE((*cn)->Match(Dst("2.0.0.1")).first);
  // No network in the database covers this address, so it has no country code and the rule does
  // not match.
  EXPECT_FALSE((*cn)->Match(Dst("9.9.9.9")).first);
  EXPECT_FALSE((*cn)->Match(constant::Metadata{}).first);  // no address

  SCOPED_TRACE("LAN");
  auto lan = ParseRule("GEOIP", "lan", "Direct", {}, nullptr);
  ASSERT_TRUE(lan.ok()) << lan.error().Message();
  const IPAddr broadcast = *IPAddr::Parse("198.18.255.255");
  resolver::DefaultHostMapper.Store(std::make_shared<BroadcastEnhancer>(broadcast));
  struct Case {
    const char* ip;
    bool want;
  };
  const Case cases[] = {
      {"10.1.2.3", true},     {"172.16.0.1", true},      {"172.32.0.1", false}, {"192.168.1.1", true},
      {"0.0.0.0", true},      {"127.0.0.2", true},       {"224.0.0.1", true},   {"169.254.1.1", true},
      {"fc00::1", true},      {"::", true},              {"::1", true},         {"ff02::1", true},
      {"fe80::1", true},      {"8.8.8.8", false},        {"2001:db8::1", false}, {"::ffff:192.168.1.1", false},
      {"198.18.255.255", true}, {"198.18.255.254", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ((*lan)->Match(Dst(c.ip)).first, c.want);
  }
  // The mapper is shared by the process; clearing it keeps the stub from answering in later tests.
  resolver::DefaultHostMapper.Store(nullptr);
}

}  // namespace
}  // namespace core::rules
