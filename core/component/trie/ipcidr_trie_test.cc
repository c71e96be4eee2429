/*
 * Checks the prefix set mainly from outside, by adding prefixes and probing addresses on both
 * sides of their edges, where splitting into whole units matters most. Text probes and IPAddr
 * probes are both used because they treat IPv4-mapped addresses differently. One test takes
 * IPPrefix::Contains as an independent answer to compare with, and the last one works on a bare
 * node to check its value limit.
 */
#include "core/component/trie/ipcidr_trie.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::trie {
namespace {

struct CidrCase {
  std::string what;
  // Added in this order: a /16 after its /8 stops at the marked node, while a /8 after its /16
  // replaces the subtree.
  std::vector<std::string> prefixes;
  std::vector<std::string> in;
  std::vector<std::string> out;
};

TEST(IpCidrTrie, Contains) {
  // For 2001:db8::/41, 41 = 2 * 16 + 9, so the third group takes 2^7 = 128 values, 0 to 7f: 7f is
  // inside and 80 outside.
  const std::vector<CidrCase> cases = {
      {"whole octets", {"10.0.0.0/8"}, {"10.1.2.3", "10.0.0.0", "10.255.255.255"}, {"11.0.0.1", "9.255.255.255"}},
      {"host bits cleared", {"10.0.0.1/8"}, {"10.200.0.1"}, {"11.0.0.0"}},
      {"split /20", {"192.168.0.0/20"}, {"192.168.15.255", "192.168.0.0"}, {"192.168.16.0", "192.167.255.255"}},
      {"split /9", {"10.128.0.0/9"}, {"10.128.0.1", "10.255.1.1"}, {"10.127.255.255", "11.128.0.0"}},
      {"split /31", {"1.2.3.4/31"}, {"1.2.3.4", "1.2.3.5"}, {"1.2.3.3", "1.2.3.6"}},
      {"IPv6 /33", {"2001:db8::/33"}, {"2001:db8:7fff::1", "2001:db8::"}, {"2001:db8:8000::1"}},
      {"IPv6 /41", {"2001:db8::/41"}, {"2001:db8:7f::1"}, {"2001:db8:80::1"}},
      {"IPv6 /40", {"2001:db8::/40"}, {"2001:db8:ff::1"}, {"2001:db8:100::1"}},
      {"IPv4 /0", {"0.0.0.0/0"}, {"1.2.3.4", "255.255.255.255", "0.0.0.0"}, {"::1", "2001:db8::1"}},
      {"IPv6 /0", {"::/0"}, {"::1", "2001:db8::1", "ffff::"}, {"1.2.3.4"}},
      {"longer after shorter", {"10.0.0.0/8", "10.1.0.0/16"}, {"10.1.2.3", "10.2.0.0"}, {"11.1.0.0"}},
      {"shorter after longer", {"10.1.0.0/16", "10.0.0.0/8"}, {"10.1.2.3", "10.2.0.0", "10.9.9.9"}, {"11.1.0.0"}},
      {"/32 exactly", {"1.2.3.4/32"}, {"1.2.3.4"}, {"1.2.3.5", "1.2.3.3"}},
      {"/128 exactly", {"2001:db8::5/128"}, {"2001:db8::5"}, {"2001:db8::4", "2001:db8::6"}},
      {"split inside a deeper prefix", {"10.1.2.0/23"}, {"10.1.2.9", "10.1.3.255"}, {"10.1.4.0", "10.1.1.255"}},
      {"IPv4-mapped prefix is IPv6", {"::ffff:10.0.0.0/104"}, {}, {"2001:db8::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IpCidrTrie t = NewIpCidrTrie();
    for (const auto& p : c.prefixes) ASSERT_FALSE(t.AddIpCidrForString(p)) << p;
    for (const auto& a : c.in) EXPECT_TRUE(t.IsContainForString(a)) << a;
    for (const auto& a : c.out) EXPECT_FALSE(t.IsContainForString(a)) << a;
  }
}

TEST(IpCidrTrie, Ipv4MappedAddresses) {
  IpCidrTrie t;
  ASSERT_FALSE(t.AddIpCidrForString("10.0.0.0/8"));
  // As text the mapped form is looked up among the IPv4 prefixes...
  EXPECT_TRUE(t.IsContainForString("::ffff:10.1.2.3"));
  // ...as 16 bytes among the IPv6 prefixes, where it is not.
  IPAddr mapped = *IPAddr::Parse("::ffff:10.1.2.3");
  // IsContain picks the tree by address family, so the checks below depend on the parsed address
  // still being IPv6.
  ASSERT_TRUE(mapped.Is6());
  EXPECT_FALSE(t.IsContain(mapped));
  EXPECT_TRUE(t.IsContain(mapped.Unmap()));

  IpCidrTrie v6;
  ASSERT_FALSE(v6.AddIpCidrForString("::ffff:10.0.0.0/104"));
  EXPECT_TRUE(v6.IsContain(mapped));
  EXPECT_FALSE(v6.IsContain(mapped.Unmap()));
}

TEST(IpCidrTrie, BadInputAddsNothingAndFindsNothing) {
  IpCidrTrie t;
  for (std::string bad : {"10.0.0.0/33", "10.0.0/8", "10.0.0.0", "::/129", "fe80::%eth0/64", "x/8", "10.0.0.0/-1", ""}) {
    EXPECT_TRUE(t.AddIpCidrForString(bad)) << bad;
  }
  for (std::string probe : {"10.0.0.0", "10.0.0.1", "::", "fe80::1"}) EXPECT_FALSE(t.IsContainForString(probe)) << probe;
  // An unset address belongs to neither family, so no tree is searched.
  EXPECT_FALSE(t.IsContain(IPAddr()));
  EXPECT_FALSE(t.IsContainForString("not an address"));
  EXPECT_FALSE(t.IsContainForString(""));
}

TEST(IpCidrTrie, SplitMatchesPrefixContainsOnAllOctetValues) {
  // Every prefix length of one address, against IPPrefix::Contains over all
  // values of the unit the split fans out.
  for (int bits = 1; bits <= 32; ++bits) {
    IPPrefix p = IPPrefix(IPAddr::V4(172, 23, 181, 77), bits).Masked();
    IpCidrTrie t;
    ASSERT_FALSE(t.AddIpCidr(p));
    // Subtracting 1 keeps whole-octet lengths in their own octet: 8 gives 0 and 9 gives 1. For 20
    // it gives octet 2, where 181 masks to 176 and exactly 176 to 191 must match.
    int unit = (bits - 1) / 8;  // the octet holding the prefix's last bit
    // v is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int v = 0; v < 256; ++v) {
      std::array<uint8_t, 4> b = {172, 23, 181, 77};
      b[unit] = static_cast<uint8_t>(v);
      IPAddr ip = IPAddr::From4(b);
      ASSERT_EQ(t.IsContain(ip), p.Contains(ip)) << p.String() << " " << ip.String();
    }
  }
}

TEST(IpCidrNode, ChildLimits) {
  auto n = NewIpCidrNode(255);
  EXPECT_FALSE(n->Mark);
  // The limit is inclusive. The node owns the added child and releases it in its destructor, so
  // the test must not delete it.
  auto added = n->addChild(255);
  ASSERT_TRUE(added.ok());
  EXPECT_EQ((*added)->maxValue, 255u);
  EXPECT_TRUE(n->hasChild(255));
  // The refusal comes before the map is touched, so no empty entry is left under 256.
  auto refused = n->addChild(256);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "the value don't over max value");
  EXPECT_EQ(n->getChild(256), nullptr);
}

}  // namespace
}  // namespace core::trie
