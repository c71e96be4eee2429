/*
 * Checks ParseListener from YAML text to the built listener, and for some kinds on to a real
 * Listen and Close. Entry and MustParse turn text into a listener; RecordAs and OptionOf then look
 * inside it, at the server record or at the option record. The table tests cover errors, addresses
 * with their defaults, and equality of configurations. The later tests bind loopback ports chosen
 * by the system and show which faults surface only in Listen.
 */
#include "core/listener/parse.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <optional>

#include "core/common/netip.h"
#include "core/listener/inbound/inbound.h"
#include "core/testing/log_lines.h"

namespace core::listener {
namespace {

using constant::InboundListener;
namespace in = inbound;

// A conversion failure is recorded with EXPECT, since ASSERT cannot be used in a function that
// returns a value. The empty map given back then has no type, so parsing it fails as well.
cfg::Map Entry(const std::string& yaml) {
  Result<cfg::Value> v = cfg::FromYAML(YAML::Load(yaml));
  EXPECT_TRUE(v.ok());
  return v.ok() && v->IsMap() ? v->AsMap() : cfg::Map();
}

// Returns nullptr after recording the failure, with the YAML in the message, so a caller must
// check the pointer before using it.
std::shared_ptr<InboundListener> MustParse(const std::string& yaml) {
  Result<std::shared_ptr<InboundListener>> l = ParseListener(Entry(yaml));
  EXPECT_TRUE(l.ok()) << yaml << ": " << (l.ok() ? "" : l.error().Message());
  return l.ok() ? *l : nullptr;
}

// Copies the record out of the variant, so the result does not depend on the listener's lifetime.
// A listener of another kind gives nullopt.
template <class R>
std::optional<R> RecordAs(const InboundListener& l) {
  in::ServerRecord r = in::RecordOf(l);
  if (const R* p = std::get_if<R>(&r)) return *p;
  return std::nullopt;
}

// The pointer is borrowed: the listener must stay alive while it is used. A configuration of
// another kind gives nullptr, which lets a caller probe for the kind.
template <class O>
const O* OptionOf(const InboundListener& l) {
  const auto* c = dynamic_cast<const in::OptionConfig<O>*>(l.Config().get());
  return c != nullptr ? &c->Option() : nullptr;
}

// Each row expects the whole message. A null value counts as missing, for the type as well as for
// a required key such as password. Address errors are compared with what the address parsers
// themselves report, so the rows do not depend on the wording of those messages.
TEST(ParseListener, Errors) {
  struct Case {
    std::string yaml, err;
  } cases[] = {
      {"{port: 1}", "missing type"},
      {"{type: 1, port: 1}", "missing type"},
      {"{type: ~}", "missing type"},
      {"{type: TUN}", "unsupport proxy type: TUN"},
      {"{type: hysteria}", "unsupport proxy type: hysteria"},
      {"{type: shadowsocks, cipher: aes-128-gcm}", "key 'password' missing"},
      {"{type: shadowsocks, password: ~, cipher: aes-128-gcm}", "key 'password' missing"},
      {"{type: tuic, private-key: k}", "key 'certificate' missing"},
      {"{type: tunnel, target: 'a:1'}", "key 'network' missing"},
      {"{type: tunnel, network: [tcp]}", "key 'target' missing"},
      {"{type: vmess, port: 1}", "key 'users' missing"},
      // Only what cannot be a host name must parse as an IP literal.
      {"{type: mixed, listen: 1.2.3, port: 1}", IPAddr::Parse("1.2.3").error().Message()},
      {"{type: mixed, listen: 'local host', port: 1}", IPAddr::Parse("local host").error().Message()},
      {"{type: http, listen: '1.2.3.4:80'}", IPAddr::Parse("1.2.3.4:80").error().Message()},
      {"{type: tun, stack: foo}", "invalid tun stack"},
      {"{type: tun, inet6_address: ['fdfe::1/126', nope]}", IPPrefix::Parse("nope").error().Message()},
      {"{type: http, port: x}", "cannot parse 'BaseOption.port' as int: parsing \"x\": invalid syntax"},
      // The option decoder never reads a text as a flag, even weakly typed.
      {"{type: socks, udp: 'false'}", "'udp' expected type 'bool', got unconvertible type 'string'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<std::shared_ptr<InboundListener>> l = ParseListener(Entry(c.yaml));
    // Must hold before error() is read in the next check, hence ASSERT.
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().Message(), c.err);
  }
}

TEST(ParseListener, PortKindsAndTheirDefaults) {
  struct Case {
    std::string yaml;
    std::string name, raw;
    bool udp;  // socks and mixed
  } cases[] = {
      {"{type: mixed, port: 7890}", "", "0.0.0.0:7890", true},
      {"{type: mixed, name: m, listen: '::1', port: 7890, udp: false}", "m", "[::1]:7890", false},
      {"{type: socks, NAME: s, LISTEN: 127.0.0.1, Port: '1080', UDP: 0}", "s", "127.0.0.1:1080", false},
      {"{type: socks, name: s, listen: 'fe80::1%lo', port: 1}", "s", "[fe80::1%lo]:1", true},
      {"{type: http, name: h, listen: 10.0.0.1, port: 8080, rule: sub, proxy: DIRECT}", "h", "10.0.0.1:8080", false},
      // A host name is looked up when the listener starts.
      {"{type: mixed, name: l, listen: localhost, port: 7890}", "l", "localhost:7890", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::shared_ptr<InboundListener> l = MustParse(c.yaml);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->Name(), c.name);
    EXPECT_EQ(l->Config()->Name(), c.name);
    EXPECT_EQ(l->RawAddress(), c.raw);
    EXPECT_EQ(l->Address(), "");  // not listening yet
    // OptionOf is null for the other kinds, so a row runs only the check of its own kind, and the
    // http row runs neither.
    if (const auto* m = OptionOf<in::MixedOption>(*l)) {
      EXPECT_EQ(m->UDP, c.udp);
    }
    if (const auto* s = OptionOf<in::SocksOption>(*l)) {
      EXPECT_EQ(s->UDP, c.udp);
    }
  }
  // Index 4 is the http row, the one with rule and proxy set; a row inserted above it would shift
  // the index.
  const std::shared_ptr<InboundListener> http = MustParse(cases[4].yaml);  // owns what h points into
  ASSERT_TRUE(http);
  const in::HTTPOption* h = OptionOf<in::HTTPOption>(*http);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Base.SpecialRules, "sub");
  EXPECT_EQ(h->Base.SpecialProxy, "DIRECT");
}

// The server records the other kinds are built with, presets included.
TEST(ParseListener, ServerRecords) {
  std::shared_ptr<InboundListener> tun = MustParse("{type: tun, name: t}");
  ASSERT_TRUE(tun);
  std::optional<config::Tun> t = RecordAs<config::Tun>(*tun);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Enable);
  EXPECT_EQ(t->Stack, constant::TUNStack::GVisor);
  EXPECT_EQ(t->DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
  EXPECT_EQ(tun->RawAddress(), "0.0.0.0:0");

  // The keys mix "-", "_" and capitals on purpose, and all must reach their fields. The stack name
  // is matched in any case too, unlike the type, for which "TUN" is refused.
  std::shared_ptr<InboundListener> tun2 =
      MustParse("{type: tun, stack: SYSTEM, dns-hijack: ['1.1.1.1:53', 'any:53'], inet4-address: [198.18.0.1/30], "
                "Inet4_Route_Address: ['0.0.0.0/1'], include_uid: ['1000'], mtu: 1400}");
  ASSERT_TRUE(tun2);
  std::optional<config::Tun> t2 = RecordAs<config::Tun>(*tun2);
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->Stack, constant::TUNStack::System);
  EXPECT_EQ(t2->DNSHijack, (std::vector<std::string>{"1.1.1.1:53", "any:53"}));
  // ASSERT, because the next line indexes the first element.
  ASSERT_EQ(t2->Inet4Address.size(), 1u);
  EXPECT_EQ(t2->Inet4Address[0].String(), "198.18.0.1/30");
  ASSERT_EQ(t2->Inet4RouteAddress.size(), 1u);
  // The text '1000' in the list becomes the number 1000.
  EXPECT_EQ(t2->IncludeUID, std::vector<uint32_t>{1000});
  EXPECT_EQ(t2->MTU, 1400u);

  std::shared_ptr<InboundListener> tuic =
      MustParse("{type: tuic, port: 443, certificate: c, private-key: k, max_idle_time: 5, users: {u: p}}");
  ASSERT_TRUE(tuic);
  std::optional<config::TuicServer> ts = RecordAs<config::TuicServer>(*tuic);
  ASSERT_TRUE(ts);
  // Comparing the text form checks the whole printed record at once. The port, certificate, key,
  // idle time of 5 and user come from the entry; the bbr controller, the 1000 timeout, the h3
  // protocol and the 1500 packet size are presets.
  EXPECT_EQ(ts->String(),
            R"({"enable":true,"listen":"0.0.0.0:443","users":{"u":"p"},"certificate":"c","private-key":"k",)"
            R"("congestion-controller":"bbr","max-idle-time":5,"authentication-timeout":1000,"alpn":["h3"],)"
            R"("max-udp-relay-packet-size":1500})");

  std::shared_ptr<InboundListener> ss = MustParse("{type: shadowsocks, port: 8388, password: pw, cipher: aes-128-gcm}");
  ASSERT_TRUE(ss);
  std::optional<config::ShadowsocksServer> s = RecordAs<config::ShadowsocksServer>(*ss);
  ASSERT_TRUE(s);
  // The entry sets no flag, so both true values were filled in for it.
  EXPECT_EQ(*s, (config::ShadowsocksServer{true, "0.0.0.0:8388", "pw", "aes-128-gcm", true}));

  std::shared_ptr<InboundListener> vm =
      MustParse("{type: vmess, listen: '::', port: 1, users: [{username: a, uuid: id, alterId: 1}, {uuid: id2}]}");
  ASSERT_TRUE(vm);
  std::optional<config::VmessServer> v = RecordAs<config::VmessServer>(*vm);
  ASSERT_TRUE(v);
  // The second user gives only a uuid, so its name stays empty and its alterId 0.
  EXPECT_EQ(*v, (config::VmessServer{true, "[::]:1", {{"a", "id", 1}, {"", "id2", 0}}}));
}

// Equality is judged on the records after the presets are filled in, so an entry that spells out
// the defaults equals one that leaves them out. Different kinds are unequal even when their
// addresses agree.
TEST(ParseListener, EqualConfigs) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"{type: mixed, port: 1}", "{type: mixed, port: 1, listen: 0.0.0.0, udp: true}", true},
      {"{type: mixed, port: 1}", "{type: mixed, port: 2}", false},
      {"{type: mixed, port: 1}", "{type: mixed, port: 1, udp: false}", false},
      {"{type: mixed, port: 1}", "{type: socks, port: 1}", false},
      {"{type: http, port: 1}", "{type: redir, port: 1}", false},
      {"{type: tun}", "{type: tun, stack: gVisor, dns-hijack: ['0.0.0.0:53']}", true},
      {"{type: tun}", "{type: tun, stack: system}", false},
      {"{type: tunnel, network: [tcp], target: 'a:1'}", "{type: tunnel, network: [tcp, quic], target: 'a:1'}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    std::shared_ptr<InboundListener> a = MustParse(c.a), b = MustParse(c.b);
    ASSERT_TRUE(a && b);
    // Equal is a member of one side, so both orders are run to show that it is symmetric.
    EXPECT_EQ(a->Config()->Equal(*b->Config()), c.equal);
    EXPECT_EQ(b->Config()->Equal(*a->Config()), c.equal);
  }
}

// The vmess kind listens on its own address and names its traffic itself;
// a user whose id is not a UUID fails its Listen.
TEST(ParseListener, VmessKindListens) {
  // Has to exist before Listen, so that it catches the line logged there.
  test::LogLines logs;
  std::shared_ptr<InboundListener> l = MustParse(
      "{type: vmess, name: vm, listen: 127.0.0.1, port: 0, users: "
      "[{username: a, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 4}]}");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Address(), "");
  // The test sends no traffic, so all three arguments can be null.
  Error err = BlockOn(l->Listen(nullptr, nullptr, nullptr));
  ASSERT_FALSE(err) << err.Message();
  const std::string addr = l->Address();
  // Port 0 lets the system choose, and Address must then report the port really bound, not the 0
  // from the entry.
  EXPECT_TRUE(addr.starts_with("127.0.0.1:") && addr != "127.0.0.1:0") << addr;
  // Comparing the full list also proves that Listen logged nothing else.
  EXPECT_EQ(logs.Take(), std::vector<std::string>{"Vmess[vm] proxy listening at: " + addr});
  EXPECT_FALSE(BlockOn(l->Close()));

  // MustParse succeeds here: a malformed uuid passes parsing and is found only when the listener
  // starts.
  std::shared_ptr<InboundListener> bad =
      MustParse("{type: vmess, name: vm, listen: 127.0.0.1, port: 0, users: [{username: a, uuid: nope}]}");
  ASSERT_TRUE(bad);
  err = BlockOn(bad->Listen(nullptr, nullptr, nullptr));
  EXPECT_TRUE(err);
  // After a failed Listen there is no address, and Close must still return without an error.
  EXPECT_EQ(bad->Address(), "");
  EXPECT_FALSE(BlockOn(bad->Close()));
}

// A tuic entry serves on its own UDP address under its own name; a
// certificate that does not load fails Listen.
TEST(ParseListener, TuicListens) {
  test::LogLines logs;
  // No certificate text: the file paths are tried and fail.
  std::shared_ptr<InboundListener> bad =
      MustParse("{type: tuic, name: t-bad, listen: 127.0.0.1, port: 0, certificate: c, private-key: k}");
  // Parsing accepts the entry, as it does not load the certificate.
  ASSERT_TRUE(bad);
  Error err = BlockOn(bad->Listen(nullptr, nullptr, nullptr));
  ASSERT_TRUE(err);
  // Only the beginning is compared; what follows the colon is left open.
  EXPECT_TRUE(err.Message().starts_with("parse certificate failed, maybe format error:")) << err.Message();
  EXPECT_EQ(bad->Address(), "");
  EXPECT_FALSE(BlockOn(bad->Close()));

  // Empty certificate and key: a fresh self-signed pair.
  std::shared_ptr<InboundListener> l = MustParse(
      "{type: tuic, name: t-in, listen: 127.0.0.1, port: 0, certificate: '', private-key: '', "
      "users: {b831381d-6324-4d53-ad4f-8cda48b30811: pw}}");
  ASSERT_TRUE(l);
  err = BlockOn(l->Listen(nullptr, nullptr, nullptr));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(l->Address().starts_with("127.0.0.1:")) << l->Address();
  EXPECT_NE(l->Address(), "127.0.0.1:0");
  // The failed listener above shares this log and its lines were not taken, so the expected line
  // is searched for instead of comparing the whole list.
  std::vector<std::string> lines = logs.Take();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Tuic[t-in] proxy listening at: " + l->Address()), lines.end())
      << ::testing::PrintToString(lines);
  // Copied before Close, because the same address is bound again afterwards.
  const std::string at = l->Address();
  EXPECT_FALSE(BlockOn(l->Close()));
  // The port is free again.
  Result<net::PacketConnPtr> again = adapter::inbound::ListenUDP(at);
  // Binding succeeds only if Close has really released the UDP socket.
  ASSERT_TRUE(again.ok()) << again.error().Message();
  (void)(*again)->Close();
}

// A shadowsocks entry serves on its own address under its own name.
TEST(ParseListener, ShadowsocksListens) {
  std::shared_ptr<InboundListener> l =
      MustParse("{type: shadowsocks, name: ss-in, listen: 127.0.0.1, port: 0, password: pw, cipher: aes-128-gcm}");
  ASSERT_TRUE(l);
  Error err = BlockOn(l->Listen(nullptr, nullptr, nullptr));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(l->Address().starts_with("127.0.0.1:")) << l->Address();
  // The entry asked for port 0, so seeing it here would mean that the bound port was not reported.
  EXPECT_NE(l->Address(), "127.0.0.1:0");
  EXPECT_FALSE(BlockOn(l->Close()));
  // A method neither server knows fails Listen.
  std::shared_ptr<InboundListener> bad =
      MustParse("{type: shadowsocks, listen: 127.0.0.1, port: 0, password: pw, cipher: foo}");
  // An unknown cipher name passes parsing, like the bad uuid and certificate above.
  ASSERT_TRUE(bad);
  Error bad_err = BlockOn(bad->Listen(nullptr, nullptr, nullptr));
  EXPECT_EQ(bad_err.Message(), "cipher not supported");
}

}  // namespace
}  // namespace core::listener
