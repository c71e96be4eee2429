/*
 * Checks the address, prefix and address-with-port types by parsing literals and comparing the
 * text, family or order that comes back. A valid literal goes through Parse and then String, so
 * one table row covers both directions. Malformed input must come back as a failed Result. The
 * tests share no state.
 */
#include "core/common/netip.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(IPAddrTest, ParseAndFormatRoundTrip) {
  struct Case {
    std::string in, out;
    int family;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4", 4},
      {"0.0.0.0", "0.0.0.0", 4},
      {"255.255.255.255", "255.255.255.255", 4},
      {"2001:db8::1", "2001:db8::1", 6},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", 6},
      {"::", "::", 6},
      {"::1", "::1", 6},
      {"1::", "1::", 6},
      // RFC 5952: longest zero run shortened, first on a tie, a single zero group kept.
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 6},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 6},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 6},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 6},
      {"::ffff:0102:0304", "::ffff:1.2.3.4", 6},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304", 6},
      {"fe80::1%eth0", "fe80::1%eth0", 6},
  };
  for (const auto& c : cases) {
    auto r = IPAddr::Parse(c.in);
    // Must stop the test on failure, since the lines below dereference r, which holds no address
    // then.
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->String(), c.out) << c.in;
    EXPECT_EQ(c.family == 4, r->Is4()) << c.in;
  }
}

TEST(IPAddrTest, RejectsMalformed) {
  for (const char* in : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "256.1.1.1", "1.2.3.4 ", "1:2:3:4:5:6:7:8:9",
                         "1::2::3", "12345::", "::g", "1:2:3:4:5:6:7:8::", "fe80::1%", ":1", "1:", "x"}) {
    EXPECT_FALSE(IPAddr::Parse(in)) << in;
  }
  EXPECT_EQ(IPAddr::Parse("01.2.3.4").error().Message(),
            "ParseAddr(\"01.2.3.4\"): IPv4 field has octet with leading zero");
}

TEST(IPAddrTest, UnsetMappedAndOrdering) {
  IPAddr unset;
  EXPECT_FALSE(unset.IsValid());
  EXPECT_EQ(unset.String(), "invalid IP");
  auto mapped = *IPAddr::Parse("::ffff:1.2.3.4");
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), IPAddr::V4(1, 2, 3, 4));
  // Equality includes the family, so the mapped form and plain IPv4 stay different until Unmap().
  EXPECT_NE(mapped, IPAddr::V4(1, 2, 3, 4));
  EXPECT_LT(unset, IPAddr::V4(0, 0, 0, 0));
  // Family is compared before bytes: the highest IPv4 address still sorts below the all-zero IPv6
  // one.
  EXPECT_LT(IPAddr::V4(255, 255, 255, 255), *IPAddr::Parse("::"));
  // The carry moves into the third octet, and Prev below borrows it back.
  EXPECT_EQ(IPAddr::V4(10, 0, 0, 255).Next(), IPAddr::V4(10, 0, 1, 0));
  EXPECT_FALSE(IPAddr::V4(255, 255, 255, 255).Next().IsValid());
  EXPECT_EQ(IPAddr::V4(10, 0, 1, 0).Prev(), IPAddr::V4(10, 0, 0, 255));
}

TEST(IPPrefixTest, ParseContainsMask) {
  auto p = *IPPrefix::Parse("10.1.2.3/8");
  EXPECT_EQ(p.String(), "10.1.2.3/8");
  EXPECT_EQ(p.Masked().String(), "10.0.0.0/8");
  EXPECT_TRUE(p.Contains(IPAddr::V4(10, 200, 0, 1)));
  EXPECT_FALSE(p.Contains(IPAddr::V4(11, 0, 0, 1)));
  EXPECT_FALSE(p.Contains(*IPAddr::Parse("::ffff:10.0.0.1")));  // families never mix
  // A length off the byte boundary: /33 covers two groups plus the top bit of the third. 0x7fff
  // leaves that bit clear like the prefix, while 0x8000 sets it and falls outside.
  auto v6 = *IPPrefix::Parse("2001:db8::/33");
  EXPECT_TRUE(v6.Contains(*IPAddr::Parse("2001:db8:7fff::1")));
  EXPECT_FALSE(v6.Contains(*IPAddr::Parse("2001:db8:8000::1")));
  EXPECT_TRUE(IPPrefix::Parse("0.0.0.0/0")->Contains(IPAddr::V4(8, 8, 8, 8)));
  // In turn: no length, too long for IPv4, negative, leading zero, too long for IPv6, and a zone,
  // which a prefix may not carry.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/08", "::/129", "fe80::%1/64"}) {
    EXPECT_FALSE(IPPrefix::Parse(bad)) << bad;
  }
  EXPECT_TRUE(IPPrefix::Parse("10.0.0.0/8")->Overlaps(*IPPrefix::Parse("10.2.0.0/16")));
  EXPECT_FALSE(IPPrefix::Parse("10.0.0.0/8")->Overlaps(*IPPrefix::Parse("11.0.0.0/16")));
}

TEST(AddrPortTest, ParseAndFormat) {
  EXPECT_EQ(AddrPort::Parse("1.2.3.4:80")->String(), "1.2.3.4:80");
  EXPECT_EQ(AddrPort::Parse("[::1]:443")->String(), "[::1]:443");
  EXPECT_EQ(AddrPort(*IPAddr::Parse("fe80::1%eth0"), 53).String(), "[fe80::1%eth0]:53");
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  // In turn: no port, IPv6 without brackets, a port above 65535, brackets around IPv4, and a port
  // that is not a number.
  for (const char* bad : {"1.2.3.4", "::1:80", "1.2.3.4:65536", "[1.2.3.4]:80", "[::1]:x"}) {
    EXPECT_FALSE(AddrPort::Parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace core
