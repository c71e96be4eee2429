/*
 * Checks ParseProxy from YAML text to the finished adapter. A test writes an entry as flow-style
 * YAML, Entry turns it into the map that ParseProxy takes, and the result is checked either for
 * its exact error text or through the Proxy interface and a downcast to the concrete outbound.
 * Refusals sit in tables of cases, where SCOPED_TRACE names the row that failed. The default
 * client fingerprint is process-wide state, so the tests that change it put the old value back
 * before their first assertion.
 */
#include "core/adapter/parser.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/outbound/shadowsocks.h"
#include "core/adapter/outbound/shadowsocksr.h"
#include "core/adapter/outbound/singmux.h"
#include "core/adapter/outbound/http.h"
#include "core/adapter/outbound/snell.h"
#include "core/adapter/outbound/socks5.h"
#include "core/adapter/outbound/trojan.h"
#include "core/adapter/outbound/vless.h"
#include "core/adapter/outbound/vmess.h"
#include "core/component/dialer/dialer.h"
#include "core/component/tls/fingerprint.h"

namespace core::adapter {
namespace {

// Converts one YAML text into the map that ParseProxy reads. It returns a value, so it has to use
// EXPECT_TRUE: the ASSERT macros of gtest work only in functions returning void. Pass text that
// converts to a map, because the result is dereferenced right after the check.
cfg::Map Entry(const std::string& yaml) {
  Result<cfg::Value> v = cfg::FromYAML(YAML::Load(yaml));
  EXPECT_TRUE(v.ok());
  return v->AsMap();
}

// The length matters here: this is 43 characters, and the Errors test cuts it to 42 and extends it
// to 44, both of which must be refused as a public key.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// A vless entry as the desktop application writes it, with changes.
std::string VlessEntry(std::string extra = "", std::string port = "443", std::string flow = "xtls-rprx-vision",
                       std::string key = kKey, std::string sid = "0a1b") {
  // The arguments are pasted in unquoted, so the caller picks the YAML type: 443 is a number,
  // '8443' in quotes is a string and x is text that fails as an int. An empty flow leaves "flow:
  // ," behind, which YAML reads as null. The extra text goes last and needs no comma of its own.
  return "{name: n, type: vless, server: example.com, port: " + port +
         ", uuid: 8c5f04de-0b8e-4a5e-9d1f-3a1d2a7c6b10, tls: true, udp: true, flow: " + flow +
         ", servername: www.example.com, reality-opts: {public-key: " + key + ", short-id: " + sid + "}" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// The whole message is compared, so rewording an error breaks this test. The first rows show that
// a type that is not a string counts as missing and that type names are case-sensitive. The port
// rows stand on both sides of the range: -1 and 0 below it, 65536 just above it.
TEST(ParseProxy, Errors) {
  // The short ID rows have 17 and 18 hex digits, so that both an odd and an even overlong length
  // are refused. Rows that change a late argument of VlessEntry must spell out the defaults before
  // it.
  struct Case {
    std::string yaml, err;
  } cases[] = {
      {"{name: n}", "missing type"},
      {"{name: n, type: 1}", "missing type"},
      {"{name: n, type: VLESS}", "unsupport proxy type: VLESS"},
      {"{name: n, type: vless, server: s, port: 1}", "key 'uuid' missing"},
      {"{type: direct}", "key 'name' missing"},
      {VlessEntry("", "x"), "cannot parse 'port' as int: parsing \"x\": invalid syntax"},
      {VlessEntry("", "443", "xtls-rprx-vision", kKey, "0a1b2c3d4e5f60718"), "invalid REALITY short ID"},
      {VlessEntry("", "443", "xtls-rprx-vision", kKey, "0a1b2c3d4e5f607182"), "invalid REALITY short ID"},
      {VlessEntry("", "443", "xtls-rprx-vision", std::string(kKey).substr(0, 42)), "invalid REALITY public key"},
      {VlessEntry("", "443", "xtls-rprx-vision", std::string(kKey) + "A"), "invalid REALITY public key"},
      {VlessEntry("", "443", "xtls-rprx-direct"),
       "Legacy XTLS protocol xtls-rprx-direct is deprecated and no longer supported"},
      {VlessEntry("smux: {enabled: true, protocol: smux2}"), "unknown protocol: smux2"},
      {VlessEntry("smux: {enabled: true, max-streams: many}"),
       "cannot parse 'max-streams' as int: parsing \"many\": invalid syntax"},
      // Fields that would fail every dial name the proxy and the field.
      {VlessEntry("", "0"), "vless proxy n: port 0 is out of range (1-65535)"},
      {VlessEntry("", "-1"), "vless proxy n: port -1 is out of range (1-65535)"},
      {VlessEntry("", "65536"), "vless proxy n: port 65536 is out of range (1-65535)"},
      {"{name: n, type: vless, server: '', port: 443, uuid: 8c5f04de-0b8e-4a5e-9d1f-3a1d2a7c6b10}",
       "vless proxy n: server is empty"},
      {VlessEntry("network: quantum"),
       "vless proxy n: network \"quantum\" is not supported (tcp, ws, h2, http or grpc)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<std::shared_ptr<Proxy>> p = ParseProxy(Entry(c.yaml));
    // This check is fatal because a row that parses has no error for the next line to read.
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), c.err);
  }
}

TEST(ParseProxy, Vless) {
  // The value true is not a map, so this smux setting must leave the adapter unwrapped; the cast
  // to Vless below depends on that.
  Result<std::shared_ptr<Proxy>> p = ParseProxy(Entry(VlessEntry("smux: true", "'8443'")));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ((*p)->Name(), "n");
  EXPECT_EQ((*p)->Type(), constant::AdapterType::Vless);
  EXPECT_EQ((*p)->Addr(), "example.com:8443");  // a port given as text parses like a number
  EXPECT_TRUE((*p)->SupportUDP());
  EXPECT_TRUE((*p)->SupportXUDP());
  auto v = std::dynamic_pointer_cast<outbound::Vless>((*p)->Adapter());
  // A null pointer here would mean that Adapter() returned another type, such as the SingMux
  // wrapper, and the option checks below would dereference it.
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Option().Flow, "xtls-rprx-vision");
  EXPECT_EQ(v->Option().ServerName, "www.example.com");
  EXPECT_TRUE(v->Option().TLS);

  for (const char* network : {"tcp", "ws", "h2", "http", "grpc"}) {
    SCOPED_TRACE(network);
    // The flow is emptied so that the transport name is what varies here. The opposite case, a
    // network that is not on the list, is the "quantum" row of the Errors test.
    Result<std::shared_ptr<Proxy>> n = ParseProxy(Entry(VlessEntry(std::string("network: ") + network, "443", "")));
    EXPECT_TRUE(n.ok()) << n.error().Message();
  }

  // smux off or not a map: the adapter is used as it is.
  for (const char* off : {"smux: {enabled: false}", "smux: true", "smux: {protocol: yamux}"}) {
    // The last value names a protocol but has no enabled key: settings alone do not switch
    // multiplexing on.
    SCOPED_TRACE(off);
    Result<std::shared_ptr<Proxy>> n = ParseProxy(Entry(VlessEntry(off)));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_TRUE(std::dynamic_pointer_cast<outbound::Vless>((*n)->Adapter()));
  }
}

// An enabled smux map wraps the adapter; the wrapper shows the adapter's
// name, address and type, and the map's settings reach the client.
TEST(ParseProxy, SmuxWraps) {
  // The first row names no protocol and expects kH2Mux, which pins the default. The last one
  // writes its booleans as 1, its count as quoted text and a key with an underscore, so it also
  // covers loose typing and key spelling.
  struct Case {
    std::string smux;
    transport::mux::Protocol protocol;
    bool udp_through_wrapped;
  } cases[] = {
      {"smux: {enabled: true}", transport::mux::Protocol::kH2Mux, false},
      {"smux: {enabled: true, protocol: smux, only-tcp: true}", transport::mux::Protocol::kSmux, true},
      {"smux: {enabled: 1, protocol: yamux, max_connections: '4', padding: 1}", transport::mux::Protocol::kYamux,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.smux);
    Result<std::shared_ptr<Proxy>> p = ParseProxy(Entry(VlessEntry(c.smux)));
    ASSERT_TRUE(p.ok()) << p.error().Message();
    // The outer adapter must be the multiplexer and the Vless one must sit inside it, while the
    // Proxy around both still answers as a Vless proxy.
    auto mux = std::dynamic_pointer_cast<outbound::SingMux>((*p)->Adapter());
    ASSERT_TRUE(mux);
    EXPECT_TRUE(std::dynamic_pointer_cast<outbound::Vless>(mux->Wrapped()));
    EXPECT_EQ((*p)->Name(), "n");
    EXPECT_EQ((*p)->Addr(), "example.com:443");
    EXPECT_EQ((*p)->Type(), constant::AdapterType::Vless);
    EXPECT_EQ(mux->Client()->protocol(), c.protocol);
    // With only-tcp set, UDP bypasses the multiplexer, so the wrapper must give the wrapped
    // adapter's answer. Otherwise it must report UDP support itself.
    EXPECT_EQ(mux->SupportUDP(), c.udp_through_wrapped ? mux->Wrapped()->SupportUDP() : true);
  }
}

TEST(ParseProxy, Vmess) {
  // The map is left open on purpose: the text added to it starts with a comma and brings the
  // closing brace, which lets a row omit a required key.
  const std::string base = "{name: m, type: vmess, server: example.com, port: 443, "
                           "uuid: b831381d-6324-4d53-ad4f-8cda48b30811";
  // The first two rows show that cipher and alterId are both required, with no default for either.
  // The last one shows that a cipher name in capitals is accepted.
  struct Case {
    std::string extra, err;  // err empty: parses
  } cases[] = {
      {", alterId: 0}", "key 'cipher' missing"},
      {", cipher: auto}", "key 'alterId' missing"},
      {", alterId: 0, cipher: rc4}", "vmess: unknown security type"},
      {", alterId: 0, cipher: AES-128-GCM}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    Result<std::shared_ptr<Proxy>> p = ParseProxy(Entry(base + c.extra));
    if (c.err.empty()) {
      ASSERT_TRUE(p.ok()) << p.error().Message();
      EXPECT_EQ((*p)->Type(), constant::AdapterType::Vmess);
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().Message(), c.err);
    }
  }
  // http-opts with only headers keeps the presets GET and "/".
  Result<std::shared_ptr<Proxy>> p =
      ParseProxy(Entry(base + ", alterId: 0, cipher: auto, network: http, http-opts: {headers: {Host: [a.example]}}}"));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto v = std::dynamic_pointer_cast<outbound::Vmess>((*p)->Adapter());
  ASSERT_TRUE(v);
  // Neither method nor path is in the YAML, so both values can come only from the presets. A
  // nested map is therefore laid over its option record and does not replace it.
  EXPECT_EQ(v->Option().HTTPOpts.Method, "GET");
  EXPECT_EQ(v->Option().HTTPOpts.Path, std::vector<std::string>{"/"});
  EXPECT_EQ(v->Option().HTTPOpts.Headers.at("Host"), std::vector<std::string>{"a.example"});
}

TEST(ParseProxy, GlobalClientFingerprintIsAPreset) {
  // Both entries are parsed while "chrome" is the default, and the old value is restored before
  // the assertions. A failed ASSERT returns from the test at once, so restoring later could leave
  // "chrome" set for the tests that follow.
  const std::string saved = tls::DefaultClientFingerprint();
  tls::SetDefaultClientFingerprint("chrome");
  auto own = ParseProxy(Entry(VlessEntry("client-fingerprint: firefox")));
  auto preset = ParseProxy(Entry(VlessEntry()));
  tls::SetDefaultClientFingerprint(saved);
  ASSERT_TRUE(own.ok() && preset.ok());
  // The entry's own key wins over the preset: firefox stays firefox, and the entry without the key
  // ends up with chrome.
  EXPECT_EQ(std::dynamic_pointer_cast<outbound::Vless>((*own)->Adapter())->Option().ClientFingerprint, "firefox");
  EXPECT_EQ(std::dynamic_pointer_cast<outbound::Vless>((*preset)->Adapter())->Option().ClientFingerprint, "chrome");
}

TEST(ParseProxy, Shadowsocks) {
  const std::string saved = tls::DefaultClientFingerprint();
  tls::SetDefaultClientFingerprint("chrome");
  // The entry has no client-fingerprint, so the "chrome" expected below must come from the global
  // default. The key udp_over_tcp is spelled with underscores and must still reach SupportUOT().
  auto p = ParseProxy(Entry("{name: s, type: ss, server: 1.2.3.4, port: 8388, cipher: aes-128-gcm, password: pw,"
                            " udp: true, udp_over_tcp: true}"));
  tls::SetDefaultClientFingerprint(saved);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ((*p)->Type(), constant::AdapterType::Shadowsocks);
  auto s = std::dynamic_pointer_cast<outbound::ShadowSocks>((*p)->Adapter());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Option().ClientFingerprint, "chrome");
  EXPECT_TRUE(s->SupportUOT());
  // The empty password and the cipher "none" are not what gets reported here; the port is.
  EXPECT_EQ(ParseProxy(Entry("{name: s, type: ss, server: 1.2.3.4, port: 0, cipher: none, password: ''}"))
                .error()
                .Message(),
            "ss proxy s: port 0 is out of range (1-65535)");
}

// An "ssr" entry's construction: each piece is picked in turn, and the
// first that fails names itself.
TEST(ParseProxy, ShadowsocksR) {
  // Builds one ssr entry. The server is quoted so that an IPv6 address such as ::1 reaches the
  // parser as text.
  const auto entry = [](const std::string& cipher, const std::string& obfs, const std::string& protocol,
                        const std::string& server = "10.0.0.1") {
    return "{name: r, type: ssr, server: '" + server + "', port: 8388, password: pw, cipher: " + cipher +
           ", obfs: " + obfs + ", protocol: " + protocol + ", udp: true}";
  };
  // The two cipher messages belong to two separate steps: "DUMMY" fails the first with its own
  // name, while "NONE" and "rc4" fail later, with the address in the message. The row with obfs
  // "tls1.2" and protocol "nothing" is wrong twice and must report the obfs, which fixes the order
  // of the two. The "::1" row expects the address in brackets, [::1]:8388.
  struct Case {
    std::string yaml, err;  // "" builds
  } cases[] = {
      {entry("none", "plain", "origin"), ""},
      {entry("dummy", "http_simple", "auth_sha1_v4"), ""},
      {entry("AES-128-CFB", "tls1.2_ticket_auth", "auth_chain_b"), ""},
      {entry("rc4-md5", "random_head", "auth_aes128_md5"), ""},
      {entry("aes-128-gcm", "plain", "origin"), "aes-128-gcm is not none or a supported stream cipher in ssr"},
      {entry("DUMMY", "plain", "origin"), "DUMMY is not none or a supported stream cipher in ssr"},
      {entry("NONE", "plain", "origin"), "ssr 10.0.0.1:8388 initialize error: cipher not supported"},
      {entry("rc4", "plain", "origin"), "ssr 10.0.0.1:8388 initialize error: cipher not supported"},
      {entry("none", "tls1.2", "nothing"), "ssr 10.0.0.1:8388 initialize obfs error: Obfs tls1.2 not supported"},
      {entry("none", "plain", "auth_chain_c", "::1"),
       "ssr [::1]:8388 initialize protocol error: protocol auth_chain_c not supported"},
      {"{name: r, type: ssr, server: s, port: 1, password: p, cipher: none, obfs: plain}", "key 'protocol' missing"},
      {"{name: r, type: ssr, server: s, port: 0, password: p, cipher: none, obfs: plain, protocol: origin}",
       "ssr proxy r: port 0 is out of range (1-65535)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<std::shared_ptr<Proxy>> p = ParseProxy(Entry(c.yaml));
    if (!c.err.empty()) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ((*p)->Type(), constant::AdapterType::ShadowsocksR);
    EXPECT_EQ((*p)->Addr(), "10.0.0.1:8388");
    EXPECT_TRUE((*p)->SupportUDP());
    auto r = std::dynamic_pointer_cast<outbound::ShadowSocksR>((*p)->Adapter());
    ASSERT_TRUE(r);
    // TCP and UDP can both run over a supplied dialer, yet neither UDP-over-TCP nor XUDP may be
    // announced, although the entry sets udp: true.
    EXPECT_EQ(r->SupportWithDialer(), constant::NetWork::All);
    EXPECT_FALSE(r->SupportUOT());
    EXPECT_FALSE(r->SupportXUDP());
  }
}

TEST(ParseProxy, Direct) {
  auto p = ParseProxy(Entry("{name: d, type: direct}"));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ((*p)->Name(), "d");
  EXPECT_EQ((*p)->Type(), constant::AdapterType::Direct);
  EXPECT_TRUE((*p)->SupportUDP());
  // The keys mix an underscore, capitals and hyphens, and the mark is quoted text. All three must
  // still be found and converted.
  auto q = ParseProxy(Entry("{name: d, type: direct, interface_name: eth7, Routing-Mark: '7', ip-version: ipv4}"));
  ASSERT_TRUE(q.ok()) << q.error().Message();
  auto d = std::dynamic_pointer_cast<outbound::Direct>((*q)->Adapter());
  // The adapter hands out dialer options, not values, so they are applied to a plain record first
  // to make their effect readable. Here ip-version: ipv4 shows up as network 4.
  const dialer::option o = dialer::applyOptions(d->DialOptions({}));
  EXPECT_EQ(o.interfaceName, "eth7");
  EXPECT_EQ(o.routingMark, 7);
  EXPECT_EQ(o.network, 4);
}

TEST(ParseProxy, Socks5AndHttp) {
  auto s = ParseProxy(Entry("{name: s, type: socks5, server: '::1', port: 1080, username: u, password: p, udp: true, "
                            "tls: true, skip-cert-verify: true}"));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ((*s)->Type(), constant::AdapterType::Socks5);
  // An IPv6 server is joined to its port in brackets: ::1 and 1080 give [::1]:1080.
  EXPECT_EQ((*s)->Addr(), "[::1]:1080");
  EXPECT_TRUE((*s)->SupportUDP());
  auto so = std::dynamic_pointer_cast<outbound::Socks5>((*s)->Adapter());
  ASSERT_TRUE(so);
  EXPECT_EQ(so->Option().UserName, "u");
  EXPECT_TRUE(so->Option().TLS && so->Option().SkipCertVerify);

  auto h = ParseProxy(Entry("{name: h, type: http, server: proxy.example, port: 3128, tls: true, sni: front.example, "
                            "headers: {X-Tag: a, host: b}}"));
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ((*h)->Type(), constant::AdapterType::Http);
  // The entry does not ask for UDP, and the http adapter must report none.
  EXPECT_FALSE((*h)->SupportUDP());
  auto ho = std::dynamic_pointer_cast<outbound::Http>((*h)->Adapter());
  ASSERT_TRUE(ho);
  // Header names must keep the case they were written in, so "host" stays in lower case.
  EXPECT_EQ(ho->Option().Headers, (std::map<std::string, std::string>{{"X-Tag", "a"}, {"host", "b"}}));
  // The sni key must end up as the server name of the TLS configuration instead of the host being
  // dialed, proxy.example.
  EXPECT_EQ(ho->TLSConfig()->ServerName, "front.example");

  // In the header row the C++ escapes leave \r\n inside a double-quoted YAML string, and YAML
  // turns that into a real CR and LF. The value would otherwise add a second header line, X-B, to
  // the request, so building the adapter must fail.
  struct Case {
    std::string yaml, err;
  } cases[] = {
      {"{name: s, type: socks5, server: a, port: 0}", "socks5 proxy s: port 0 is out of range (1-65535)"},
      {"{name: s, type: socks5, server: a, port: 1, tls: true, fingerprint: ab}",
       "fingerprint string length error,need sha256 fingerprint"},
      {"{name: h, type: http, server: '', port: 1}", "http proxy h: server is empty"},
      {"{name: h, type: http, server: a, port: 1, headers: {X-A: \"1\\r\\nX-B: 2\"}}",
       "http a:1 initialize error: the value of header X-A holds CR, LF or NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto p = ParseProxy(Entry(c.yaml));
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), c.err);
  }
}

TEST(ParseProxy, Trojan) {
  const std::string saved = tls::DefaultClientFingerprint();
  tls::SetDefaultClientFingerprint("chrome");
  // This entry covers nested options over ws and has no fingerprint of its own; the next one
  // covers grpc and sets one. Both are parsed before the global default is restored.
  auto t = ParseProxy(Entry("{name: t, type: trojan, server: example.com, port: 443, password: pw, udp: true, "
                            "sni: front.example, network: ws, ws-opts: {path: /tj, headers: {host: cdn.example}}}"));
  auto g = ParseProxy(Entry("{name: g, type: trojan, server: example.com, port: 443, password: pw, network: grpc, "
                            "grpc-opts: {grpc-service-name: svc}, client-fingerprint: firefox}"));
  tls::SetDefaultClientFingerprint(saved);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  ASSERT_TRUE(g.ok()) << g.error().Message();
  EXPECT_EQ((*t)->Type(), constant::AdapterType::Trojan);
  EXPECT_TRUE((*t)->SupportUDP());
  auto to = std::dynamic_pointer_cast<outbound::Trojan>((*t)->Adapter());
  ASSERT_TRUE(to);
  EXPECT_EQ(to->Option().WSOpts.Path, "/tj");
  EXPECT_EQ(to->Option().ClientFingerprint, "chrome");  // the global one, preset
  EXPECT_EQ(to->Instance().option().ServerName, "front.example");
  auto go = std::dynamic_pointer_cast<outbound::Trojan>((*g)->Adapter());
  // The cast is checked first, so GrpcTransport() is never called on a null pointer. An entry with
  // network grpc must own a transport once it is built.
  ASSERT_TRUE(go && go->GrpcTransport());
  EXPECT_EQ(go->Option().GrpcOpts.GrpcServiceName, "svc");
  EXPECT_EQ(go->Option().ClientFingerprint, "firefox");

  // The last two rows show that a bad certificate fingerprint and a bad REALITY key are refused
  // while parsing, not at the first dial.
  struct Case {
    std::string yaml, err;
  } cases[] = {
      {"{name: t, type: trojan, server: a, port: 1}", "key 'password' missing"},
      {"{name: t, type: trojan, server: a, port: 70000, password: p}",
       "trojan proxy t: port 70000 is out of range (1-65535)"},
      {"{name: t, type: trojan, server: a, port: 1, password: p, network: grpc, fingerprint: ab}",
       "fingerprint string length error,need sha256 fingerprint"},
      {"{name: t, type: trojan, server: a, port: 1, password: p, reality-opts: {public-key: x}}",
       "invalid REALITY public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto p = ParseProxy(Entry(c.yaml));
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), c.err);
  }
}

TEST(ParseProxy, Snell) {
  // Version 3 is given together with udp: true, a pair that must be accepted; the table below has
  // the same flag with version 2, which must be refused.
  auto p = ParseProxy(Entry("{name: s, type: snell, server: example.com, port: 8443, psk: key, version: 3, udp: true, "
                            "obfs-opts: {mode: tls, host: cdn.example}}"));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ((*p)->Type(), constant::AdapterType::Snell);
  EXPECT_EQ((*p)->Addr(), "example.com:8443");
  EXPECT_TRUE((*p)->SupportUDP());
  auto s = std::dynamic_pointer_cast<outbound::Snell>((*p)->Adapter());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Version(), 3);
  // The nested obfs-opts map must reach the adapter's own obfs record.
  EXPECT_EQ(s->ObfsOption().Host, "cdn.example");
  struct Case {
    std::string yaml, err;
  } cases[] = {
      {"{name: s, type: snell, server: a, port: 1}", "key 'psk' missing"},
      {"{name: s, type: snell, server: a, port: 0, psk: k}", "snell proxy s: port 0 is out of range (1-65535)"},
      {"{name: s, type: snell, server: a, port: 1, psk: k, version: 2, udp: true}", "snell version 2 not support UDP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<std::shared_ptr<Proxy>> bad = ParseProxy(Entry(c.yaml));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(), c.err);
  }
}

TEST(ParseProxy, Hysteria) {
  // A port range can stand in for the single port: the second row has only ports and builds. With
  // neither key the port stays 0, and the range check reports it. The last row shows that down is
  // required even when up is given.
  const std::pair<std::string, std::string> cases[] = {
      {"{type: hysteria, name: h, server: 1.2.3.4, port: 443, up: 10, down: 10}", ""},
      {"{type: hysteria, name: h, server: 1.2.3.4, ports: '1000-2000', up: 10, down: 10}", ""},
      {"{type: hysteria, name: h, server: 1.2.3.4, up: 10, down: 10}",
       "hysteria proxy h: port 0 is out of range (1-65535)"},
      {"{type: hysteria, name: h, server: 1.2.3.4, port: 443, up: 10}", "key 'down' missing"},
  };
  for (const auto& [yaml, err] : cases) {
    SCOPED_TRACE(yaml);
    Result<std::shared_ptr<Proxy>> p = ParseProxy(Entry(yaml));
    // An empty expected error means that the entry must build, so only the failing rows end here.
    if (!err.empty()) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().Message(), err);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ((*p)->Type(), constant::AdapterType::Hysteria);
    EXPECT_EQ((*p)->Name(), "h");
  }
}

}  // namespace
}  // namespace core::adapter
