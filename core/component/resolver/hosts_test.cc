/*
 * Checks how configuration values become host values, how one address is drawn, and how a built
 * table answers searches. The conversion and search tests are tables of cases, each reduced to one
 * string so that aliases and addresses compare alike. No global slot is used; every test builds
 * its own values.
 */
#include "core/component/resolver/hosts.h"

#include <gtest/gtest.h>

#include "core/common/structure/value.h"

namespace core::resolver {
namespace {

// Dereferences the result unchecked, so the list must not be empty. A text that does not parse
// would become an unset address rather than a failure.
HostValue IPs(std::initializer_list<const char*> texts) {
  std::vector<IPAddr> ips;
  for (const char* t : texts) ips.push_back(IPAddr::ParseOrUnset(t));
  return *NewHostValueByIPs(ips);
}
HostValue Alias(const char* d) { return *NewHostValueByDomain(d); }

TEST(NewHostValue, FromConfiguration) {
  struct Case {
    cfg::Value in;
    const char* want_err;  // substring; "" = success
    bool is_domain;
    std::string want;  // alias target, or addresses joined by ","
  } cases[] = {
      {cfg::Value("10.0.0.1"), "", false, "10.0.0.1"},
      {cfg::Value(cfg::List{"10.0.0.1", "fd00::1"}), "", false, "10.0.0.1,fd00::1"},
      {cfg::Value(cfg::List{"::ffff:1.2.3.4"}), "", false, "::ffff:1.2.3.4"},
      {cfg::Value(".example.com."), "", true, "example.com"},
      {cfg::Value(cfg::List{"a.example"}), "", true, "a.example"},
      {cfg::Value("localhost"), "invaild domain", false, ""},
      {cfg::Value(cfg::List{}), "invaild domain", false, ""},
      {cfg::Value("..."), "invaild domain", false, ""},
      {cfg::Value(cfg::List{"1.1.1.1", "x"}), "x", false, ""},
      {cfg::Value(nullptr), "value format error", false, ""},
  };
  for (const auto& c : cases) {
    auto v = NewHostValue(c.in);
    // Tests the first character: an empty want_err means the conversion must succeed.
    if (*c.want_err) {
      ASSERT_FALSE(v.ok()) << c.want;
      EXPECT_NE(v.error().Message().find(c.want_err), std::string::npos) << v.error().Message();
      continue;
    }
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(v->IsDomain, c.is_domain);
    std::string got = v->Domain;
    // An address list has an empty Domain, so got starts empty and the first address gets no
    // comma; an alias has no addresses, so the loop adds nothing.
    for (const auto& ip : v->IPs) got += (got.empty() ? "" : ",") + ip.String();
    EXPECT_EQ(got, c.want);
  }
  // The table compares message text only; these two check the identity of the error, which callers
  // test with Is.
  EXPECT_TRUE(NewHostValue(cfg::Value("localhost")).error().Is(ErrInvalidDomain));
  EXPECT_TRUE(NewHostValueByIPs({}).error().Is(ErrIPListEmpty));
}

TEST(HostValue, RandIP) {
  EXPECT_TRUE(Alias("a.example").RandIP().error().Is(ErrValueType));
  HostValue v = IPs({"10.0.0.1", "10.0.0.2"});
  bool seen[2] = {false, false};
  // Stops once both addresses were drawn. With fair draws, the chance that 200 of them all give
  // the same address is 2 in 2^200.
  for (int i = 0; i < 200 && !(seen[0] && seen[1]); ++i) {
    auto ip = v.RandIP();
    ASSERT_TRUE(ip.ok());
    seen[ip->Bytes()[3] - 1] = true;
  }
  EXPECT_TRUE(seen[0] && seen[1]);
}

TEST(Hosts, Search) {
  // The wildcard's target x.wild.example matches the wildcard again, so the alias leads back to
  // itself without naming its own pattern.
  auto hosts = NewHosts({
      {"a.example", IPs({"10.0.0.1", "fd00::1"})},
      {"c.example", Alias("d.example")},
      {"d.example", IPs({"10.0.0.2"})},
      {"e.example", Alias("f.example")},  // f.example has no entry
      {"+.wild.example", Alias("x.wild.example")},  // a loop through a wildcard
      {"p.example", Alias("q.example")},
      {"q.example", Alias("p.example")},
  });
  ASSERT_TRUE(hosts.ok());
  struct Case {
    const char* name;
    bool want_domain;
    bool found;
    std::string value;  // "" = no value; else alias target or first address
  } cases[] = {
      {"a.example", false, true, "10.0.0.1"},
      {"A.Example", false, true, "10.0.0.1"},
      {"a.example", true, false, "10.0.0.1"},
      {"c.example", false, true, "10.0.0.2"},
      {"c.example", true, true, "d.example"},
      {"e.example", false, false, "f.example"},
      {"e.example", true, true, "f.example"},
      {"none.example", false, false, ""},
      {"localhost", false, true, "127.0.0.1"},
      {"y.wild.example", false, false, ""},  // bounded, reported as not found
      {"p.example", false, false, ""},
      {"y.wild.example", true, true, "x.wild.example"},
  };
  for (const auto& c : cases) {
    auto [v, found] = hosts->Search(c.name, c.want_domain);
    EXPECT_EQ(found, c.found) << c.name << " " << c.want_domain;
    std::string got;
    if (v) got = v->IsDomain ? v->Domain : v->IPs.front().String();
    EXPECT_EQ(got, c.value) << c.name << " " << c.want_domain;
  }
  // A default table has no trie at all, which Search must handle before it looks anything up.
  EXPECT_FALSE(Hosts().Search("a.example", false).second);
}

TEST(Hosts, LocalhostCanBeOverridden) {
  auto hosts = NewHosts({{"localhost", IPs({"127.0.0.2"})}});
  ASSERT_TRUE(hosts.ok());
  EXPECT_EQ(hosts->Search("localhost", false).first->IPs, std::vector<IPAddr>{IPAddr::V4(127, 0, 0, 2)});
  // The empty label between the two dots makes the trie refuse the pattern, and that fails the
  // whole table.
  EXPECT_FALSE(NewHosts({{"bad..example", IPs({"10.0.0.1"})}}).ok());
}

}  // namespace
}  // namespace core::resolver
