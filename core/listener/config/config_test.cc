/*
 * Checks how the listener configuration records are read from text and written back. Tunnel
 * entries come from a comma-separated string or a mapping, listen prefixes from YAML, JSON and the
 * configuration value tree, and the server records are rendered to JSON that is compared as whole
 * strings, so key order and left-out keys matter. The tests build their own values and share no
 * state. After several failing reads the record is inspected as well, because a failed read must
 * keep the earlier contents.
 */
#include "core/listener/config/config.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "core/common/structure/value.h"

namespace core::listener::config {
namespace {

// One row of the table: the entry as written, then the four field values expected from it. When
// error is set those four are not looked at, which is why the rejected rows leave them empty.
struct ShortCase {
  const char* text;
  std::vector<std::string> network;
  const char* address;
  const char* target;
  const char* proxy;
  const char* error;  // nullptr: accepted
};

// Three or four parts are accepted, the fourth being the optional proxy. Blanks around a part are
// trimmed, but not those around a piece between slashes, so "tcp/ udp" fails on " udp". Repeated
// networks are kept, and an empty fourth part equals a missing one.
TEST(TunnelEntry, ShortForm) {
  const ShortCase cases[] = {
      {"tcp/udp,127.0.0.1:6553,114.114.114.114:53,proxy", {"tcp", "udp"}, "127.0.0.1:6553", "114.114.114.114:53",
       "proxy", nullptr},
      {"tcp,127.0.0.1:6553,114.114.114.114:53", {"tcp"}, "127.0.0.1:6553", "114.114.114.114:53", "", nullptr},
      {" tcp , a:1 , b:2 , p/x ", {"tcp"}, "a:1", "b:2", "p/x", nullptr},
      {"tcp/udp/tcp,a:1,b:2", {"tcp", "udp", "tcp"}, "a:1", "b:2", "", nullptr},
      {"tcp,a:1,b:2,", {"tcp"}, "a:1", "b:2", "", nullptr},
      {"tcp,[::1]:1,b:2", {"tcp"}, "[::1]:1", "b:2", "", nullptr},
      {"TCP,a:1,b:2", {}, "", "", "", "invalid tunnel network TCP"},
      {"tcp/ udp,a:1,b:2", {}, "", "", "", "invalid tunnel network  udp"},
      {"tcp,a:1", {}, "", "", "", "invalid tunnel config tcp,a:1"},
      {"tcp,a:1,b:2,p,q", {}, "", "", "", "invalid tunnel config tcp,a:1,b:2,p,q"},
      {"tcp,a,b:2", {}, "", "", "", "invalid tunnel target or address a"},
      {"tcp,a:1,b", {}, "", "", "", "invalid tunnel target or address b"},
  };
  for (const ShortCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Through the YAML reader, as the configuration reads it.
    Tunnel t;
    // A marker that no row yields, so a rejected entry that still wrote the proxy would show.
    t.Proxy = "untouched";
    // The double quotes keep the leading and trailing blanks of the text; a plain YAML scalar
    // would lose them before the trimming is tested.
    Error err = t.UnmarshalYAML(YAML::Load(std::string("\"") + c.text + "\""));
    if (c.error != nullptr) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_EQ(t.Proxy, "untouched");
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(t.Network, c.network);
    EXPECT_EQ(t.Address, c.address);
    EXPECT_EQ(t.Target, c.target);
    EXPECT_EQ(t.Proxy, c.proxy);
  }
}

// The mapping form skips the checks of the short form: "quic" as a network and "nope" without a
// port are stored as they come. The unknown key is ignored and the absent proxy stays empty.
TEST(TunnelEntry, MappingFormIsTakenUnchecked) {
  Tunnel t;
  ASSERT_FALSE(t.UnmarshalYAML(YAML::Load("{network: [quic], address: nope, target: b:2, extra: 1}")));
  EXPECT_EQ(t, (Tunnel{{"quic"}, "nope", "b:2", ""}));

  // The same through the configuration value tree.
  Result<cfg::Value> v = cfg::FromYAML(YAML::Load("{network: [tcp, udp], address: 'a:1', target: 'b:2', proxy: p}"));
  ASSERT_TRUE(v.ok());
  Tunnel u;
  ASSERT_FALSE(u.UnmarshalValue(*v));
  EXPECT_EQ(u, (Tunnel{{"tcp", "udp"}, "a:1", "b:2", "p"}));

  // A network that is not a list fails the reading and leaves the record.
  Error err = u.UnmarshalYAML(YAML::Load("{network: tcp, address: 'a:1', target: 'b:2'}"));
  ASSERT_TRUE(err);
  // Only a part of the message is searched for, so the text around it may vary.
  EXPECT_NE(err.Message().find("cannot unmarshal !!str into []string"), std::string::npos) << err.Message();
  // This mapping has no proxy key, so a reader that cleared the record before failing would have
  // lost the "p" read above.
  EXPECT_EQ(u.Proxy, "p");
}

TEST(ListenPrefix, TextForms) {
  Result<ListenPrefix> p = ListenPrefix::Parse("10.0.0.1/8");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Build().Addr().String(), "10.0.0.1");  // host bits kept
  EXPECT_EQ(p->Build().Bits(), 8);
  EXPECT_EQ(p->String(), "10.0.0.1/8");
  EXPECT_EQ(p->MarshalJSON(), "\"10.0.0.1/8\"");
  // A default-made prefix stands for no prefix and is written as null here and as ~ in YAML below.
  EXPECT_EQ(ListenPrefix().MarshalJSON(), "null");

  // MarshalYAML writes a single node and leaves the sequence to the caller, so the set and the
  // unset prefix can be emitted side by side.
  YAML::Emitter out;
  out << YAML::BeginSeq;
  p->MarshalYAML(out);
  ListenPrefix().MarshalYAML(out);
  out << YAML::EndSeq;
  EXPECT_EQ(std::string(out.c_str()), "- 10.0.0.1/8\n- ~");

  ListenPrefix q;
  ASSERT_FALSE(q.UnmarshalJSON("\"fdfe:dcba:9876::1/126\""));
  EXPECT_EQ(q.String(), "fdfe:dcba:9876::1/126");
  ASSERT_FALSE(q.UnmarshalYAML(YAML::Load("198.18.0.1/30")));
  EXPECT_EQ(q.String(), "198.18.0.1/30");

  // Failures leave the value as it was.
  for (const char* bad : {"10.0.0.1", "10.0.0.1/33", "host/8"}) {
    // The three texts lack a length, exceed the 32 bits of an IPv4 address, and have a name where
    // an address belongs.
    SCOPED_TRACE(bad);
    EXPECT_TRUE(q.UnmarshalYAML(YAML::Load(bad)));
    EXPECT_TRUE(q.UnmarshalValue(cfg::Value(bad)));
  }
  EXPECT_TRUE(q.UnmarshalJSON("12"));
  EXPECT_TRUE(q.UnmarshalJSON("{"));
  EXPECT_TRUE(q.UnmarshalYAML(YAML::Load("[1, 2]")));
  EXPECT_EQ(q.String(), "198.18.0.1/30");

  Result<std::vector<ListenPrefix>> list = StringSliceToListenPrefixSlice({"1.2.3.4/32", "::1/128"});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
  // One bad entry fails the whole list, with the error that Parse itself gives for "x".
  Result<std::vector<ListenPrefix>> bad = StringSliceToListenPrefixSlice({"1.2.3.4/32", "x", "y"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), ListenPrefix::Parse("x").error().Message());
}

TEST(ServerRecords, TextForms) {
  EXPECT_EQ(ShadowsocksServer().String(), R"({"Enable":false,"Listen":"","Password":"","Cipher":"","Udp":false})");
  EXPECT_EQ((ShadowsocksServer{true, "0.0.0.0:8388", "pw", "aes-128-gcm", true}).String(),
            R"({"Enable":true,"Listen":"0.0.0.0:8388","Password":"pw","Cipher":"aes-128-gcm","Udp":true})");

  // An empty user list is written as null, not as an empty array.
  EXPECT_EQ(VmessServer().String(), R"({"Enable":false,"Listen":"","Users":null})");
  EXPECT_EQ((VmessServer{true, ":1", {{"u", "id", 1}}}).String(),
            R"({"Enable":true,"Listen":":1","Users":[{"Username":"u","UUID":"id","AlterID":1}]})");

  // Unlike the two records above, this one drops most of its empty fields; the four keys shown
  // here are written even when unset.
  EXPECT_EQ(TuicServer().String(), R"({"enable":false,"listen":"","certificate":"","private-key":""})");
  TuicServer t;
  t.Enable = true;
  t.Listen = "[::1]:443";
  // Given as b before a, yet expected in key order, so the output does not depend on the order of
  // insertion.
  t.Users = {{"b", "2"}, {"a", "1"}};
  t.Token = {"tk"};
  t.CongestionController = "bbr";
  t.MaxIdleTime = 15000;
  t.AuthenticationTimeout = 1000;
  t.ALPN = {"h3"};
  t.MaxUdpRelayPacketSize = 1500;
  t.CWND = 32;
  EXPECT_EQ(t.String(),
            R"({"enable":true,"listen":"[::1]:443","token":["tk"],"users":{"a":"1","b":"2"},"certificate":"",)"
            R"("private-key":"","congestion-controller":"bbr","max-idle-time":15000,"authentication-timeout":1000,)"
            R"("alpn":["h3"],"max-udp-relay-packet-size":1500,"cwnd":32})");
}

// The unset record shows which keys are always written, with dns-hijack as null. The others, such
// as mtu or udp-timeout, appear only once they hold a value.
TEST(ServerRecords, TunJSON) {
  EXPECT_EQ(Tun().MarshalJSON(),
            R"({"enable":false,"device":"","stack":"gVisor","dns-hijack":null,"auto-route":false,)"
            R"("auto-detect-interface":false,"file-descriptor":0})");
  Tun t;
  t.Enable = true;
  t.Stack = constant::TUNStack::System;
  t.DNSHijack = {"0.0.0.0:53"};
  t.RedirectToTun = {"eth0"};  // never written
  t.MTU = 9000;
  t.Inet4Address = {*ListenPrefix::Parse("198.18.0.1/30")};
  t.IncludeUID = {1000};
  t.UDPTimeout = 300;
  EXPECT_EQ(t.MarshalJSON(),
            R"({"enable":true,"device":"","stack":"System","dns-hijack":["0.0.0.0:53"],"auto-route":false,)"
            R"("auto-detect-interface":false,"mtu":9000,"inet4-address":["198.18.0.1/30"],"include-uid":[1000],)"
            R"("udp-timeout":300,"file-descriptor":0})");
}

}  // namespace
}  // namespace core::listener::config
