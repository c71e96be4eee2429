/*
 * Builds adapters from one-line YAML entries, decoded as a proxy entry and passed to
 * NewShadowSocks, and checks them in two ways. The first tests compare error texts and the
 * settings the adapter ends up with. The stream tests run StreamConnContext over a scripted
 * connection that records each write, so they need no server. They use the cipher "none", which
 * leaves the request header readable in the recorded bytes.
 */
#include "core/adapter/outbound/shadowsocks.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "core/common/structure/structure.h"
#include "core/testing/script_conn.h"

namespace core::adapter::outbound {
namespace {

// Errors from parsing, decoding and NewShadowSocks come back through the same result, so a test
// sees one error whichever step refused the entry.
Result<std::shared_ptr<ShadowSocks>> FromYAML(const std::string& yaml) {
  Result<cfg::Value> v = cfg::FromYAML(YAML::Load(yaml));
  if (!v.ok()) return v.error();
  // The key replacer is set here, whereas the decoder for plugin options has none; the two
  // therefore treat key spellings differently.
  static const structure::DecoderOption option{"proxy", true, &structure::DefaultKeyReplacer};
  ShadowSocksOption o;
  if (Error e = structure::NewDecoder(option).Decode(v->AsMap(), &o)) return e;
  return NewShadowSocks(std::move(o));
}

std::string Entry(const std::string& extra, const std::string& cipher = "aes-128-gcm",
                  const std::string& server = "1.2.3.4") {
  return "{name: s, server: '" + server + "', port: 8388, password: pw, cipher: " + cipher +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// Whole messages are compared, so a change of wording fails here. The cases also fix the order of
// checks: restls without version-hint reports the missing key, not that the plugin is unavailable,
// and version 3 is refused although udp-over-tcp is off.
TEST(ShadowSocksNew, ErrorTexts) {
  const std::string addr = "ss 1.2.3.4:8388 ";
  struct Case {
    std::string yaml, err;
  } cases[] = {
      {Entry("", "foo"), addr + "initialize error: unknown method: foo"},
      {Entry("", "AES-128-GCM"), addr + "initialize error: unknown method: AES-128-GCM"},
      {Entry("", "rabbit128-poly1305"), addr + "initialize error: unknown method: rabbit128-poly1305"},
      {Entry("", "foo", "::1"), "ss [::1]:8388 initialize error: unknown method: foo"},
      {Entry("plugin: obfs"), addr + "obfs mode error: "},
      {Entry("plugin: obfs, plugin-opts: {mode: quic}"), addr + "obfs mode error: quic"},
      {Entry("plugin: obfs, plugin-opts: {mode: [tls]}"),
       addr + "initialize obfs error: 'mode' expected type 'string', got unconvertible type 'slice'"},
      {Entry("plugin: v2ray-plugin"), addr + "initialize v2ray-plugin error: key 'mode' missing"},
      {Entry("plugin: v2ray-plugin, plugin-opts: {mode: grpc}"), addr + "obfs mode error: grpc"},
      {Entry("plugin: shadow-tls, plugin-opts: {host: h}"),
       addr + "initialize shadow-tls-plugin error: key 'password' missing"},
      {Entry("plugin: shadow-tls, plugin-opts: {host: h, password: p, version: x}"),
       addr + "initialize shadow-tls-plugin error: cannot parse 'version' as int: parsing \"x\": invalid syntax"},
      {Entry("plugin: restls, plugin-opts: {host: h, password: p}"),
       addr + "initialize restls-plugin error: key 'version-hint' missing"},
      {Entry("plugin: restls, plugin-opts: {host: h, password: p, version-hint: tls13}"),
       addr + "initialize restls-plugin error: the restls plugin is not available in this build"},
      {Entry("udp-over-tcp-version: 3"), addr + "unknown udp over tcp protocol version: 3"},
      {Entry("udp-over-tcp: true, udp-over-tcp-version: -1"), addr + "unknown udp over tcp protocol version: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<std::shared_ptr<ShadowSocks>> s = FromYAML(c.yaml);
    // The error may be read only on failure. An entry that builds by mistake ends the whole test
    // here, so the cases after it do not run.
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.err);
  }
}

// The 2022 methods build from a base64 key of the method's size.
TEST(ShadowSocksNew, Methods2022) {
  const std::string key16 = "AAECAwQFBgcICQoLDA0ODw==";
  for (const char* cipher : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}) {
    // The key is 16 bytes once decoded, which suits only the method with 128 in its name. The
    // other two need 32 and must refuse it.
    const bool fits = std::string_view(cipher).find("128") != std::string_view::npos;
    // The entry is written out because Entry always uses the password "pw", which is no key for
    // these methods.
    Result<std::shared_ptr<ShadowSocks>> s =
        FromYAML("{name: s, server: '1.2.3.4', port: 8388, password: '" + key16 + "', cipher: " + cipher + "}");
    if (fits) {
      EXPECT_TRUE(s.ok()) << s.error().Message();
    } else {
      ASSERT_FALSE(s.ok()) << cipher;
      EXPECT_EQ(s.error().Message(), "ss 1.2.3.4:8388 initialize error: key size error: need 32 bytes");
    }
  }
}

TEST(ShadowSocksNew, Settings) {
  {
    // An unknown plugin name leaves the mode empty, and its options are never decoded, so the
    // nonsense mode does no harm.
    auto s = FromYAML(Entry("plugin: something-else, plugin-opts: {mode: nonsense}, udp: true"));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ((*s)->ObfsMode(), "");
    EXPECT_EQ((*s)->Type(), AdapterType::Shadowsocks);
    EXPECT_EQ((*s)->Addr(), "1.2.3.4:8388");
    EXPECT_TRUE((*s)->SupportUDP());
    EXPECT_FALSE((*s)->SupportUOT());
    EXPECT_EQ((*s)->Option().UDPOverTCPVersion, 1) << "a missing version means 1";
    EXPECT_EQ((*s)->SupportWithDialer(), constant::NetWork::All);
  }
  {
    // ShadowTLS: version 2 unless given; the proxy's client fingerprint goes along.
    auto s = FromYAML(Entry("plugin: shadow-tls, plugin-opts: {host: h.example, password: p, skip-cert-verify: true}, "
                            "client-fingerprint: chrome"));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ((*s)->ObfsMode(), "shadow-tls");
    const transport::shadowtls::ShadowTLSOption& st = (*s)->ShadowTLSOption();
    EXPECT_EQ(st.Version, 2);
    EXPECT_EQ(st.Host, "h.example");
    EXPECT_EQ(st.Password, "p");
    EXPECT_TRUE(st.SkipCertVerify);
    EXPECT_EQ(st.ClientFingerprint, "chrome");
    // The version is quoted to show that a number given as text is accepted, and that it replaces
    // the preset 2.
    s = FromYAML(Entry("plugin: shadow-tls, plugin-opts: {host: h, password: p, version: '3', fingerprint: ab}"));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ((*s)->ShadowTLSOption().Version, 3);
    EXPECT_EQ((*s)->ShadowTLSOption().Fingerprint, "ab");
  }
  {
    // Plugin keys match in any case; the default host fills a missing one.
    auto s = FromYAML(Entry("plugin: obfs, plugin-opts: {MODE: http}, udp-over-tcp: true, udp-over-tcp-version: 2"));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ((*s)->ObfsMode(), "http");
    // The entry gives no host, so the value set before decoding must still be there.
    EXPECT_EQ((*s)->ObfsOption().Host, kDefaultObfsHost);
    EXPECT_TRUE((*s)->SupportUOT());
    EXPECT_EQ((*s)->Option().UDPOverTCPVersion, 2);
  }
  {
    // mux is on unless turned off; numbers are read as booleans; "_" is not "-";
    // the pin and skip-cert-verify count only with tls.
    auto s = FromYAML(Entry(
        "plugin: v2ray-plugin, plugin-opts: {mode: websocket, path: /p, skip_cert_verify: true, fingerprint: ab}"));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ((*s)->ObfsMode(), "websocket");
    const transport::v2ray_plugin::Option& v = (*s)->V2rayOption();
    EXPECT_TRUE(v.Mux);
    EXPECT_EQ(v.Host, kDefaultObfsHost);
    EXPECT_EQ(v.Path, "/p");
    EXPECT_FALSE(v.TLS);
    // Two things each keep this false: the key spelled with underscores does not match, and tls is
    // off. The fingerprint below is spelled correctly, so its empty value shows the effect of tls
    // alone.
    EXPECT_FALSE(v.SkipCertVerify);
    EXPECT_EQ(v.Fingerprint, "");

    // The counterpart with tls on: the pin and skip-cert-verify now arrive. mux: 0 has to override
    // a preset of true, so it also shows that decoding runs after the defaults.
    s = FromYAML(Entry("plugin: v2ray-plugin, plugin-opts: {mode: websocket, mux: 0, tls: 1, "
                       "skip-cert-verify: true, fingerprint: ab, host: h.example, headers: {X-A: b}}"));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    const transport::v2ray_plugin::Option& t = (*s)->V2rayOption();
    EXPECT_FALSE(t.Mux);
    EXPECT_TRUE(t.TLS);
    EXPECT_TRUE(t.SkipCertVerify);
    EXPECT_EQ(t.Fingerprint, "ab");
    EXPECT_EQ(t.Host, "h.example");
    EXPECT_EQ(t.Headers.at("X-A"), "b");
    // NewShadowSocks never fills in the port, so it stays empty even when all the other options
    // are given.
    EXPECT_EQ(t.Port, "");
  }
}

// Gives the address in SOCKS5 form: a type byte, the address and the port in network order. For
// "example.com:443" that is 03, the length 0b, the 11 letters and 01 bb, 15 bytes in all.
std::string Socks(const std::string& hostport) {
  transport::socks5::Addr a = transport::socks5::ParseAddr(hostport);
  return std::string(a.Bytes().begin(), a.Bytes().end());
}

// A null ip leaves DstIP unset, so the target is the host name; the cases with an address pass an
// empty host instead.
MetadataPtr Meta(constant::NetWork network, const std::string& host, const char* ip, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = network;
  m->Host = host;
  if (ip) m->DstIP = IPAddr::ParseOrUnset(ip);
  m->DstPort = port;
  return m;
}

// The request header names the destination (the magic name for UDP over
// TCP), leaves at once on a ready stream and with the first write on one
// that waits for it.
TEST(ShadowSocksStream, RequestHeader) {
  const Executor ex = Runtime::Default().NextExecutor();
  struct Case {
    const char* name;
    std::string extra;
    MetadataPtr meta;
    bool waits;  // the stream below waits for its first write
    std::vector<std::string> want;  // write calls after the set-up and a write of "x"
  } cases[] = {
      {"name", "", Meta(constant::NetWork::TCP, "example.com", nullptr, 443), false,
       {Socks("example.com:443"), "x"}},
      {"ipv6", "", Meta(constant::NetWork::TCP, "", "2001:db8::1", 80), false, {Socks("[2001:db8::1]:80"), "x"}},
      {"early", "", Meta(constant::NetWork::TCP, "example.com", nullptr, 443), true,
       {Socks("example.com:443") + "x"}},
      {"udp native metadata", "", Meta(constant::NetWork::UDP, "", "9.9.9.9", 53), false, {Socks("9.9.9.9:53"), "x"}},
      {"uot v1", "udp-over-tcp: true", Meta(constant::NetWork::UDP, "", "9.9.9.9", 53), false,
       {Socks("sp.udp-over-tcp.arpa:0"), "x"}},
      {"uot v2", "udp-over-tcp: true, udp-over-tcp-version: 2", Meta(constant::NetWork::UDP, "", "9.9.9.9", 53), false,
       {Socks("sp.v2.udp-over-tcp.arpa:0"), "x"}},
      {"uot tcp", "udp-over-tcp: true", Meta(constant::NetWork::TCP, "a.b", nullptr, 1), false, {Socks("a.b:1"), "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a real cipher the output could not be compared with fixed strings; "none" leaves both
    // the header and the "x" as they are.
    auto s = FromYAML(Entry(c.extra, "none"));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    auto raw = test::ScriptConn::New(ex);
    // Makes the raw stream look like a layer that is still waiting for its first write, which
    // leads StreamConnContext to DialEarlyConn.
    if (c.waits) raw->SetNeedHandshake(true);
    Result<net::ConnPtr> conn = BlockOn(ex, (*s)->StreamConnContext(Context::Background(), raw, c.meta));
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    // The finished connection must report the same state as the stream below it: still waiting in
    // the early case, so that a layer on top can hold back too, and ready once the header has gone
    // out.
    EXPECT_EQ(net::NeedHandshake(*conn), c.waits);
    if (c.waits) {
      EXPECT_EQ(raw->Written(), "");
    }
    const std::string x = "x";
    ASSERT_FALSE(BlockOn(ex, (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(x.data()), 1))).err);
    // Separate calls are compared, not just the joined bytes. The early case wants one write
    // holding the header and "x", the others a write for each, and the concatenated text would be
    // the same for both.
    EXPECT_EQ(raw->WriteCalls(), c.want);
  }
}

// simple-obfs writes nothing of its own before the first write: the header
// goes out at once, inside the disguise's first request.
TEST(ShadowSocksStream, ObfsCarriesHeader) {
  const Executor ex = Runtime::Default().NextExecutor();
  auto s = FromYAML(Entry("plugin: obfs, plugin-opts: {mode: http, host: cdn.example}", "none"));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto raw = test::ScriptConn::New(ex);
  Result<net::ConnPtr> conn = BlockOn(
      ex, (*s)->StreamConnContext(Context::Background(), raw, Meta(constant::NetWork::TCP, "example.com", nullptr, 80)));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  const std::vector<std::string> calls = raw->WriteCalls();
  // The test has written no data yet, so this single call is the Shadowsocks header, sent while
  // the stream was being set up.
  ASSERT_EQ(calls.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test. Port 8388 is the
  // proxy server's; the destination's port 80 appears only in the address after the blank line,
  // checked next.
  EXPECT_EQ(calls[0].rfind("GET / HTTP/1.1\r\nHost: cdn.example:8388\r\n", 0), 0u) << calls[0];
  EXPECT_TRUE(calls[0].ends_with("\r\n\r\n" + Socks("example.com:80"))) << calls[0];
}

TEST(ShadowSocksStream, PacketOnStreamNeedsUot) {
  const Executor ex = Runtime::Default().NextExecutor();
  auto s = FromYAML(Entry("", "none"));
  ASSERT_TRUE(s.ok());
  auto raw = test::ScriptConn::New(ex);
  // The target is already an IP address, so name resolution cannot be the cause of the failure;
  // the adapter refuses because udp-over-tcp is off.
  Result<constant::PacketConnPtr> pc = BlockOn(
      ex, (*s)->ListenPacketOnStreamConn(Context::Background(), raw, Meta(constant::NetWork::UDP, "", "1.1.1.1", 53)));
  ASSERT_FALSE(pc.ok());
  EXPECT_EQ(pc.error().Message(), "no support");
  // Checks the identity of the error as well as its text, so that callers can tell this case from
  // other failures without comparing strings.
  EXPECT_TRUE(pc.error().Is(constant::ErrNotSupport));
}

}  // namespace
}  // namespace core::adapter::outbound
