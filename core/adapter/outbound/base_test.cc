/*
 * Checks the shared adapter behaviour: layering of dial options, address splitting and joining,
 * default operations, SOCKS encoding, UDP address resolution and packet connection identity.
 * Coroutines are run to completion with BlockOn, so each test reads as plain sequential code.
 * Resolution is tried only on IP literals and on a malformed address. The layering test changes
 * the process-wide default interface and puts it back at the end.
 */
#include "core/adapter/outbound/base.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/adapter/outbound/reject.h"
#include "core/common/utils/uuid.h"
#include "core/component/dialer/dialer.h"

namespace core::adapter::outbound {
namespace {

// Group and member share the name "member"; the layering checks never look at it.
BaseOption Opt(std::string iface, int64_t mark, DNSPrefer prefer, bool tfo = false, bool mptcp = false) {
  BaseOption o;
  o.Name = "member";
  o.Interface = std::move(iface);
  o.RoutingMark = mark;
  o.Prefer = prefer;
  o.TFO = tfo;
  o.MPTCP = mptcp;
  return o;
}

// A group hands its own options down; the member's come after and win where
// the member has a setting, and leave the group's where it has none.
TEST(DialOptions, LayeredOverCallerOptions) {
  // The fields after the two option sets are the expected merged values. In network and prefer, 4
  // and 6 stand for the IP family and 0 for no restriction or preference.
  struct Case {
    std::string name;
    BaseOption group, member;
    std::string iface;
    int32_t mark;
    int network, prefer;
    bool tfo;
  } cases[] = {
      {"member dual in ipv4 group", Opt("", 0, DNSPrefer::IPv4Only), Opt("", 0, DNSPrefer::DualStack), "", 0, 4, 0,
       false},
      {"member ipv6 in ipv4 group", Opt("", 0, DNSPrefer::IPv4Only), Opt("", 0, DNSPrefer::IPv6Only), "", 0, 6, 0,
       false},
      {"member without interface", Opt("eth9", 0, DNSPrefer::DualStack), Opt("", 0, DNSPrefer::DualStack), "eth9", 0,
       0, 0, false},
      {"member's own interface", Opt("eth9", 0, DNSPrefer::DualStack), Opt("wg0", 0, DNSPrefer::DualStack), "wg0", 0,
       0, 0, false},
      {"mark: member beats group", Opt("", 7, DNSPrefer::DualStack), Opt("", 9, DNSPrefer::DualStack), "", 9, 0, 0,
       false},
      {"mark 0 keeps the group's", Opt("", 7, DNSPrefer::DualStack), Opt("", 0, DNSPrefer::DualStack), "", 7, 0, 0,
       false},
      {"prefer ipv6", Opt("", 0, DNSPrefer::DualStack), Opt("", 0, DNSPrefer::IPv6Prefer), "", 0, 0, 6, false},
      {"prefer ipv4", Opt("", 0, DNSPrefer::DualStack), Opt("", 0, DNSPrefer::IPv4Prefer), "", 0, 0, 4, false},
      {"false never clears tfo", Opt("", 0, DNSPrefer::DualStack, true), Opt("", 0, DNSPrefer::DualStack, false), "",
       0, 0, 0, true},
  };
  // The default interface is global state. It is emptied so that rows expecting no interface do
  // not depend on what was set before.
  const std::string saved = dialer::DefaultInterface.Load();
  dialer::DefaultInterface.Store("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Base group(c.group), member(c.member);
    // The inner call puts the group's options first and the outer one appends the member's, the
    // same order as a real dial through a group. For the mark row the list holds 7, then 9, and
    // the later one wins.
    const dialer::option o = dialer::applyOptions(member.DialOptions(group.DialOptions({})));
    EXPECT_EQ(o.interfaceName, c.iface);
    EXPECT_EQ(o.routingMark, c.mark);
    EXPECT_EQ(o.network, c.network);
    EXPECT_EQ(o.prefer, c.prefer);
    EXPECT_EQ(o.tfo, c.tfo);
  }
  // The loop uses EXPECT, which does not leave the test on failure, so this restore still runs
  // after a failed row.
  dialer::DefaultInterface.Store(saved);
}

TEST(DialOptions, NothingSetKeepsCallerList) {
  Base b(Opt("", 0, constant::NewDNSPrefer("IPv4")));  // case matters: dual
  std::vector<dialer::Option> in = {dialer::WithInterface("x"), dialer::WithRoutingMark(3)};
  // Nothing is appended: the two options passed in are the two that come back.
  EXPECT_EQ(b.DialOptions(in).size(), 2u);
  Base all(Opt("eth0", 5, DNSPrefer::IPv4Only, true, true));
  // Two from the caller plus interface, mark, single stack, TFO and MPTCP make seven. The IP
  // preference can add one option at most.
  EXPECT_EQ(all.DialOptions(in).size(), 7u);
}

TEST(Base, AddressAndRemoteDestination) {
  // Brackets are added for an IPv6 host and removed again by parseRemoteDestination below, so the
  // pair round-trips.
  EXPECT_EQ(JoinServerAddr("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(JoinServerAddr("example.com", 8443), "example.com:8443");
  EXPECT_EQ(parseRemoteDestination("[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(parseRemoteDestination("example.com:443"), "example.com");
  EXPECT_EQ(parseRemoteDestination(""), "");
  // An address that cannot be split gives the same empty answer as an empty one.
  EXPECT_EQ(parseRemoteDestination("noport"), "");
}

TEST(Base, DefaultsAndJSON) {
  BaseOption o;
  o.Name = "v";
  o.Type = AdapterType::Vless;
  // A bare Base, with no protocol override, shows what an adapter gets by default.
  Base b(o);
  auto m = std::make_shared<constant::Metadata>();
  Result<constant::ConnPtr> c = BlockOn(b.DialContext(Context::Background(), m, {}));
  EXPECT_TRUE(c.error().Is(constant::ErrNotSupport));
  Result<constant::PacketConnPtr> pc = BlockOn(b.ListenPacketContext(Context::Background(), m, {}));
  EXPECT_TRUE(pc.error().Is(constant::ErrNotSupport));
  // Base does not override these two, so the answers come from the ProxyAdapter interface itself.
  EXPECT_EQ(b.SupportWithDialer(), constant::NetWork::Invalid);
  EXPECT_EQ(b.Unwrap(*m, false), nullptr);

  // The first call creates the identifier and the second must reuse it, or the two texts would
  // differ.
  const std::string j1 = *b.MarshalJSON(), j2 = *b.MarshalJSON();
  EXPECT_EQ(j1, j2);  // one id for the adapter's life
  const auto j = nlohmann::json::parse(j1);
  EXPECT_EQ(j.size(), 2u);
  EXPECT_EQ(j["type"], "Vless");
  // Offset 1 is directly after the opening brace.
  EXPECT_EQ(j1.find("\"id\""), 1u);  // sorted: id first
  EXPECT_EQ(utils::UUID::FromString(j["id"].get<std::string>())->Version(), 6);
}

TEST(Base, SerializesSocksAddr) {
  constant::Metadata m;
  m.DstIP = IPAddr::V4(10, 0, 0, 1);
  m.DstPort = 53;
  // Type 1, four address bytes, then port 53 as 0, 53.
  EXPECT_EQ(serializesSocksAddr(m), (std::vector<uint8_t>{1, 10, 0, 0, 1, 0, 53}));
  m.Host = "hello";
  m.DstPort = 443;
  // DstIP is still set from above, yet the name is written. Port 443 is 1 * 256 + 187, hence 1,
  // 0xbb.
  EXPECT_EQ(serializesSocksAddr(m), (std::vector<uint8_t>{3, 5, 'h', 'e', 'l', 'l', 'o', 1, 0xbb}));
  constant::Metadata none;
  none.DstPort = 80;
  // With neither host nor IP the form is an empty name: type 3, length 0, then the port.
  EXPECT_EQ(serializesSocksAddr(none), (std::vector<uint8_t>{3, 0, 0, 80}));
  constant::Metadata mapped;
  mapped.DstIP = *IPAddr::Parse("::ffff:1.2.3.4");
  // A mapped address keeps its 16-byte form here: 1 type byte + 16 + 2 port bytes = 19.
  EXPECT_EQ(serializesSocksAddr(mapped).size(), 19u);
  EXPECT_EQ(serializesSocksAddr(mapped)[0], 4);
}

TEST(Base, ResolveUDPAddrWithPreferOnLiterals) {
  Result<net::Addr> a =
      BlockOn(resolveUDPAddrWithPrefer(Context::Background(), "udp", "127.0.0.1:53", DNSPrefer::IPv6Prefer));
  ASSERT_TRUE(a.ok()) << a.error().Message();
  // IPv6Prefer is only a preference, so an IPv4 literal still resolves.
  EXPECT_EQ(a->String(), "127.0.0.1:53");  // no IPv6 address: the first one
  Result<net::Addr> b = BlockOn(resolveUDPAddr(Context::Background(), "udp", "127.0.0.1:9"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->String(), "127.0.0.1:9");
  // Fails while splitting, before the resolver is asked.
  EXPECT_FALSE(BlockOn(resolveUDPAddr(Context::Background(), "udp", "noport")).ok());
}

TEST(Base, PacketConnsHaveDistinctLocalAddresses) {
  // The reject adapter supplies packet connections without a proxy server to reach.
  auto r = NewReject();
  auto m = std::make_shared<constant::Metadata>();
  constant::PacketConnPtr a = *BlockOn(r->ListenPacketContext(Context::Background(), m, {}));
  constant::PacketConnPtr b = *BlockOn(r->ListenPacketContext(Context::Background(), m, {}));
  EXPECT_EQ(a->LocalAddr().Network(), "REJECT");
  EXPECT_EQ(b->LocalAddr().Network(), "REJECT");
  // The network is the adapter's name on both, so only the per-connection UUID text tells them
  // apart.
  EXPECT_NE(a->LocalAddr().String(), b->LocalAddr().String());
  // The wrapped connection's own address is still available beneath the custom one.
  EXPECT_EQ(a->LocalAddr().RawAddr().String(), "0.0.0.0:0");
}

}  // namespace
}  // namespace core::adapter::outbound
