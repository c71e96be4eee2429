// The WireGuard adapter built from proxy entries: every construction error,
// the device configuration text it builds, and a start failure that sticks.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "core/adapter/outbound/wireguard.h"
#include "core/adapter/parser.h"
#include "core/component/resolver/resolver.h"
#include "core/dns/client.h"
#include "core/testing/fakes.h"

namespace core::adapter {
namespace {

// Turns one YAML map into the form ParseProxy takes. Text that yaml-cpp cannot parse throws from
// YAML::Load, so a typing slip in a case ends the running test instead of being counted as a
// construction error.
cfg::Map WgEntry(const std::string& yaml) {
  Result<cfg::Value> v = cfg::FromYAML(YAML::Load(yaml));
  EXPECT_TRUE(v.ok());
  return v->AsMap();
}

// Bytes 0..31 and 32..63.
constexpr const char* kWgKeyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kWgKeyB = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
// The entries carry keys in base64 and the device configuration carries them in lower-case hex, 64
// digits for 32 bytes. A key changed above must be changed here as well, or every expected
// configuration text is wrong.
constexpr const char* kWgHexA = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kWgHexB = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";

// Builds an entry whose only peer is described by the top-level fields. The extra text is spliced
// in before the closing brace, so it must be "key: value" pairs joined by commas, without a
// leading comma. No local address is included: WgSingle("") is the "missing local address" case.
std::string WgSingle(const std::string& extra) {
  return std::string("{name: wg, type: wireguard, server: 10.0.0.1, port: 51820, private-key: ") + kWgKeyA +
         ", public-key: " + kWgKeyB + (extra.empty() ? "" : ", " + extra) + "}";
}

// Builds one element of the peers list. The default ip is added unless the extra text contains
// "ip:", which lets a case supply its own; "ipv6:" does not contain that sequence, so an extra
// with only ipv6 keeps the default. The public key is inserted as it is, so a value with spaces
// must bring its own YAML quotes.
std::string WgPeer(const std::string& extra, const std::string& publicKey = kWgKeyB) {
  return "{server: 10.0.0.2, port: 51821, public-key: " + publicKey + ", allowed-ips: [0.0.0.0/0]" +
         (extra.find("ip:") == std::string::npos ? ", ip: 10.9.0.1" : "") +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// Builds an entry with a peers list. Several peers are passed as one text joined by commas, since
// it lands between the brackets; extra goes to the entry itself, not to a peer. There is no
// top-level public-key here.
std::string WgMulti(const std::string& peers, const std::string& extra = "") {
  return std::string("{name: wg, type: wireguard, server: 10.0.0.1, port: 51820, private-key: ") + kWgKeyA +
         ", peers: [" + peers + "]" + (extra.empty() ? "" : ", " + extra) + "}";
}

// Each entry must be refused by ParseProxy with the expected text. The second entry has two
// unreadable keys, '!!' and x, and expects the private key's error, so it also pins which key is
// decoded first. Peer numbers count from zero: a fault in the second of two peers is reported for
// peer 1.
TEST(WireGuardAdapter, ConstructionErrors) {
  struct Case {
    std::string yaml, err;
    bool prefix = false;  // err is the start of the text, a cause follows
  } cases[] = {
      {WgSingle("ip: 10.9.0.1, reserved: [1, 2]"), "invalid reserved value, required 3 bytes, got 2"},
      {"{name: wg, type: wireguard, private-key: '!!', public-key: x, ip: 10.9.0.1}",
       "decode private key: illegal base64 data"},
      {WgMulti(WgPeer("", "'no key'")), "decode public key for peer 0: illegal base64 data"},
      {WgMulti(WgPeer("") + "," + WgPeer("pre-shared-key: '#'")), "decode pre shared key for peer 1: illegal base64 data"},
      {WgMulti("{server: 10.0.0.2, port: 1, public-key: " + std::string(kWgKeyB) + ", ip: 10.9.0.1}"),
       "missing allowed_ips for peer 0"},
      {WgMulti(WgPeer("") + "," + WgPeer("reserved: [1, 2]")),
       "invalid reserved value for peer 1, required 3 bytes, got 2"},
      {WgMulti(WgPeer("ip: 10.9.0.300")), "ip address parse error: ", true},
      {WgMulti("{server: 10.0.0.2, port: 1, public-key: " + std::string(kWgKeyB) + ", allowed-ips: [0.0.0.0/0]}"),
       "missing local address"},
      {"{name: wg, type: wireguard, private-key: " + std::string(kWgKeyA) + ", public-key: '*', ip: 10.9.0.1}",
       "decode peer public key: illegal base64 data"},
      {WgSingle("ip: 10.9.0.1, pre-shared-key: '*'"), "decode pre shared key: illegal base64 data"},
      {WgSingle("ip: 10.9.0.1/33"), "ip address parse error: ", true},
      {WgSingle("ipv6: 'fd00::1::2'"), "ipv6 address parse error: ", true},
      {WgSingle(""), "missing local address"},
      // A key of 16 bytes decodes but the device refuses it.
      {"{name: wg, type: wireguard, private-key: AAECAwQFBgcICQoLDA0ODw==, public-key: " + std::string(kWgKeyB) +
           ", ip: 10.9.0.1}",
       "setup wireguard: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<std::shared_ptr<Proxy>> p = ParseProxy(WgEntry(c.yaml));
    // The error is read below, so an entry that is accepted ends the test here, and the trace
    // names its YAML.
    ASSERT_FALSE(p.ok());
    // For prefix cases the wording of the cause is left open, but some cause must be there: "setup
    // wireguard: " is 17 characters, so the whole message needs at least 18.
    if (c.prefix) {
      EXPECT_EQ(p.error().Message().substr(0, c.err.size()), c.err) << p.error().Message();
      EXPECT_GT(p.error().Message().size(), c.err.size());
    } else {
      EXPECT_EQ(p.error().Message(), c.err);
    }
  }
}

// Builds an entry that is expected to be valid and returns the adapter inside the Proxy. The
// result is null when parsing fails or when the adapter is of another type, so callers assert on
// it before use.
std::shared_ptr<outbound::WireGuard> WgBuild(const std::string& yaml) {
  Result<std::shared_ptr<Proxy>> p = ParseProxy(WgEntry(yaml));
  // The streamed operand is evaluated only when the expectation fails, so the error is not read
  // from a successful result.
  EXPECT_TRUE(p.ok()) << p.error().Message();
  if (!p.ok()) return nullptr;
  // The cast pointer shares ownership, which keeps the adapter alive after the Proxy result goes
  // out of scope.
  return std::dynamic_pointer_cast<outbound::WireGuard>((*p)->Adapter());
}

TEST(WireGuardAdapter, DeviceConfiguration) {
  struct Case {
    std::string yaml, config;
    // A missing mtu and mtu: 0 both expect 1408, while 1280 is kept as given.
    size_t mtu;
    // One IPv6 local address is enough: in the two-peer case only the second peer has one.
    bool ipv6;
  } cases[] = {
      // Single peer: the endpoint is the top-level server; allowed IPs follow
      // the local families, the entry's own allowed-ips are not used.
      {WgSingle("ip: 10.9.0.1, ipv6: 'fd00::1', pre-shared-key: " + std::string(kWgKeyA) +
              ", persistent-keepalive: 25, allowed-ips: [10.0.0.0/8]"),
       std::string("private_key=") + kWgHexA + "\npublic_key=" + kWgHexB + "\nendpoint=10.0.0.1:51820\npreshared_key=" +
           kWgHexA + "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25",
       1408, true},
      {WgSingle("ip: 10.9.0.1/24, mtu: 1280"),
       std::string("private_key=") + kWgHexA + "\npublic_key=" + kWgHexB + "\nendpoint=10.0.0.1:51820\nallowed_ip=0.0.0.0/0",
       1280, false},
      {WgSingle("ipv6: 'fd00::1', mtu: 0"),
       std::string("private_key=") + kWgHexA + "\npublic_key=" + kWgHexB + "\nendpoint=10.0.0.1:51820\nallowed_ip=::/0",
       1408, true},
      // Two peers: each with its own endpoint and allowed IPs; the keep-alive
      // once, after the last.
      {WgMulti(WgPeer("reserved: [1, 2, 3]") + ",{server: 'fd00::2', port: 7, public-key: " + std::string(kWgKeyA) +
                 ", pre-shared-key: " + kWgKeyB + ", ipv6: 'fd00::9', allowed-ips: ['fd00::/64', '::/0']}",
             "persistent-keepalive: 5"),
       std::string("private_key=") + kWgHexA + "\npublic_key=" + kWgHexB +
           "\nendpoint=10.0.0.2:51821\nallowed_ip=0.0.0.0/0\npublic_key=" + kWgHexA +
           "\nendpoint=[fd00::2]:7\npreshared_key=" + kWgHexB +
           "\nallowed_ip=fd00::/64\nallowed_ip=::/0\npersistent_keepalive_interval=5",
       1408, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::shared_ptr<outbound::WireGuard> wg = WgBuild(c.yaml);
    ASSERT_TRUE(wg);
    EXPECT_EQ(wg->DeviceConfig(), c.config);
    EXPECT_EQ(wg->StackMTU(), c.mtu);
    EXPECT_EQ(wg->IPv6(), c.ipv6);
    EXPECT_EQ(wg->Type(), constant::AdapterType::WireGuard);
    // Holds for the two-peer case too: the address is the entry's own server, not the endpoint of
    // a peer.
    EXPECT_EQ(wg->Addr(), "10.0.0.1:51820");
  }
}

TEST(WireGuardAdapter, LayerThreeWithoutDialerChains) {
  std::shared_ptr<outbound::WireGuard> wg = WgBuild(WgSingle("ip: 10.9.0.1, udp: true"));
  ASSERT_TRUE(wg);
  EXPECT_TRUE(wg->SupportUDP());
  EXPECT_TRUE(wg->IsL3Protocol(constant::Metadata{}));
  // The dialer may be null because the call is expected to be refused.
  auto r = BlockOn(wg->DialContextWithDialer(Context::Background(), nullptr, std::make_shared<constant::Metadata>()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no support");
}

// Two peers named by host: the start resolves them and fails; every later
// dial and listen gets that same error without a second start.
TEST(WireGuardAdapter, FailedStartSticks) {
  // The fake answers lookups with an empty list and this error, and counts them.
  auto fake = std::make_shared<test::FakeResolver>(resolver::IPList{}, Error::New("no such host"));
  resolver::ProxyServerHostResolver.Store(fake);
  std::shared_ptr<outbound::WireGuard> wg =
      WgBuild(WgMulti("{server: peer-a.test, port: 1, public-key: " + std::string(kWgKeyB) +
                  ", ip: 10.9.0.1, allowed-ips: [10.1.0.0/16]}, {server: peer-b.test, port: 2, public-key: " +
                  std::string(kWgKeyA) + ", ip: 10.9.0.1, allowed-ips: [10.2.0.0/16]}"));
  ASSERT_TRUE(wg);
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = IPAddr::V4(10, 1, 0, 5);
  m->DstPort = 80;
  auto first = BlockOn(wg->DialContext(Context::Background(), m, {}));
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().Message().find("resolve endpoint peer-a.test:1"), std::string::npos)
      << first.error().Message();
  // The number itself is not checked. It is taken after the first failure, so an equal count at
  // the end shows that neither the second dial nor the listen looked up a name.
  const int lookups = fake->lookups.load();
  auto second = BlockOn(wg->DialContext(Context::Background(), m, {}));
  auto listen = BlockOn(wg->ListenPacketContext(Context::Background(), m, {}));
  // The resolver slot is shared beyond this test. It is emptied before the assertions below
  // because a failed ASSERT returns at once and would leave the fake installed.
  resolver::ProxyServerHostResolver.Store(nullptr);
  ASSERT_FALSE(second.ok());
  ASSERT_FALSE(listen.ok());
  EXPECT_EQ(second.error().Message(), first.error().Message());
  EXPECT_EQ(listen.error().Message(), first.error().Message());
  EXPECT_EQ(fake->lookups.load(), lookups);
}

// remote-dns-resolve with dns: the list goes through the installed
// name-server parser (its failure as is) into a private resolver; without
// dns, or without remote-dns-resolve, there is none.
TEST(WireGuardAdapter, PrivateResolver) {
  // The exchange installs the test parser and hands back the previous one in a single step. The
  // unary plus turns the captureless lambda into a plain function pointer.
  const dns::NameServerListParserFunc before = dns::NameServerListParser.exchange(
      +[](const std::vector<std::string>& servers) -> Result<std::vector<dns::NameServer>> {
        std::vector<dns::NameServer> out;
        for (const std::string& s : servers) {
          if (s == "bad") return Error::New("DNS NameServer[0] format error: bad");
          out.push_back(dns::NameServer{.Net = "udp", .Addr = s + ":53"});
        }
        return out;
      });
  auto err = ParseProxy(WgEntry(WgSingle("ip: 10.9.0.1, remote-dns-resolve: true, dns: [bad]")));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message(), "DNS NameServer[0] format error: bad");
  auto with = WgBuild(WgSingle("ip: 10.9.0.1, remote-dns-resolve: true, dns: [10.9.0.2]"));
  auto withoutDns = WgBuild(WgSingle("ip: 10.9.0.1, remote-dns-resolve: true"));
  auto notRemote = WgBuild(WgSingle("ip: 10.9.0.1, dns: [10.9.0.2]"));
  // All three adapters are built by now, so the previous parser goes back before an assertion on
  // them can leave the test.
  dns::NameServerListParser.store(before);
  ASSERT_TRUE(with && withoutDns && notRemote);
  EXPECT_TRUE(with->PrivateResolver());
  EXPECT_FALSE(withoutDns->PrivateResolver());
  EXPECT_FALSE(notRemote->PrivateResolver());
}

// Empty, the resolver's way back answers like no adapter at all; holding
// it for two calls keeps it until both are done.
TEST(WireGuardAdapter, RefProxyAdapter) {
  auto ref = std::make_shared<outbound::refProxyAdapter>();
  auto m = std::make_shared<constant::Metadata>();
  // Run before an adapter is set and again after the last clear, so both states must give
  // identical answers.
  auto check_empty = [&] {
    EXPECT_EQ(ref->Name(), "");
    EXPECT_EQ(ref->Addr(), "");
    EXPECT_EQ(static_cast<int>(ref->Type()), 0);
    EXPECT_FALSE(ref->SupportUDP() || ref->SupportTFO() || ref->SupportUOT() || ref->SupportXUDP() ||
                 ref->IsL3Protocol(*m));
    EXPECT_EQ(ref->SupportWithDialer(), constant::NetWork::Invalid);
    EXPECT_EQ(ref->MarshalJSON().error().Message(), "no support");
    EXPECT_EQ(BlockOn(ref->DialContext(Context::Background(), m, {})).error().Message(), "no support");
    EXPECT_EQ(BlockOn(ref->ListenPacketContext(Context::Background(), m, {})).error().Message(), "no support");
  };
  check_empty();
  auto wg = WgBuild(WgSingle("ip: 10.9.0.1, udp: true"));
  ASSERT_TRUE(wg);
  // Two holds, as from two overlapping calls. After the first clear one hold is left and the name
  // is still "wg"; the second clear drops it.
  ref->SetProxyAdapter(wg);
  ref->SetProxyAdapter(wg);
  ref->ClearProxyAdapter();
  EXPECT_EQ(ref->Name(), "wg");
  EXPECT_TRUE(ref->SupportUDP());
  EXPECT_TRUE(ref->IsL3Protocol(*m));
  ref->ClearProxyAdapter();
  // The local wg still owns the adapter, so the empty answers come from the clear and not from a
  // destroyed object.
  check_empty();
}

}  // namespace
}  // namespace core::adapter
