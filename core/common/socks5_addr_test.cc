/*
 * Checks the address conversions against tables of literal text and bytes, which pin the exact
 * layout. One test goes from text to bytes and the next back to text or to an IP and port. The
 * last two cover the shared form of plain and mapped IPv4 and the handling of short, overlong and
 * unknown input.
 */
#include "core/common/socks5_addr.h"

#include <gtest/gtest.h>

namespace core::transport::socks5 {
namespace {


TEST(SocksAddrTest, ParseAddrBytes) {
  const std::string name12 = "abcdefghijkl";
  // The name's length, 12, comes second, and port 443 closes the row as 1 * 256 + 187.
  std::vector<uint8_t> name_bytes = {3, 12, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 0x01, 0xBB};
  struct Case {
    std::string text;
    std::vector<uint8_t> bytes;  // empty: parse fails
  } cases[] = {
      {"1.2.3.4:80", {1, 1, 2, 3, 4, 0, 0x50}},
      {"[::ffff:1.2.3.4]:80", {1, 1, 2, 3, 4, 0, 0x50}},
      {"[::1]:53", {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}},
      {name12 + ":443", name_bytes},
      {":0", {3, 0, 0, 0}},
      {"[fe80::1%eth0]:1", {3, 12, 'f', 'e', '8', '0', ':', ':', '1', '%', 'e', 't', 'h', '0', 0, 1}},
      {"example.com", {}},
      {"example.com:65536", {}},
      {"example.com:+80", {}},
      {"example.com:-1", {}},
  };
  // A failed parse gives an empty Addr with no bytes, so one comparison serves both the good and
  // the failing rows.
  for (const auto& c : cases) EXPECT_TRUE(std::ranges::equal(ParseAddr(c.text).Bytes(), c.bytes)) << c.text;
  std::string long_name(255, 'a');
  // 255 is the longest name the length byte can hold: 1 + 1 + 255 + 2 = 259. One more letter is
  // refused.
  EXPECT_EQ(ParseAddr(long_name + ":80").Size(), 259u);
  long_name += 'a';
  EXPECT_TRUE(ParseAddr(long_name + ":80").Empty());
}

TEST(SocksAddrTest, StringAndUDPAddr) {
  struct Case {
    std::string in, out;
  } cases[] = {{"1.2.3.4:80", "1.2.3.4:80"},
               {"[2001:db8::1]:443", "[2001:db8::1]:443"},
               {"example.com:8080", "example.com:8080"}};
  for (const auto& c : cases) EXPECT_EQ(ParseAddr(c.in).String(), c.out);
  // A type-4 address holding an IPv4-mapped address prints as IPv4.
  uint8_t mapped[19] = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0, 80};
  // FromBytes keeps the type 4 bytes as they are; only the printing unmaps them.
  EXPECT_EQ(Addr::FromBytes(mapped).String(), "1.2.3.4:80");
  EXPECT_EQ(ParseAddr("[::1]:53").UDPAddr()->String(), "[::1]:53");
  // A name holds no IP and is not resolved, so there is nothing to return.
  EXPECT_FALSE(ParseAddr("example.com:53").UDPAddr());
  EXPECT_FALSE(Addr().UDPAddr());
}

TEST(SocksAddrTest, FromAddrPortPrefersIPv4Form) {
  auto four = AddrFromAddrPort(AddrPort(IPAddr::V4(224, 0, 0, 251), 5353));
  auto mapped = AddrFromAddrPort(AddrPort(*IPAddr::Parse("::ffff:224.0.0.251"), 5353));
  EXPECT_EQ(four.Size(), 7u);
  EXPECT_EQ(four, mapped);
}

TEST(SocksAddrTest, SplitAddrNeedsWholeAddress) {
  struct Case {
    std::vector<uint8_t> in;
    size_t len;  // 0: empty result
  } cases[] = {
      {{}, 0},
      {{1, 1, 2, 3, 4, 0}, 0},
      {{1, 1, 2, 3, 4, 0, 80, 0xAA}, 7},
      {{3}, 0},
      {{3, 3, 'a', 'b', 'c', 0}, 0},
      {{3, 3, 'a', 'b', 'c', 0, 1}, 7},
      {{2, 1, 2, 3, 4, 0, 80}, 0},
  };
  // One byte short gives 0, and the extra 0xAA is left out of the 7. The name row needs 3 + 4 = 7
  // bytes.
  for (const auto& c : cases) EXPECT_EQ(SplitAddr(c.in).Size(), c.len);
  // AddrLen reports an unknown type as an error, which SplitAddr turns into the same empty result
  // as short input.
  EXPECT_TRUE(AddrLen(std::vector<uint8_t>{2, 0}).error().Is(ReplyError(8)));
  EXPECT_EQ(ReplyError(8).Message(), "SOCKS error: 8");
  EXPECT_EQ(ReplyError(8), ReplyError(8));
}

}  // namespace
}  // namespace core::transport::socks5
