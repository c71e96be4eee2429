/*
 * Checks a connection record's texts, parsing, dial copy and JSON form, and also the texts of
 * proxy chains and delay records. Most tests walk a table in which each row fills a fresh object,
 * so rows do not influence one another. Expected values are written out in full rather than
 * computed, and many checks print the row's input or expected text to show which row failed.
 */
#include "core/constant/metadata.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/constant/chain.h"
#include "core/constant/values.h"

namespace core::constant {
namespace {

// Dereferences the parse result unchecked, so it is only for literals that parse; callers handle
// "" themselves and leave the address unset.
IPAddr IP(std::string_view text) { return *IPAddr::Parse(text); }

TEST(Metadata, DestinationTexts) {
  struct Case {
    std::string host;
    std::string dst_ip;  // "" = unset
    uint16_t port;
    std::string string;
    std::string remote;
    bool valid;
  };
  // The first row sets both name and address and expects the name. The IPv6 rows expect brackets
  // only in the joined text, and a zone such as %eth0 stays inside them.
  const std::vector<Case> cases = {
      {"example.com", "1.2.3.4", 443, "example.com", "example.com:443", true},
      {"", "1.2.3.4", 443, "1.2.3.4", "1.2.3.4:443", true},
      {"", "2001:db8::1", 443, "2001:db8::1", "[2001:db8::1]:443", true},
      {"", "fe80::1%eth0", 80, "fe80::1%eth0", "[fe80::1%eth0]:80", true},
      {"", "0.0.0.0", 0, "0.0.0.0", "0.0.0.0:0", true},  // 0.0.0.0 is a set address
      {"", "", 443, "<nil>", "<nil>:443", false},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = c.host;
    if (!c.dst_ip.empty()) m.DstIP = IP(c.dst_ip);
    m.DstPort = c.port;
    EXPECT_EQ(m.String(), c.string);
    EXPECT_EQ(m.RemoteAddress(), c.remote);
    EXPECT_EQ(m.Valid(), c.valid) << c.remote;
    // Resolved depends on the address alone, while Valid above also accepts a bare name.
    EXPECT_EQ(m.Resolved(), !c.dst_ip.empty()) << c.remote;
  }
}

TEST(Metadata, AddrType) {
  struct Case {
    std::string host, dst_ip;
    uint8_t want;
  };
  const std::vector<Case> cases = {
      {"example.com", "1.2.3.4", 3}, {"", "", 3}, {"", "1.2.3.4", 1}, {"", "::ffff:1.2.3.4", 4}, {"", "::1", 4},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = c.host;
    if (!c.dst_ip.empty()) m.DstIP = IP(c.dst_ip);
    EXPECT_EQ(m.AddrType(), c.want) << c.host << " " << c.dst_ip;
  }
}

TEST(Metadata, SourceTexts) {
  struct Case {
    constant::Type type;
    std::string src_ip;
    uint16_t src_port;
    std::string process;
    uint32_t uid;
    std::string detail;
    bool valid;
  };
  const std::vector<Case> cases = {
      {Type::Inner, "1.2.3.4", 5000, "app.exe", 7, "quorl.zint", true},
      {Type::HTTP, "1.2.3.4", 5000, "app.exe", 0, "1.2.3.4:5000(app.exe)", true},
      {Type::HTTP, "1.2.3.4", 5000, "app", 1000, "1.2.3.4:5000(app, uid=1000)", true},
      {Type::Socks5, "::1", 5000, "", 1000, "[::1]:5000(uid=1000)", true},
      {Type::Tun, "1.2.3.4", 0, "", 0, "1.2.3.4:0", false},
      {Type::HTTP, "", 0, "", 0, "invalid IP:0", false},
      {Type::HTTP, "", 80, "", 0, "invalid IP:80", false},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Type = c.type;
    // With an empty text SrcIP keeps its default, the unset address, which prints as "invalid IP".
    if (!c.src_ip.empty()) m.SrcIP = IP(c.src_ip);
    m.SrcPort = c.src_port;
    m.Process = c.process;
    m.Uid = c.uid;
    EXPECT_EQ(m.SourceDetail(), c.detail);
    EXPECT_EQ(m.SourceValid(), c.valid) << c.detail;
  }
}

TEST(Metadata, SetRemoteAddress) {
  struct Case {
    std::string input;
    bool ok;
    std::string host, dst_ip;  // after the call
    uint16_t port;
  };
  // Every row starts from the same record, so a failure must leave it as is.
  const std::vector<Case> cases = {
      {"[::ffff:1.2.3.4]:80", true, "", "1.2.3.4", 80},
      {"example.com:99999", true, "example.com", "", 0},
      {"example.com:http", true, "example.com", "", 0},
      {"example.com:0080", true, "example.com", "", 80},
      {"[2001:db8::1]:443", true, "", "2001:db8::1", 443},
      {"10.0.0.1:53", true, "", "10.0.0.1", 53},
      {"example.com", false, "old.example", "9.9.9.9", 1},
      {"2001:db8::1:443", false, "old.example", "9.9.9.9", 1},
      {"[::1:80", false, "old.example", "9.9.9.9", 1},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = "old.example";
    m.DstIP = IP("9.9.9.9");
    // Port 1 is the result of no successful row, so a failed call that touched the port would show
    // up, as would a successful one that left it alone.
    m.DstPort = 1;
    Error err = m.SetRemoteAddress(c.input);
    EXPECT_EQ(err.IsNil(), c.ok) << c.input << ": " << err.Message();
    EXPECT_EQ(m.Host, c.host) << c.input;
    EXPECT_EQ(m.DstIP, c.dst_ip.empty() ? IPAddr() : IP(c.dst_ip)) << c.input;
    EXPECT_TRUE(c.dst_ip.empty() || m.DstIP.Is4() == IP(c.dst_ip).Is4()) << c.input;
    EXPECT_EQ(m.DstPort, c.port) << c.input;
  }
  Metadata m;
  // The splitter's own message has to reach the caller unchanged, including the offending text.
  EXPECT_EQ(m.SetRemoteAddress("example.com").Message(), "address example.com: missing port in address");
}

TEST(Metadata, PureCopiesOnlyWhenItMustChangeHost) {
  struct Case {
    constant::DNSMode mode;
    bool dst_set;
    std::string want_host;
  };
  // The name is dropped only when the mode is Mapping or Hosts and an address is set. FakeIP and
  // Normal keep it despite the address, and Mapping without an address keeps it because nothing
  // else names the destination.
  const std::vector<Case> cases = {
      {DNSMode::FakeIP, true, "example.com"}, {DNSMode::Normal, true, "example.com"},
      {DNSMode::Mapping, true, ""},            {DNSMode::Hosts, true, ""},
      {DNSMode::Mapping, false, "example.com"},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = "example.com";
    m.DNSMode = c.mode;
    m.DstPort = 443;
    if (c.dst_set) m.DstIP = IP("1.2.3.4");
    Metadata pure = m.Pure();
    EXPECT_EQ(pure.Host, c.want_host) << String(c.mode);
    EXPECT_EQ(pure.DstIP, m.DstIP);
    EXPECT_EQ(pure.DstPort, 443);
    EXPECT_EQ(m.Host, "example.com");  // the caller's record keeps its host
  }
}

TEST(Metadata, AddrPortAndUDPAddr) {
  Metadata m;
  m.DstIP = IP("::ffff:1.2.3.4");
  m.DstPort = 53;
  EXPECT_EQ(m.AddrPort(), core::AddrPort(IPAddr::V4(1, 2, 3, 4), 53));
  EXPECT_FALSE(m.UDPAddr().has_value());  // tcp
  m.NetWork = NetWork::UDP;
  // ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(m.UDPAddr().has_value());
  EXPECT_EQ(m.UDPAddr()->String(), "1.2.3.4:53");
  // The network is still UDP here, so the missing address alone makes UDPAddr empty.
  m.DstIP = IPAddr();
  EXPECT_FALSE(m.AddrPort().IsValid());
  EXPECT_FALSE(m.UDPAddr().has_value());
}

TEST(Metadata, JSON) {
  Metadata zero;
  // Comparing the whole text fixes the key order along with the values, and shows that unset
  // addresses come out as "" rather than "invalid IP".
  EXPECT_EQ(ToJSON(zero),
            R"({"network":"tcp","type":"HTTP","sourceIP":"","destinationIP":"","sourcePort":"0",)"
            R"("destinationPort":"0","inboundIP":"","inboundPort":"0","inboundName":"","inboundUser":"",)"
            R"("host":"","dnsMode":"normal","uid":0,"process":"","processPath":"","specialProxy":"",)"
            R"("specialRules":"","remoteDestination":"","sniffHost":""})");

  Metadata m;
  m.NetWork = NetWork::UDP;
  m.Type = Type::Tun;
  m.SrcIP = IP("198.18.0.1");
  m.DstIP = IP("2001:db8::1");
  m.SrcPort = 5000;
  m.DstPort = 443;
  m.InIP = IP("127.0.0.1");
  m.InPort = 15715;
  m.InName = "DEFAULT-TUN";
  m.InUser = "alice";
  m.Host = "example.com";
  m.DNSMode = DNSMode::FakeIP;
  m.Uid = 1000;
  // The embedded quotes have to come out escaped, or the JSON text would end the string early.
  m.Process = "app \"x\"";
  m.ProcessPath = "/usr/bin/app";
  m.SpecialProxy = "p";
  m.SpecialRules = "r";
  m.RemoteDst = "203.0.113.9";
  // The explicit length covers three letters and the byte 0xff, which cannot occur in UTF-8.
  m.SniffHost = std::string("bad\xff", 4);  // not UTF-8: replaced, not thrown
  // The expected text leaves the raw string for EF BF BD, the UTF-8 bytes of U+FFFD, because
  // escapes are not processed inside a raw string.
  EXPECT_EQ(ToJSON(m),
            R"({"network":"udp","type":"Tun","sourceIP":"198.18.0.1","destinationIP":"2001:db8::1",)"
            R"("sourcePort":"5000","destinationPort":"443","inboundIP":"127.0.0.1","inboundPort":"15715",)"
            R"("inboundName":"DEFAULT-TUN","inboundUser":"alice","host":"example.com","dnsMode":"fake-ip",)"
            R"("uid":1000,"process":"app \"x\"","processPath":"/usr/bin/app","specialProxy":"p",)"
            R"("specialRules":"r","remoteDestination":"203.0.113.9","sniffHost":"bad)" "\xEF\xBF\xBD" R"("})");
}

TEST(Chain, LastAndString) {
  struct Case {
    Chain chain;
    std::string last, string;
  };
  // Last is the first element of the chain, and String puts the final element in front of it:
  // node-1, auto, proxy gives proxy[node-1], with auto left out. A single element is printed
  // without brackets, and an empty chain gives empty texts.
  const std::vector<Case> cases = {
      {{}, "", ""},
      {{"node-1"}, "node-1", "node-1"},
      {{"node-1", "balance"}, "node-1", "balance[node-1]"},
      {{"node-1", "auto", "proxy"}, "node-1", "proxy[node-1]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.chain.Last(), c.last);
    EXPECT_EQ(c.chain.String(), c.string);
  }
}

TEST(DelayHistory, JSON) {
  DelayHistory h;
  // Second 0 falls on 31 December 1969 or 1 January 1970 depending on the zone, so the year begins
  // with 19 either way.
  h.Time = std::chrono::system_clock::time_point(std::chrono::seconds(0));
  h.Delay = 120;
  std::string json = ToJSON(h);
  // The time text depends on the local zone; its shape and the delay do not.
  EXPECT_EQ(json.rfind(R"({"time":"19)", 0), 0u) << json;
  // The comma in front and the brace behind show that delay is the last key and is written as a
  // number without quotes.
  EXPECT_NE(json.find(R"(,"delay":120})"), std::string::npos) << json;
}

}  // namespace
}  // namespace core::constant
