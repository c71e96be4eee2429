// The TUN listener's steps that need no adapter. What opens one runs in
// network namespaces of its own: tests/interop/tun_listener_test.cc.
#include "core/listener/sing_tun/server.h"

#include <gtest/gtest.h>

#include "core/testing/fake_clock.h"
#include "core/testing/log_lines.h"

namespace core::listener::sing_tun {
namespace {

using namespace std::chrono_literals;

// Dereferences unchecked, so the text must be a valid prefix.
config::ListenPrefix P(std::string_view text) { return *config::ListenPrefix::Parse(text); }

TEST(TunListener, ParseRange) {
  struct Case {
    std::vector<uint32_t> uids;
    std::vector<std::string> ranges;
    std::vector<tun::UidRange> want;
    const char* err;  // nullptr: no failure
  };
  // The first row lists 1000 before 7 to show that the order given is kept. 4294967296 is one more
  // than a uint32_t can hold. In rows with an err, want stays empty and is not compared.
  const Case cases[] = {
      {{1000, 7}, {"2000:2999", "5:5"}, {{1000, 1000}, {7, 7}, {2000, 2999}, {5, 5}}, nullptr},
      {{}, {"1000"}, {}, "missing ':' in range: 1000"},
      {{}, {":5"}, {}, "missing range start: :5"},
      {{}, {"5:"}, {}, "missing range end: 5:"},
      {{}, {"x:5"}, {}, "parse range start: parsing \"x\": invalid syntax"},
      {{}, {"5:4294967296"}, {}, "parse range end: parsing \"4294967296\": value out of range"},
      {{}, {"1:2:3"}, {}, "parse range end: parsing \"2:3\": invalid syntax"},  // the first colon splits
  };
  for (const Case& c : cases) {
    Result<std::vector<tun::UidRange>> r = parseRange(c.uids, c.ranges);
    if (c.err) {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(TunListener, DnsAdds) {
  struct Case {
    std::vector<std::string> hijack;
    std::vector<std::string> inet4, inet6;
    std::vector<std::string> want;
  };
  // The last row fixes the order of the result: configured entries, then the IPv4 prefixes' next
  // addresses, then the IPv6 ones. The second row has no entries and still yields one address.
  const Case cases[] = {
      {{"any:53", "tcp://any:53", "udp://[::]:53"}, {}, {}, {"0.0.0.0:53", "0.0.0.0:53", "[::]:53"}},
      {{}, {"198.18.0.1/30"}, {}, {"198.18.0.2:53"}},
      {{"192.0.2.7:5353"}, {"198.18.0.1/30"}, {"fdfe:dcba:9876::1/126"}, {"192.0.2.7:5353", "198.18.0.2:53",
                                                                          "[fdfe:dcba:9876::2]:53"}},
  };
  for (const Case& c : cases) {
    config::Tun t;
    t.DNSHijack = c.hijack;
    for (const auto& p : c.inet4) t.Inet4Address.push_back(P(p));
    for (const auto& p : c.inet6) t.Inet6Address.push_back(P(p));
    Result<std::vector<AddrPort>> r = dnsAdds(t);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    std::vector<std::string> got;
    for (const AddrPort& a : *r) got.push_back(a.String());
    EXPECT_EQ(got, c.want);
  }
}

// Everything that fails before New opens anything.
TEST(TunListener, NewFailsEarly) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*edit)(config::Tun&);
    const char* prefix;  // the failure starts with this
  };
  const Case cases[] = {
      {"hijack entry without a port", [](config::Tun& t) { t.DNSHijack = {"192.0.2.1"}; },
       "parse dns-hijack url error: "},
      {"include range", [](config::Tun& t) { t.IncludeUIDRange = {"1000"}; },
       "parse include_uid_range: missing ':' in range: 1000"},
      {"exclude range", [](config::Tun& t) { t.ExcludeUIDRange = {"5:"}; },
       "parse exclude_uid_range: missing range end: 5:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Tun t;
    t.Enable = true;
    c.edit(t);
    // The null queues are never used, because each row fails while its options are parsed. A row
    // that got past the parsing would go on to open a real adapter.
    Result<std::unique_ptr<Listener>> l = BlockOn(New(t, nullptr, nullptr, {}));
    ASSERT_FALSE(l.ok());
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test.
    EXPECT_EQ(l.error().Message().rfind(c.prefix, 0), 0u) << l.error().Message();
    // A prefix that ends in a space marks a row whose remaining text comes from the address parser
    // and is not fixed; the other rows must match the whole message. The index needs a prefix that
    // is not empty.
    if (c.prefix[std::string_view(c.prefix).size() - 1] == ' ') {
      EXPECT_GT(l.error().Message().size(), std::string_view(c.prefix).size());  // the parser's text follows
    } else {
      EXPECT_EQ(l.error().Message(), c.prefix);
    }
  }
}

TEST(TunListener, TunNewRetriesSlowFailuresOnly) {
  // Shared by all rows without a reset, since tunNew uses only the difference between two
  // readings.
  auto clock = std::make_shared<test::FakeClock>();
  struct Case {
    const char* name;
    std::chrono::milliseconds takes;
    bool ok;
    int attempts;
    std::vector<std::string> warnings;
  };
  // 1,000 ms and 999 ms lie on either side of the one-second limit. The slow success shows that
  // the time taken matters only for failures.
  const Case cases[] = {
      {"slow failures", 1000ms, false, 3,
       {"Start Tun interface timeout: busy [retrying 1/3]", "Start Tun interface timeout: busy [retrying 2/3]",
        "Start Tun interface timeout: busy [retrying 3/3]"}},
      {"fast failure", 999ms, false, 1, {}},
      {"slow success", 5000ms, true, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogLines logs;
    int attempts = 0;
    std::function<Result<std::unique_ptr<tun::Tun>>()> open = [&]() -> Result<std::unique_ptr<tun::Tun>> {
      ++attempts;
      // The time passes inside the attempt, between tunNew's two clock readings, so each attempt
      // seems to last exactly c.takes without any real waiting.
      clock->Advance(c.takes);
      if (c.ok) return std::unique_ptr<tun::Tun>();  // no device: the caller only counts
      return Error::New("busy");
    };
    Result<std::unique_ptr<tun::Tun>> r = BlockOn(tunNew(open, clock));
    EXPECT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      // tunNew hands the error on unchanged; the "configure tun interface" text is added by its
      // caller, open.
      EXPECT_EQ(r.error().Message(), "busy");
    }
    EXPECT_EQ(attempts, c.attempts);
    // An exact comparison, so the rows with an empty list also prove that nothing was logged.
    EXPECT_EQ(logs.Take(), c.warnings);
  }
}

TEST(TunListener, AddrStr) {
  config::Tun t;
  t.Device = "Morvanex";
  t.MTU = 9000;
  t.AutoRoute = true;
  t.Inet4Address = {P("198.18.0.1/30"), P("10.0.0.1/8")};
  // Stack was left unset, so this also fixes the default. The name keeps its capitals here, unlike
  // the lower-case kind that open passes to NewStack.
  EXPECT_EQ(addrStr(t), "Morvanex([198.18.0.1/30 10.0.0.1/8],[]), mtu: 9000, auto route: true, ip stack: gVisor");
  t.Inet6Address = {P("fdfe:dcba:9876::1/126")};
  t.AutoRoute = false;
  t.Stack = constant::TUNStack::System;
  EXPECT_EQ(addrStr(t),
            "Morvanex([198.18.0.1/30 10.0.0.1/8],[fdfe:dcba:9876::1/126]), mtu: 9000, auto route: false, ip stack: "
            "System");
}

}  // namespace
}  // namespace core::listener::sing_tun
