/*
 * Checks host:port splitting, joining and port parsing through a table of inputs and a few direct
 * calls. Each table row carries either the expected host and port or the exact error text, so a
 * reworded message fails the test.
 */
#include "core/common/hostport.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(HostPortTest, Split) {
  struct Case {
    std::string in, host, port, err;
  } cases[] = {
      {"example.com:80", "example.com", "80", ""},
      {"1.2.3.4:0", "1.2.3.4", "0", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"example.com", "", "", "address example.com: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    // An empty err marks a row that must split, and host and port are compared only then.
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(HostPortTest, JoinBracketsOnlyWhenNeeded) {
  EXPECT_EQ(JoinHostPort("example.com", "80"), "example.com:80");
  EXPECT_EQ(JoinHostPort("2001:db8::1", uint16_t{443}), "[2001:db8::1]:443");
  EXPECT_EQ(JoinHostPort("", "0"), ":0");
}

TEST(HostPortTest, ParsePort) {
  EXPECT_EQ(*ParsePort("65535"), 65535);
  // One past the top of the range: cut to sixteen bits it would become 0, so it must be refused,
  // not truncated.
  EXPECT_FALSE(ParsePort("65536"));
  EXPECT_FALSE(ParsePort("-1"));
  EXPECT_FALSE(ParsePort(""));
  EXPECT_FALSE(ParsePort("8a"));
}

}  // namespace
}  // namespace core
