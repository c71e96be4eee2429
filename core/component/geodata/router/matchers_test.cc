/*
 * Tests the domain matcher, the address matcher and the container that shares address matchers.
 * Small helpers build records and address bytes from text, and tables pair each input with the
 * expected answer. A further test compares the address search with a plain scan over generated
 * prefixes, and the last one checks when the container reuses a matcher and when it makes a new
 * one.
 */
#include "core/component/geodata/router/matchers.h"

#include <gtest/gtest.h>

#include "core/common/netip.h"

namespace core::geodata::router {
namespace {

// BitLen() / 8 cuts the bytes to the family's length, 4 or 16, by which Match picks its search.
std::vector<uint8_t> Slice(const IPAddr& a) {
  return {a.Bytes().begin(), a.Bytes().begin() + a.BitLen() / 8};
}

Domain D(Domain_Type t, std::string v) {
  Domain d;
  d.Type = t;
  d.Value = std::move(v);
  return d;
}

CIDR C(const char* prefix) {
  auto p = *IPPrefix::Parse(prefix);
  CIDR c;
  auto b = Slice(p.Addr());
  c.Ip.assign(b.begin(), b.end());
  c.Prefix = static_cast<uint32_t>(p.Bits());
  return c;
}

std::vector<uint8_t> A(const char* ip) {
  return Slice(IPAddr::ParseOrUnset(ip));
}

// Domain patterns match at label borders, so "badexample.com" stays out. Names are lower-cased but
// regular expressions keep their case: "^Upper" cannot match "upper1.test", while "^lower" matches
// "LOWER1.test".
TEST(GeoDataRouter, DomainMatcher) {
  std::vector<Domain> list = {D(Domain_Type::Domain, "Example.com"), D(Domain_Type::Full, "full.test"),
                              D(Domain_Type::Plain, "Keyword"), D(Domain_Type::Regex, "^Upper[0-9]\\.test$"),
                              D(Domain_Type::Regex, "^lower[0-9]\\.test$")};
  auto m = NewMphMatcherGroup(list, false);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  auto neg = NewMphMatcherGroup(list, true);
  ASSERT_TRUE(neg.ok());
  const std::pair<const char*, bool> cases[] = {
      {"example.com", true},   {"WWW.EXAMPLE.COM", true}, {"badexample.com", false}, {"example.com.x", false},
      {"Full.Test", true},     {"a.full.test", false},    {"MY-KEYWORD.net", true},  {"upper1.test", false},
      {"LOWER1.test", true},   {"other.test", false},
  };
  for (auto [name, want] : cases) {
    EXPECT_EQ((*m)->ApplyDomain(name), want) << name;
    EXPECT_EQ((*neg)->ApplyDomain(name), !want) << name;
  }
  // 300 characters exceed the 256-byte stack buffer and take the allocating path; the upper-case
  // suffix shows that this path folds case too.
  std::string long_name(300, 'a');
  EXPECT_FALSE((*m)->ApplyDomain(long_name));
  EXPECT_TRUE((*m)->ApplyDomain(long_name + ".EXAMPLE.com"));

  auto bad = NewMphMatcherGroup({D(static_cast<Domain_Type>(7), "x")}, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unsupported domain type 7");
  EXPECT_FALSE(NewMphMatcherGroup({D(Domain_Type::Regex, "(")}, false).ok());
}

TEST(GeoDataRouter, GeoIPMatcher) {
  GeoIPMatcher m("cn");
  std::vector<CIDR> cidrs = {C("10.0.0.0/8"), C("192.168.1.7/24"), C("1.2.3.4/32"), C("2001:db8::1/32"),
                             C("2400:cb00:0:1::/64"), C("2400:cb00:0:2::1/127"), C("::ffff:172.16.0.0/108")};
  ASSERT_FALSE(m.Init(cidrs));
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true},        {"11.0.0.0", false},      {"9.255.255.255", false},  {"192.168.1.200", true},
      {"192.168.2.1", false},    {"1.2.3.4", true},        {"1.2.3.5", false},        {"0.0.0.0", false},
      {"2001:db8:ffff::", true}, {"2001:db9::", false},    {"2400:cb00:0:1::9", true}, {"2400:cb00:0:2::", true},
      {"2400:cb00:0:2::2", false}, {"::ffff:10.1.2.3", false}, {"::ffff:172.16.9.9", true}, {"::", false},
  };
  for (auto [ip, want] : cases) EXPECT_EQ(m.Match(A(ip)), want) << ip;
  EXPECT_FALSE(m.Match(std::vector<uint8_t>{1, 2, 3}));

  GeoIPMatcher rev("x");
  std::vector<CIDR> all4 = {C("0.0.0.0/0")};
  ASSERT_FALSE(rev.Init(all4));
  EXPECT_TRUE(rev.Match(A("8.8.8.8")));
  EXPECT_TRUE(rev.Match(A("255.255.255.255")));
  EXPECT_FALSE(rev.Match(A("2001:db8::1")));  // no IPv6 prefix
  // The flag is read at match time, so it can be set after Init. It turns the IPv6 miss into a
  // hit, but a 5-byte address stays false.
  rev.SetReverseMatch(true);
  EXPECT_FALSE(rev.Match(A("8.8.8.8")));
  EXPECT_TRUE(rev.Match(A("2001:db8::1")));
  EXPECT_FALSE(rev.Match(std::vector<uint8_t>{1, 2, 3, 4, 5}));

  // Prefixes beyond the family's width and a prefix of 0 for IPv6.
  GeoIPMatcher odd("y");
  std::vector<CIDR> odd_cidrs = {C("2001:db8::1/128"), C("1.1.1.1/32")};
  odd_cidrs[1].Prefix = 40;  // above 32: covers every address
  odd_cidrs[0].Prefix = 256 + 16;  // cut to 8 bits: 16
  ASSERT_FALSE(odd.Init(odd_cidrs));
  EXPECT_TRUE(odd.Match(A("200.1.1.1")));
  // With 16 bits kept, 2001:db8::1 is stored as 2001::, which takes in 2001:1:: but not 2002::.
  EXPECT_TRUE(odd.Match(A("2001:1::")));
  EXPECT_FALSE(odd.Match(A("2002::")));

  GeoIPMatcher bad("z");
  std::vector<CIDR> bad_cidrs = {C("1.1.1.1/32")};
  bad_cidrs[0].Ip = "abc";
  Error err = bad.Init(bad_cidrs);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unexpect ip length: 3");
}

TEST(GeoDataRouter, GeoIPMatcherAgreesWithPrefixes) {
  // Random non-overlapping IPv4 prefixes against a linear scan.
  uint32_t x = 99;
  auto next = [&x] { return x = x * 1664525u + 1013904223u; };
  std::vector<IPPrefix> prefixes;
  std::vector<CIDR> cidrs;
  for (int i = 0; i < 300; ++i) {
    // The remainder is 0 to 24, giving prefix lengths from 8 to 32.
    const int bits = 8 + static_cast<int>(next() % 25);
    const uint32_t v = next();
    char buf[40];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u/%d", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255, bits);
    IPPrefix p = IPPrefix::Parse(buf)->Masked();
    bool overlaps = false;
    for (const auto& q : prefixes) overlaps = overlaps || q.Overlaps(p);
    // Only disjoint prefixes are kept: the search settles on one neighbouring start, while the
    // linear scan would accept any prefix around the address.
    if (overlaps) continue;
    prefixes.push_back(p);
    cidrs.push_back(C(buf));
  }
  GeoIPMatcher m("r");
  ASSERT_FALSE(m.Init(cidrs));
  for (int i = 0; i < 3000; ++i) {
    // Half the probes inside a prefix, half anywhere.
    uint32_t v = next();
    const bool inside = i % 2 == 0;
    if (inside) {
      const auto& p = prefixes[next() % prefixes.size()];
      auto b = Slice(p.Addr());
      const uint32_t base = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
      // A shift by 32 is undefined: a /32 has no host bits.
      const uint32_t host = p.Bits() >= 32 ? 0 : 0xffffffffu >> p.Bits();
      // Network bits come from the prefix and host bits from the random value; for a /8 the host
      // mask is 0x00ffffff.
      v = base | (v & host);
    }
    const uint8_t bytes[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    IPAddr a = IPAddr::From4({bytes[0], bytes[1], bytes[2], bytes[3]});
    bool want = false;
    for (const auto& p : prefixes) want = want || p.Contains(a);
    // Guards the probe itself: without it a mistake in building the address would quietly turn
    // inside probes into misses.
    if (inside) {
      ASSERT_TRUE(want) << a.String() << " was meant to lie inside a prefix";
    }
    ASSERT_EQ(m.Match(bytes), want) << a.String();
  }
}

TEST(GeoDataRouter, ContainerSharesPerCodeAndFlag) {
  GeoIPMatcherContainer c;
  GeoIP g{"xx", {C("10.0.0.0/8")}, false};
  auto a = c.Add(g);
  GeoIP g2{"xx", {C("11.0.0.0/8")}, false};
  auto b = c.Add(g2);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);  // the second record's prefixes are not looked at
  EXPECT_FALSE((*b)->Match(A("11.1.1.1")));
  GeoIP g3{"xx", {C("10.0.0.0/8")}, true};
  auto r = c.Add(g3);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(*r, *a);
  EXPECT_FALSE((*r)->Match(A("10.1.1.1")));
  // An empty code is never shared.
  GeoIP e{"", {C("10.0.0.0/8")}, false};
  auto e1 = c.Add(e);
  auto e2 = c.Add(e);
  ASSERT_TRUE(e1.ok() && e2.ok());
  EXPECT_NE(*e1, *e2);
  // The three-byte address makes Init fail, and Add passes that error on.
  GeoIP bad{"yy", {CIDR{"abc", 1}}, false};
  EXPECT_FALSE(c.Add(bad).ok());
}

}  // namespace
}  // namespace core::geodata::router
