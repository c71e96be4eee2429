/*
 * Exercises the host, address, port, inbound, process and miscellaneous rules through their New
 * functions. Each test builds a rule, fills only the Metadata fields it needs and checks the
 * match, often from a table of boundary cases. Payload text, resolution flags and error messages
 * are compared exactly, so a change of wording or letter case in a rule shows up here.
 */
#include <gtest/gtest.h>

#include "core/rules/common/domain.h"
#include "core/rules/common/inbound.h"
#include "core/rules/common/ip.h"
#include "core/rules/common/misc.h"
#include "core/rules/common/port.h"
#include "core/rules/common/process.h"

namespace core::rules::common {
namespace {

using constant::Metadata;

// With no sniffed name the rules fall back to host; a non-empty one takes precedence over it.
Metadata Host(std::string host, std::string sniffed = "") {
  Metadata m;
  m.Host = std::move(host);
  m.SniffHost = std::move(sniffed);
  return m;
}

// Fills the destination only, so a rule that reads the source address does not match until the
// test sets SrcIP.
Metadata Dst(std::string_view ip) {
  Metadata m;
  m.DstIP = IPAddr::ParseOrUnset(ip);
  return m;
}

// Drops the adapter name from the result; tests that care about it call Match directly.
bool M(const constant::Rule& r, const Metadata& m) { return r.Match(m).first; }

TEST(DomainRules, Table) {
  auto suffix = NewDomainSuffix("Example.COM", "P");
  EXPECT_EQ(suffix->Payload(), "example.com");
  struct Case {
    std::string host, sniffed;
    bool domain, suffix, keyword;
  };
  auto domain = NewDomain("Example.com", "P");
  auto keyword = NewDomainKeyword("EXAMPLE", "P");
  const std::vector<Case> cases = {
      {"example.com", "", true, true, true},
      {"www.example.com", "", false, true, true},
      {"wwwexample.com", "", false, false, true},  // no dot before the suffix
      {"Example.com", "", false, false, false},    // the host is not lower-cased
      {"xample.com", "", false, false, false},
      {"", "", false, false, false},
      {"other.org", "a.example.com", false, true, true},  // judged by the sniffed name
      {"example.com", "other.org", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + "/" + c.sniffed);
    Metadata m = Host(c.host, c.sniffed);
    EXPECT_EQ(M(*domain, m), c.domain);
    EXPECT_EQ(M(*suffix, m), c.suffix);
    EXPECT_EQ(M(*keyword, m), c.keyword);
  }
  // Checks the whole pair, because a match must also carry the adapter name.
  EXPECT_EQ(domain->Match(Host("example.com")), std::make_pair(true, std::string("P")));
  // An empty keyword matches every connection.
  EXPECT_TRUE(M(*NewDomainKeyword("", "P"), Host("")));
  // Domain overrides neither method, so these are the defaults inherited from Base.
  EXPECT_FALSE(domain->ShouldResolveIP());
  EXPECT_FALSE(domain->ShouldFindProcess());
}

TEST(IPCIDR, MatchAndPayload) {
  auto r = NewIPCIDR("10.1.2.3/8", "P");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Payload(), "10.1.2.3/8");  // not masked
  EXPECT_TRUE(M(**r, Dst("10.200.0.1")));
  EXPECT_FALSE(M(**r, Dst("11.0.0.1")));
  EXPECT_FALSE(M(**r, Dst("::ffff:10.1.2.3")));  // mapped form is IPv6
  EXPECT_FALSE(M(**r, Dst("")));
  EXPECT_TRUE((*r)->ShouldResolveIP());
  EXPECT_EQ((*r)->RuleType(), constant::RuleType::IPCIDR);

  // The payload is the reprinted prefix, not the input text: letters become lower case and the
  // zero groups are compressed, while the host part ::1 stays.
  auto v6 = NewIPCIDR("2001:DB8:0:0::1/32", "P", {WithIPCIDRNoResolve(true)});
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ((*v6)->Payload(), "2001:db8::1/32");
  EXPECT_TRUE(M(**v6, Dst("2001:db8:ffff::9")));
  EXPECT_FALSE((*v6)->ShouldResolveIP());

  // With the source option a destination inside the prefix is not enough; the rule matches only
  // once SrcIP is inside it, and its type changes too.
  auto src = NewIPCIDR("192.168.0.0/16", "P", {WithIPCIDRSourceIP(true)});
  ASSERT_TRUE(src.ok());
  Metadata m = Dst("192.168.1.1");
  EXPECT_FALSE(M(**src, m));
  m.SrcIP = IPAddr::V4(192, 168, 7, 7);
  EXPECT_TRUE(M(**src, m));
  EXPECT_EQ((*src)->RuleType(), constant::RuleType::SrcIPCIDR);

  // In turn: no length, a length above the 32 bits of IPv4, a zone, no address, a length with a
  // leading zero, and empty text. They all give the same bare payload error.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "fe80::1%eth0/64", "x/8", "10.0.0.0/08", ""}) {
    auto b = NewIPCIDR(bad, "P");
    ASSERT_FALSE(b.ok()) << bad;
    EXPECT_TRUE(b.error().Is(ErrPayloadRule));
    EXPECT_EQ(b.error().Message(), "payloadRule error");
  }
}

// Tests the addresses just inside and just outside a prefix. A /12 keeps the high four bits of the
// second byte, so 172.16 to 172.31 match and 172.32 does not. For fe80::/10 the tenth bit
// separates febf from fec0. Even a /0 prefix matches its own address family only.
TEST(IPCIDR, PrefixBoundaries) {
  struct Case {
    std::string prefix, ip;
    bool want;
  };
  const std::vector<Case> cases = {
      {"172.16.0.0/12", "172.31.255.255", true}, {"172.16.0.0/12", "172.32.0.0", false},
      {"172.16.0.0/12", "172.15.255.255", false}, {"172.17.9.9/12", "172.16.0.1", true},  // host bits ignored
      {"0.0.0.0/0", "255.1.1.1", true},          {"0.0.0.0/0", "::1", false},
      {"1.2.3.4/32", "1.2.3.4", true},           {"1.2.3.4/32", "1.2.3.5", false},
      {"fe80::/10", "febf::1", true},            {"fe80::/10", "fec0::1", false},
      {"::/0", "2001::1", true},                 {"::/0", "1.1.1.1", false},
      {"::ffff:0:0/96", "::ffff:1.2.3.4", true}, {"::ffff:0:0/96", "1.2.3.4", false},
  };
  for (const auto& c : cases) {
    auto r = NewIPCIDR(c.prefix, "P");
    ASSERT_TRUE(r.ok()) << c.prefix;
    EXPECT_EQ(M(**r, Dst(c.ip)), c.want) << c.prefix << " " << c.ip;
  }
}

// The length counts bits from the low end of the address, the reverse of a CIDR prefix. A /12
// therefore compares the whole last byte and the low four bits of the one before it.
TEST(IPSuffix, Bits) {
  struct Case {
    std::string payload, ip;
    bool want;
  };
  const std::vector<Case> cases = {
      {"0.0.0.5/8", "1.2.3.5", true},
      {"0.0.0.5/8", "9.9.9.5", true},
      {"0.0.0.5/8", "1.2.3.6", false},
      {"0.0.0.5/8", "::5", false},  // another family
      {"0.0.0.5/4", "1.2.3.21", true},  // 21 = 0x15: low four bits 5
      {"0.0.0.5/4", "1.2.3.6", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "0.2.3.4", false},
      {"1.2.3.4/0", "200.1.1.1", true},
      {"1.2.3.4/0", "::1", false},
      {"0.0.1.2/12", "9.9.17.2", true},   // 17 = 0x11: low four bits of the third byte 1
      {"0.0.1.2/12", "9.9.2.2", false},
      {"::ab/8", "2001:db8::ab", true},
      {"::ab/8", "0.0.0.171", false},
      {"::1:2/16", "fe80::3:1:2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload + " " + c.ip);
    auto r = NewIPSuffix(c.payload, "P", false, false);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(M(**r, Dst(c.ip)), c.want);
  }
  auto r = NewIPSuffix("0.0.0.5/8", "P", true, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Payload(), "0.0.0.5/8");
  Metadata m = Dst("1.1.1.5");
  EXPECT_FALSE(M(**r, m));
  m.SrcIP = IPAddr::V4(7, 7, 7, 5);
  EXPECT_TRUE(M(**r, m));
  EXPECT_FALSE((*r)->ShouldResolveIP());
  // An IPv4 address with three parts is refused, not padded.
  EXPECT_TRUE(NewIPSuffix("1.2.3/8", "P", false, false).error().Is(ErrPayloadRule));
}

TEST(Port, RangesAndErrors) {
  auto r = NewPort("80/443/8000-9000", "P", constant::RuleType::DstPort);
  ASSERT_TRUE(r.ok());
  // Both ends of the range, 8000 and 9000, belong to it; the next loop tries their outer
  // neighbours.
  for (uint16_t p : {80, 443, 8000, 8080, 9000}) {
    Metadata m;
    m.DstPort = p;
    EXPECT_TRUE(M(**r, m)) << p;
  }
  for (uint16_t p : {81, 7999, 9001, 0}) {
    Metadata m;
    m.DstPort = p;
    EXPECT_FALSE(M(**r, m)) << p;
  }
  // Reversed bounds still cover the ports between them, and the payload keeps the order as
  // written.
  auto rev = NewPort("9000-8000", "P", constant::RuleType::DstPort);
  ASSERT_TRUE(rev.ok());
  Metadata m;
  m.DstPort = 8500;
  EXPECT_TRUE(M(**rev, m));
  EXPECT_EQ((*rev)->Payload(), "9000-8000");

  // Which port each kind reads.
  m = Metadata();
  // Three different values, so a rule that read the wrong field would fail its check.
  m.SrcPort = 1;
  m.InPort = 2;
  m.DstPort = 3;
  EXPECT_TRUE(M(**NewPort("1", "P", constant::RuleType::SrcPort), m));
  EXPECT_TRUE(M(**NewPort("2", "P", constant::RuleType::InPort), m));
  EXPECT_TRUE(M(**NewPort("3", "P", constant::RuleType::DstPort), m));
  // The range covers the source and inbound ports but not the destination port 3, so a match would
  // mean the wrong field was read.
  EXPECT_FALSE(M(**NewPort("1-2", "P", constant::RuleType::DstPort), m));

  std::string items28, items29;
  // Builds "1000/1001/.../1027", exactly the 28 ranges allowed; items29 adds one more to cross the
  // limit.
  for (int i = 0; i < 28; ++i) items28 += (i ? "/" : "") + std::to_string(1000 + i);
  items29 = items28 + "/2000";
  EXPECT_TRUE(NewPort(items28, "P", constant::RuleType::DstPort).ok());
  struct Bad {
    std::string payload, text;
  };
  // Values that are blank, "*" or out of range give the bare error, while malformed items and too
  // many ranges add detail. Is(ErrPayloadRule) holds for both forms, so callers can test the kind
  // without reading the text.
  const std::vector<Bad> bad = {
      {"", "payloadRule error"},
      {"*", "payloadRule error"},
      {"  ", "payloadRule error"},
      {"65536", "payloadRule error"},
      {"80-70000", "payloadRule error"},
      {"http", "payloadRule error, intRanges error"},
      {"1-2-3", "payloadRule error, intRanges error"},
      {items29, "payloadRule error, intRanges error, too many ranges to use, maximum support 28 ranges"},
  };
  for (const auto& b : bad) {
    auto e = NewPort(b.payload, "P", constant::RuleType::DstPort);
    ASSERT_FALSE(e.ok()) << b.payload;
    EXPECT_EQ(e.error().Message(), b.text) << b.payload;
    EXPECT_TRUE(e.error().Is(ErrPayloadRule));
  }
}

TEST(InboundRules, Table) {
  // The word "socks" stands for both Socks4 and Socks5, whereas "http" does not include HTTPS.
  auto t = NewInType("socks/http", "P");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->Payload(), "SOCKS/HTTP");
  for (auto [type, want] : std::vector<std::pair<constant::Type, bool>>{{constant::Type::Socks4, true},
                                                                        {constant::Type::Socks5, true},
                                                                        {constant::Type::HTTP, true},
                                                                        {constant::Type::HTTPS, false},
                                                                        {constant::Type::Tun, false}}) {
    Metadata m;
    m.Type = type;
    EXPECT_EQ(M(**t, m), want) << static_cast<int>(type);
  }
  // Blanks around an item are not trimmed: the second item is " TUN", which accounts for the two
  // spaces in the message.
  auto blank = NewInType("http/ tun", "P");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "unknown type:  TUN");
  EXPECT_EQ(NewInType("inner/tproxy", "P").ok(), true);

  auto user = NewInUser("alice/bob/", "P");
  Metadata m;
  EXPECT_TRUE(M(*user, m));  // the empty last item matches no user
  m.InUser = "bob";
  EXPECT_TRUE(M(*user, m));
  // User names are compared with case, unlike the type names above.
  m.InUser = "Bob";
  EXPECT_FALSE(M(*user, m));
  EXPECT_EQ(user->Payload(), "alice/bob/");

  auto name = NewInName("socks-in/mixed", "P");
  m = Metadata();
  // The list has no empty item, so an unset inbound name does not match.
  EXPECT_FALSE(M(*name, m));
  m.InName = "mixed";
  EXPECT_TRUE(M(*name, m));
}

// Case folding goes beyond ASCII, as Ü against ü shows, and the payload still keeps its original
// case. The last argument selects the process name when true and the full path when false.
TEST(ProcessRule, FoldsCase) {
  auto name = NewProcess("Curl", "P", true);
  auto path = NewProcess("/usr/bin/ÜBER", "P", false);
  Metadata m;
  m.Process = "cURL";
  m.ProcessPath = "/usr/bin/über";
  EXPECT_TRUE(M(*name, m));
  EXPECT_TRUE(M(*path, m));
  // The whole name is compared, so a longer name that starts with "curl" does not match.
  m.Process = "curl2";
  EXPECT_FALSE(M(*name, m));
  EXPECT_TRUE(name->ShouldFindProcess());
  EXPECT_EQ(name->RuleType(), constant::RuleType::Process);
  EXPECT_EQ(path->RuleType(), constant::RuleType::ProcessPath);
  EXPECT_EQ(path->Payload(), "/usr/bin/ÜBER");
}

TEST(MiscRules, NetworkMatchUid) {
  auto udp = NewNetworkType("Udp", "P");
  ASSERT_TRUE(udp.ok());
  EXPECT_EQ((*udp)->Payload(), "udp");
  Metadata m;
  // A default Metadata is not UDP, so the network must be set before the rule matches.
  EXPECT_FALSE(M(**udp, m));
  m.NetWork = constant::NetWork::UDP;
  EXPECT_TRUE(M(**udp, m));
  EXPECT_EQ(NewNetworkType("all", "P").error().Message(), "unsupported network type, only TCP/UDP");

  auto match = NewMatch("P");
  EXPECT_TRUE(M(*match, m));
  EXPECT_EQ(match->Payload(), "");
  EXPECT_EQ(match->Adapter(), "P");
  EXPECT_EQ(NewUid("1000", "P").Message(), "uid rule not support this platform");
}

}  // namespace
}  // namespace core::rules::common
