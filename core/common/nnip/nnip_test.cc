/*
 * Checks both helpers against tables of inputs and expected text, where the unset address shows up
 * as its own string. Each row also checks the family, and the cases after the second table cover
 * zones and invalid prefixes.
 */
#include "core/common/nnip/nnip.h"

#include <vector>

#include <gtest/gtest.h>

namespace core::nnip {
namespace {

TEST(NnipTest, IpToAddr) {
  struct Case {
    std::vector<uint8_t> in;
    std::string want;  // "invalid IP" for the unset address
    bool v4;
  } cases[] = {
      {{1, 2, 3, 4}, "1.2.3.4", true},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, "1.2.3.4", true},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "::102:304", false},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1", false},
      {{1, 2, 3, 4, 5}, "invalid IP", false},
      {{}, "invalid IP", false},
  };
  for (const auto& c : cases) {
    IPAddr got = IpToAddr(c.in);
    EXPECT_EQ(got.String(), c.want);
    EXPECT_EQ(got.Is4(), c.v4) << c.want;
    EXPECT_TRUE(got.Zone().empty());
  }
}

TEST(NnipTest, UnMasked) {
  struct Case {
    std::string prefix;
    std::string want;
  } cases[] = {
      {"198.18.0.1/16", "198.18.255.255"},
      {"10.0.0.0/8", "10.255.255.255"},
      {"10.0.0.1/32", "10.0.0.1"},
      {"0.0.0.0/0", "255.255.255.255"},
      {"192.168.1.0/27", "192.168.1.31"},
      {"fc00::/18", "fc00:3fff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"::/0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2001:db8::1/128", "2001:db8::1"},
      {"::ffff:10.0.0.0/104", "::ffff:10.255.255.255"},  // an IPv6 prefix stays IPv6
  };
  for (const auto& c : cases) {
    auto p = IPPrefix::Parse(c.prefix);
    ASSERT_TRUE(p.ok()) << c.prefix;
    IPAddr got = UnMasked(*p);
    EXPECT_EQ(got.String(), c.want) << c.prefix;
    EXPECT_EQ(got.Is4(), p->Addr().Is4()) << c.prefix;
  }
  // Uses the constructor because Parse rejects a zone in a prefix; the result is rebuilt from
  // bytes alone, which drops the zone.
  EXPECT_TRUE(UnMasked(IPPrefix(IPAddr::ParseOrUnset("fe80::1%eth0"), 64)).Zone().empty());
  EXPECT_EQ(UnMasked(IPPrefix(IPAddr::ParseOrUnset("fe80::1%eth0"), 64)).String(), "fe80::ffff:ffff:ffff:ffff");
  // A length outside 0 to 32 makes the IPv4 prefix invalid, which must come out as the unset
  // address.
  EXPECT_FALSE(UnMasked(IPPrefix(IPAddr::V4(10, 0, 0, 1), 33)).IsValid());
  EXPECT_FALSE(UnMasked(IPPrefix(IPAddr::V4(10, 0, 0, 1), -1)).IsValid());
  EXPECT_FALSE(UnMasked(IPPrefix()).IsValid());
}

}  // namespace
}  // namespace core::nnip
