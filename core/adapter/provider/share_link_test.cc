/*
 * Checks the conversion from link text to finished entries against YAML written by hand. The tests
 * for single schemes pass tables of Case rows to Check, which converts each link alone, brings
 * both sides into one form with Normal, compares them and then offers the entry to ParseProxy.
 * Naming, line reading, base64 wrapping and the logged warnings depend on several links in one
 * text, so those tests call the functions directly. Key order and the drawn User-Agent cannot
 * cause a mismatch, but a value of the wrong kind can, which is why ports are quoted in the YAML.
 */
#include "core/adapter/provider/share_link.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/adapter/parser.h"
#include "core/common/convert/user_agents.h"
#include "core/common/utils/base64.h"
#include "core/testing/log_lines.h"

namespace core::adapter::provider {
namespace {

using utils::EncodeBase64;
using utils::kRawStdEncoding;
using utils::kRawURLEncoding;

// Map entries sorted by key at every depth, and every User-Agent drawn from
// the table replaced by "<ua>", so entries compare with YAML written by hand.
cfg::Value Normal(const cfg::Value& v) {
  // Lists keep their order, since the order of ALPN names or paths is part of the result; just
  // their elements are brought into the common form.
  if (v.IsList()) {
    cfg::List l;
    for (const cfg::Value& e : v.AsList()) l.push_back(Normal(e));
    return l;
  }
  if (!v.IsMap()) return v;
  cfg::Map m;
  for (const cfg::MapEntry& e : v.AsMap()) {
    // The value is normalised before its key is looked at, so headers nested inside ws-opts are
    // reached by the recursion.
    cfg::Value value = Normal(e.value);
    if (e.key == cfg::Value("User-Agent") && value.IsString()) {
      const auto& table = convert::kUserAgents;
      // A text that is not in the table stays as it is and then fails against "<ua>", so the
      // comparison still proves that the header came from the table.
      if (std::find(table.begin(), table.end(), value.AsString()) != table.end()) value = "<ua>";
    }
    m.push_back({e.key, std::move(value)});
  }
  // Sorting keeps duplicates: if the converter wrote a key twice, both would remain and the entry
  // would differ from the YAML.
  std::sort(m.begin(), m.end(), [](const cfg::MapEntry& a, const cfg::MapEntry& b) {
    return cfg::KeyText(a.key) < cfg::KeyText(b.key);
  });
  return m;
}

cfg::Value Yaml(const std::string& text) {
  // YAML::Load throws on malformed text, which fails the running test. A conversion fault is
  // instead recorded by the expectation, and the null returned afterwards makes the caller's
  // comparison fail as well.
  Result<cfg::Value> v = cfg::FromYAML(YAML::Load(text));
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? Normal(*v) : cfg::Value();
}

// Writes a value for failure messages with its type visible: the text '443' prints as "443" in
// quotes, the integer as 443, an unsigned one as 443u and the JSON number as 443.000000f. Without
// the marks a mismatch of types would show two equal lines.
std::string Print(const cfg::Value& v) {
  switch (v.type()) {
    case cfg::Value::Type::Null:
      return "null";
    case cfg::Value::Type::Bool:
      return v.AsBool() ? "true" : "false";
    case cfg::Value::Type::Int:
      return std::to_string(v.AsInt());
    case cfg::Value::Type::Uint:
      return std::to_string(v.AsUint()) + "u";
    case cfg::Value::Type::Float:
      return std::to_string(v.AsFloat()) + "f";
    case cfg::Value::Type::String:
      return "\"" + v.AsString() + "\"";
    case cfg::Value::Type::List: {
      std::string s = "[";
      for (const cfg::Value& e : v.AsList()) s += Print(e) + ", ";
      return s + "]";
    }
    case cfg::Value::Type::Map: {
      std::string s = "{";
      for (const cfg::MapEntry& e : v.AsMap()) s += cfg::KeyText(e.key) + ": " + Print(e.value) + ", ";
      return s + "}";
    }
  }
  // Reached just for a type outside the cases above; each of them returns.
  return "?";
}

// Unpadded, the one form that the host part of an ss link and the body of an ssr link accept.
std::string B64(std::string_view s) { return EncodeBase64(s, kRawStdEncoding); }
// For user information in ss links and for the inner values of ssr links, where "+" and "/" would
// clash with the URL syntax.
std::string B64URL(std::string_view s) { return EncodeBase64(s, kRawURLEncoding); }
// The default encoding is the padded standard one, so these rows may or may not end in "="
// depending on the length of the JSON; tryDecodeBase64 takes both.
std::string Vmess(std::string_view json) { return "vmess://" + EncodeBase64(json); }

// Rows are plain brace lists, so the order of the fields is fixed by the tables below, and a new
// field belongs at the end with a default.
struct Case {
  std::string link;
  std::string yaml;  // the one entry; empty: the link is skipped
  bool builds = true;  // false: ParseProxy refuses it (a bad cipher, say)
};

// Each link alone: one entry equal to the YAML (ports as texts), or none.
// Entries of types that have an adapter must also build one.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Adds the link to any failure message below, which would otherwise not tell which row of the
    // table failed.
    SCOPED_TRACE(c.link);
    Result<std::vector<cfg::Map>> got = ConvertsV2Ray(c.link);
    // An empty yaml expects the whole call to fail, not an empty list: the link is alone in its
    // subscription, and a conversion that yields no entries is an error. The ASSERT checks leave
    // Check at the first failing row, so later rows are then not run.
    if (c.yaml.empty()) {
      ASSERT_FALSE(got.ok()) << Print(got->front());
      EXPECT_EQ(got.error().Message(), "convert v2ray subscribe error: format invalid");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    const cfg::Value entry = Normal(got->front());
    EXPECT_EQ(entry, Yaml(c.yaml)) << Print(entry);
    // Every type that has an adapter by now must build one.
    if (c.builds) {
      const cfg::Value* type = entry.Find("type");
      ASSERT_TRUE(type && type->IsString());
      const std::string unsupported = "unsupport proxy type: " + type->AsString();
      // Gets the entry as converted, not the normalised copy, so the parser sees the real key
      // order and the real User-Agent. A refusal is accepted if it says exactly that the type is
      // unsupported; any other message fails the row.
      Result<std::shared_ptr<Proxy>> p = ParseProxy(got->front());
      EXPECT_TRUE(p.ok() || p.error().Message() == unsupported) << p.error().Message();
    }
  }
}

// Covers the order in which Ss tries its decodings and the cutting of the plugin text. The cipher
// names matter: a name that CreateMethod accepts stops the search, while "bogus" forces the last
// decoding, and that row does not expect ParseProxy to succeed.
TEST(ShareLink, Shadowsocks) {
  // In the "Cut" row the "+" rules out the URL-safe alphabet and the missing padding ends the
  // standard one, so the incomplete last group is lost. The three dropped obfs rows each hit one
  // limit: O2 has two pieces instead of three, the mode "obf" in O3 has 3 characters where 5 are
  // needed, and the host text "obfs-host" in O4 has 9 where 10 are needed. The plugin text in row
  // V does not contain "obfs", so it adds no keys.
  Check({
      // URL-safe user information; the fragment is decoded.
      {"ss://" + B64URL("aes-256-gcm:pass") + "@1.2.3.4:8388#Node%201",
       "{name: Node 1, type: ss, server: 1.2.3.4, port: '8388', cipher: aes-256-gcm, password: pass, udp: true}"},
      // Plain user information, UDP over TCP by either query.
      {"ss://chacha20-ietf-poly1305:p%40ss@h.example:443?uot=1#A",
       "{name: A, type: ss, server: h.example, port: '443', cipher: chacha20-ietf-poly1305, password: p@ss,"
       " udp: true, udp-over-tcp: true}"},
      {"ss://aes-128-gcm:x@h:1?udp-over-tcp=true#B",
       "{name: B, type: ss, server: h, port: '1', cipher: aes-128-gcm, password: x, udp: true, udp-over-tcp: true}"},
      {"ss://aes-128-gcm:x@h:1?udp-over-tcp=1&uot=true#C",
       "{name: C, type: ss, server: h, port: '1', cipher: aes-128-gcm, password: x, udp: true}"},
      // Everything in base64 where the host would be; the name stays.
      {"ss://" + B64("aes-128-gcm:pw@10.0.0.1:8388") + "#Old",
       "{name: Old, type: ss, server: 10.0.0.1, port: '8388', cipher: aes-128-gcm, password: pw, udp: true}"},
      {"ss://" + EncodeBase64("aes-128-gcm:pw@10.0.0.1:8388") + "#Padded", ""},
      {"ss://not*base64#X", ""},
      // Padded standard alphabet after the URL-safe one failed.
      {"ss://YWVzLTI1Ni1nY206YQ==@h:1#P",
       "{name: P, type: ss, server: h, port: '1', cipher: aes-256-gcm, password: a, udp: true}"},
      // Neither decodes: the whole groups before the fault count.
      {"ss://YWVzLTEyOC1nY206Pj4+Pg@h:1#Cut",
       "{name: Cut, type: ss, server: h, port: '1', cipher: aes-128-gcm, password: '>>>', udp: true}"},
      // A cipher the library refuses: decoded again with the standard
      // alphabet, which stops at the "_".
      {"ss://Ym9ndXM6cGFzc_v_@h:1#Bogus",
       "{name: Bogus, type: ss, server: h, port: '1', cipher: bogus, password: pas, udp: true}", false},
      {"ss://" + B64URL("aes-256-gcm") + "@h:1#NoColon", ""},
      {"ss://h:1#NoUser", ""},
      // simple-obfs: mode and host cut out of the plugin text.
      {"ss://" + B64URL("aes-256-gcm:pass") + "@h:8388?plugin=obfs-local%3Bobfs%3Dtls%3Bobfs-host%3Dexample.com#O",
       "{name: O, type: ss, server: h, port: '8388', cipher: aes-256-gcm, password: pass, udp: true,"
       " plugin: obfs, plugin-opts: {mode: tls, host: example.com}}"},
      {"ss://" + B64URL("aes-256-gcm:pass") + "@h:8388?plugin=obfs-local%3Bobfs%3Dhttp#O2", ""},
      {"ss://" + B64URL("aes-256-gcm:pass") + "@h:8388?plugin=obfs-local%3Bobf%3Bobfs-host%3Dx.com#O3", ""},
      {"ss://" + B64URL("aes-256-gcm:pass") + "@h:8388?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host#O4", ""},
      {"ss://" + B64URL("aes-256-gcm:pass") + "@h:8388?plugin=v2ray-plugin%3Bpath%3D%2F#V",
       "{name: V, type: ss, server: h, port: '8388', cipher: aes-256-gcm, password: pass, udp: true}"},
  });
}

TEST(ShareLink, ShadowsocksR) {
  // The values are encoded separately, as Ssr decodes each of them on its own. The "group"
  // parameter is there to show that an unread one leaves no trace in the entry.
  const std::string params = "obfsparam=" + B64URL("obfs.example") + "&protoparam=" + B64URL("32:key") +
                             "&remarks=" + B64URL("SSR Node") + "&group=" + B64URL("g");
  // The skipped rows fail one check each: R3 has five parts before "/?" instead of six, R4 has "?"
  // without the slash, the next has a bad escape in the query, and the last is padded. Its plain
  // text has 40 bytes, one more than a multiple of three, so the encoding ends in "==", which the
  // unpadded alphabet refuses. In R2 the undecodable password is written as empty, while the
  // undecodable obfsparam drops its key.
  Check({
      {"ssr://" + B64("1.2.3.4:8388:auth_aes128_md5:aes-256-cfb:tls1.2_ticket_auth:" + B64URL("pa/ss?") + "/?" +
                      params),
       "{name: SSR Node, type: ssr, server: 1.2.3.4, port: '8388', cipher: aes-256-cfb, obfs: tls1.2_ticket_auth,"
       " protocol: auth_aes128_md5, password: 'pa/ss?', udp: true, obfs-param: obfs.example,"
       " protocol-param: '32:key'}"},
      // A password or remark that does not decode is empty.
      {"ssr://" + B64("h:1:origin:rc4-md5:plain:!!/?remarks=" + B64URL("R2") + "&obfsparam=!"),
       "{name: R2, type: ssr, server: h, port: '1', cipher: rc4-md5, obfs: plain, protocol: origin, password: '',"
       " udp: true}"},
      {"ssr://" + B64("h:1:origin:rc4-md5:" + B64URL("x") + "/?remarks=" + B64URL("R3")), ""},
      {"ssr://" + B64("h:1:origin:rc4-md5:plain:" + B64URL("x") + "?remarks=" + B64URL("R4")), ""},
      {"ssr://" + B64("h:1:origin:rc4-md5:plain:" + B64URL("x") + "/?remarks=%zz"), ""},
      {"ssr://" + EncodeBase64("h:1:origin:rc4-md5:plain:eA/?remarks=UjU"), ""},
  });
}

TEST(ShareLink, Tuic) {
  // T1 has a ":" in the user part and so yields uuid and password; T2 has none and yields a token.
  // T2 also shows that the brackets of an IPv6 address are removed and that "disable_sni=true" is
  // not the accepted "1". In T3 the port is not a number, so the URL itself is refused.
  Check({
      {"tuic://uuid-1:pw@tuic.example:443?congestion_control=bbr&alpn=h3,spdy&sni=s.example&disable_sni=1"
       "&udp_relay_mode=native#T1",
       "{name: T1, type: tuic, server: tuic.example, port: '443', udp: true, uuid: uuid-1, password: pw,"
       " congestion-controller: bbr, alpn: [h3, spdy], sni: s.example, disable-sni: true, udp-relay-mode: native}"},
      {"tuic://tok@[::1]:443?disable_sni=true#T2",
       "{name: T2, type: tuic, server: '::1', port: '443', udp: true, token: tok}"},
      {"tuic://h:bad#T3", ""},
  });
}

TEST(ShareLink, Vless) {
  // A well-formed id is needed here because the entries are also handed to ParseProxy; the
  // conversion itself copies the user part without looking at it.
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  // The rows walk through the network choice: P has no type and becomes tcp with http-opts, H and
  // H1 become http through the header type in either case, S keeps tcp although its header type is
  // unknown, and H2 becomes h2 with no options. The row R sets headerType to none, which is what
  // keeps http-opts out of it. BadEd and NoPort are refused by handleVShareLink, whereas the bad
  // escape in the last fragment already fails the URL parse.
  Check({
      {"vless://" + uuid +
           "@v.example:443?security=reality&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=6ba85179e30d4fc2&fp=firefox&sni=www.example.com&flow=XTLS-RPRX-Vision"
           "&type=tcp&headerType=none#R",
       "{name: R, type: vless, server: v.example, port: '443', uuid: " + uuid +
           ", udp: true, tls: true, client-fingerprint: firefox, servername: www.example.com,"
           " reality-opts: {public-key: Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw, short-id: 6ba85179e30d4fc2}, xudp: true, network: tcp, flow: xtls-rprx-vision}"},
      {"vless://" + uuid +
           "@w.example:443?security=TLS&type=WS&path=%2Fws&host=cdn.example&ed=2048&eh=Sec-WebSocket-Protocol"
           "&alpn=h2,http/1.1&packetEncoding=packet#W",
       "{name: W, type: vless, server: w.example, port: '443', uuid: " + uuid +
           ", udp: true, tls: true, client-fingerprint: chrome, alpn: [h2, http/1.1], packet-addr: true,"
           " network: ws, ws-opts: {path: /ws, headers: {User-Agent: <ua>, Host: cdn.example},"
           " max-early-data: 2048, early-data-header-name: Sec-WebSocket-Protocol}}"},
      {"vless://" + uuid + "@w.example:80?type=ws#W2",
       "{name: W2, type: vless, server: w.example, port: '80', uuid: " + uuid +
           ", udp: true, xudp: true, network: ws, ws-opts: {path: '', headers: {User-Agent: <ua>, Host: ''}}}"},
      // Plain TCP without a header type still carries HTTP options.
      {"vless://" + uuid + "@h:80#P",
       "{name: P, type: vless, server: h, port: '80', uuid: " + uuid +
           ", udp: true, xudp: true, network: tcp, http-opts: {path: [/], headers: {}}}"},
      {"vless://" + uuid + "@h:80?type=tcp&headerType=http&path=%2Fp&host=hh&method=GET#H",
       "{name: H, type: vless, server: h, port: '80', uuid: " + uuid +
           ", udp: true, xudp: true, network: http, http-opts: {path: [/p], method: GET, headers: {Host: [hh]}}}"},
      {"vless://" + uuid + "@h:80?type=tcp&headerType=HTTP#H1",
       "{name: H1, type: vless, server: h, port: '80', uuid: " + uuid +
           ", udp: true, xudp: true, network: http, http-opts: {path: [/], headers: {}}}"},
      {"vless://" + uuid + "@h:80?type=tcp&headerType=srtp&path=%2Fa&host=hh&method=POST#S",
       "{name: S, type: vless, server: h, port: '80', uuid: " + uuid +
           ", udp: true, xudp: true, network: tcp, http-opts: {path: [/a], method: POST, headers: {Host: [hh]}}}"},
      {"vless://" + uuid + "@h:80?type=http#H2",
       "{name: H2, type: vless, server: h, port: '80', uuid: " + uuid + ", udp: true, xudp: true, network: h2}"},
      {"vless://" + uuid + "@h:443?type=grpc&serviceName=svc&packetEncoding=none&security=none#G",
       "{name: G, type: vless, server: h, port: '443', uuid: " + uuid +
           ", udp: true, network: grpc, grpc-opts: {grpc-service-name: svc}}"},
      {"vless://" + uuid + "@h:443?type=ws&ed=2k#BadEd", ""},
      {"vless://" + uuid + "@h#NoPort", ""},
      {"vless://" + uuid + "@:443#NoHost", ""},
      {"vless://" + uuid + "@h:443#%zz", ""},
  });
}

TEST(ShareLink, VmessUrlForm) {
  // The "@" in these links makes the base64 attempt fail and sends them to the URL branch, where
  // alterId and cipher are added after the shared keys. VU2 names h2 directly, which passes
  // unchanged, and lacks an encryption, which gives "auto". VU3 fails for want of a port.
  Check({
      {"vmess://uuid@h.example:443?encryption=aes-128-gcm&security=tls&type=grpc&serviceName=s#VU",
       "{name: VU, type: vmess, server: h.example, port: '443', uuid: uuid, udp: true, tls: true,"
       " client-fingerprint: chrome, xudp: true, network: grpc, grpc-opts: {grpc-service-name: s}, alterId: 0,"
       " cipher: aes-128-gcm}"},
      {"vmess://uuid@h.example:443?type=h2#VU2",
       "{name: VU2, type: vmess, server: h.example, port: '443', uuid: uuid, udp: true, xudp: true, network: h2,"
       " alterId: 0, cipher: auto}"},
      {"vmess://uuid@h.example?type=h2#VU3", ""},
  });
}

// The rows depend on JSON types: a text stays a text, a number turns into floating point, and null
// counts as absent where a default exists. A text "aid" therefore gives '0', the number 4 gives
// 4.0, and null or no member gives the integer 0.
TEST(ShareLink, VmessJsonForm) {
  // Row G keeps its ALPN list although "tls" is "none", because the list needs just a text in that
  // member. Row T has a number in "net", which reads as an empty network, so no option block
  // follows. The last four rows are dropped before an entry is begun: "ps" is a number, "ps" is
  // missing, the JSON is an array, and the JSON breaks off.
  Check({
      {Vmess(R"({"v":"2","ps":"J","add":"j.example","port":"443","id":"u-1","aid":"0","scy":"","net":"WS",
                 "type":"none","host":"cdn.example","path":"","tls":"TLS","sni":"s.example","alpn":"h2,http/1.1"})"),
       "{name: J, type: vmess, server: j.example, port: '443', uuid: u-1, alterId: '0', udp: true, xudp: true,"
       " tls: true, skip-cert-verify: false, cipher: auto, servername: s.example, network: ws,"
       " alpn: [h2, http/1.1], ws-opts: {path: /, headers: {Host: cdn.example}}}"},
      // Numbers stay numbers, as floating point.
      {Vmess(R"({"ps":"N","add":"n.example","port":443,"id":"u","aid":4,"net":"h2","host":"hh","path":"/p",
                 "tls":""})"),
       "{name: N, type: vmess, server: n.example, port: 443.0, uuid: u, alterId: 4.0, udp: true, xudp: true,"
       " tls: false, skip-cert-verify: false, cipher: auto, network: h2,"
       " h2-opts: {path: /p, headers: {Host: [hh]}}}"},
      {Vmess(R"({"ps":"H","add":"h.example","port":"80","id":"u","net":"tcp","type":"http","path":"/x",
                 "scy":"zero"})"),
       "{name: H, type: vmess, server: h.example, port: '80', uuid: u, alterId: 0, udp: true, xudp: true,"
       " tls: false, skip-cert-verify: false, cipher: zero, network: http,"
       " http-opts: {path: [/x], headers: {}}}"},
      {Vmess(R"({"ps":"G","add":"g.example","port":"443","id":"u","net":"grpc","path":"svc","aid":null,
                 "tls":"none","alpn":"h2"})"),
       "{name: G, type: vmess, server: g.example, port: '443', uuid: u, alterId: 0, udp: true, xudp: true,"
       " tls: false, skip-cert-verify: false, cipher: auto, network: grpc, alpn: [h2],"
       " grpc-opts: {grpc-service-name: svc}}"},
      // "http" without the http header type is h2; absent members pass as
      // null (the adapter then refuses the entry without a server).
      {Vmess(R"({"ps":"N2","id":"u","net":"HTTP"})"),
       "{name: N2, type: vmess, server: null, port: null, uuid: u, alterId: 0, udp: true, xudp: true, tls: false,"
       " skip-cert-verify: false, cipher: auto, network: h2, h2-opts: {path: null, headers: {}}}",
       false},
      // An empty ALPN text gives no list (an empty protocol name is invalid).
      {Vmess(R"({"ps":"A","add":"a.example","port":"1","id":"u","tls":"tls","alpn":""})"),
       "{name: A, type: vmess, server: a.example, port: '1', uuid: u, alterId: 0, udp: true, xudp: true,"
       " tls: true, skip-cert-verify: false, cipher: auto, network: ''}"},
      {Vmess(R"({"ps":"T","add":"t.example","port":"1","id":"u","net":5})"),
       "{name: T, type: vmess, server: t.example, port: '1', uuid: u, alterId: 0, udp: true, xudp: true,"
       " tls: false, skip-cert-verify: false, cipher: auto, network: ''}"},
      // A used "host" or "path" of another type where a text is taken.
      {Vmess(R"({"ps":"Bad","add":"b.example","port":"1","id":"u","net":"ws","host":5})"), ""},
      {Vmess(R"({"ps":"Bad","add":"b.example","port":"1","id":"u","net":"ws","path":{}})"), ""},
      {Vmess(R"({"ps":"Bad","add":"b.example","port":"1","id":"u","net":"tcp","type":"http","path":["/a"]})"), ""},
      {Vmess(R"({"ps":"Bad","add":"b.example","port":"1","id":"u","net":"h2","host":true})"), ""},
      // Where the member passes unchanged any type goes (and the adapter
      // refuses a path list).
      {Vmess(R"({"ps":"L","add":"b.example","port":"1","id":"u","net":"h2","path":["/a"]})"),
       "{name: L, type: vmess, server: b.example, port: '1', uuid: u, alterId: 0, udp: true, xudp: true,"
       " tls: false, skip-cert-verify: false, cipher: auto, network: h2, h2-opts: {path: [/a], headers: {}}}",
       false},
      {Vmess(R"({"ps":7,"add":"b.example","port":"1","id":"u"})"), ""},
      {Vmess(R"({"add":"b.example","port":"1","id":"u"})"), ""},
      {Vmess("[1,2]"), ""},
      {Vmess("{\"ps\":"), ""},
  });
}

TEST(ShareLink, Trojan) {
  // "allowInsecure=yes" is not among the accepted spellings of true and so gives false. The ws row
  // expects a User-Agent and no Host, unlike the vless rows. NoUser shows that a missing password
  // does not drop a trojan link, while a space in the host makes the URL unreadable.
  Check({
      {"trojan://pw@t.example:443#T",
       "{name: T, type: trojan, server: t.example, port: '443', password: pw, udp: true, skip-cert-verify: false,"
       " client-fingerprint: chrome}"},
      {"trojan://pw@t.example:443?allowInsecure=1&sni=s&alpn=h2&type=WS&path=%2Fp&fp=safari#T",
       "{name: T, type: trojan, server: t.example, port: '443', password: pw, udp: true, skip-cert-verify: true,"
       " sni: s, alpn: [h2], network: ws, ws-opts: {path: /p, headers: {User-Agent: <ua>}},"
       " client-fingerprint: safari}"},
      {"trojan://pw@t.example:443?type=grpc&serviceName=svc&allowInsecure=yes#G",
       "{name: G, type: trojan, server: t.example, port: '443', password: pw, udp: true, skip-cert-verify: false,"
       " network: grpc, grpc-opts: {grpc-service-name: svc}, client-fingerprint: chrome}"},
      {"trojan://t.example:443#NoUser",
       "{name: NoUser, type: trojan, server: t.example, port: '443', password: '', udp: true,"
       " skip-cert-verify: false, client-fingerprint: chrome}"},
      {"trojan://pw@t ex:443#Space", ""},
  });
}

TEST(ShareLink, Hysteria) {
  // Row Hy mixes the two spellings of the rates, one of each, and row M gives both for "up", where
  // the short one wins: 1, not 2. Row M also shows which keys appear as empty texts when their
  // parameter is absent; alpn alone is left out.
  Check({
      {"hysteria://h.example:443?peer=p.example&obfs=xplus&alpn=h3&auth=secret&protocol=udp&upmbps=10&down=50"
       "&insecure=true#Hy",
       "{name: Hy, type: hysteria, server: h.example, port: '443', sni: p.example, obfs: xplus, alpn: [h3],"
       " auth_str: secret, protocol: udp, up: '10', down: '50', skip-cert-verify: true}"},
      {"hysteria://h:443?up=1&upmbps=2&downmbps=3#M",
       "{name: M, type: hysteria, server: h, port: '443', sni: '', obfs: '', auth_str: '', protocol: '', up: '1',"
       " down: '3', skip-cert-verify: false}"},
  });
}

std::vector<std::string> Names(const std::vector<cfg::Map>& entries) {
  std::vector<std::string> names;
  // Find is reached by wrapping the map in a temporary Value, which lives until the end of the
  // statement, long enough for the name to be copied. The pointer is not tested, because each
  // scheme's method writes a text under "name" before adding its entry.
  for (const cfg::Map& e : entries) names.push_back(cfg::Value(e).Find("name")->AsString());
  return names;
}

TEST(ShareLink, NamesAreMadeUnique) {
  NameTable t;
  // The counter for "A" is 0 after this call and 1 after the next. The third name, "A-01", is new
  // to the table since made names are not recorded, so it comes back unchanged and a duplicate can
  // arise.
  EXPECT_EQ(uniqueName(t, "A"), "A");
  EXPECT_EQ(uniqueName(t, "A"), "A-01");
  EXPECT_EQ(uniqueName(t, "A-01"), "A-01");
  // These 98 calls raise the counter from 1 to 99, so the next one is the first to need three
  // digits.
  for (int i = 2; i < 100; ++i) uniqueName(t, "A");
  EXPECT_EQ(uniqueName(t, "A"), "A-100");

  // The vless link without a port is skipped after its name counted; a link
  // really named like a made name keeps it.
  Result<std::vector<cfg::Map>> got = ConvertsV2Ray(
      "trojan://p@h:1#A\n"
      "vless://u@h#A\n"
      "trojan://p@h:1#A\n"
      "trojan://p@h:1#A-01\n"
      "ss://h:1#A\n"
      "trojan://p@h:1#A\n");
  ASSERT_TRUE(got.ok());
  // The counter runs through the skipped links: the vless link takes A-01 and has no port, the
  // second trojan link gets A-02, the real "A-01" is kept, the ss link takes A-03 and has no
  // credentials, and the last one gets A-04.
  EXPECT_EQ(Names(*got), (std::vector<std::string>{"A", "A-02", "A-01", "A-04"}));
}

TEST(ShareLink, ReadsLines) {
  // Trailing spaces and carriage returns go, empty lines and lines without
  // "://" or of another scheme are skipped; the scheme is read in any case,
  // a leading space keeps the line out.
  Result<std::vector<cfg::Map>> got = ConvertsV2Ray(
      "TROJAN://p@h:1#One \r\n"
      "\r\n"
      "  trojan://p@h:1#Indented\n"
      "no scheme here\n"
      "socks://p@h:1#Other\n"
      "Hysteria://h:2#Two\r\n"
      "tuic://t@h:3#Three");
  ASSERT_TRUE(got.ok());
  // The last line has no line break and is still read. "Indented" is missing because its scheme,
  // with the two spaces in front, matches none of the known ones.
  EXPECT_EQ(Names(*got), (std::vector<std::string>{"One", "Two", "Three"}));

  // The break at the end leaves an empty rest, which ends the loop without a further entry.
  got = ConvertsV2Ray("tuic://t@h:3#A\ntuic://u:p@h:4#B\n");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Names(*got), (std::vector<std::string>{"A", "B"}));

  // Nothing to read in four ways: no text, empty lines, lines with an unknown, missing or indented
  // scheme, and a known scheme without the full "://".
  for (std::string_view in : {"", "\n\n", "http://h:1/\nfoo\n  ss://x", "trojan:/h:1"}) {
    got = ConvertsV2Ray(in);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.error().Message(), "convert v2ray subscribe error: format invalid");
  }
}

TEST(ShareLink, Base64Subscriptions) {
  // Four links that take different routes through the converter, including a vmess link that is
  // base64 inside the base64 of the whole, so one decoding too many or too few would show.
  const std::string plain = "ss://" + B64URL("aes-256-gcm:pass") + "@1.2.3.4:8388#Node%201\n" +
                            "trojan://pw@t.example:443?sni=s#T\n" +
                            Vmess(R"({"ps":"J","add":"j.example","port":"443","id":"u","net":"tcp"})") + "\n" +
                            "vless://u@h:443?type=grpc&serviceName=svc#G\n";
  // The plain text serves as the reference: the wrapped forms below must give the same entries in
  // the same order.
  Result<std::vector<cfg::Map>> want = ConvertsV2Ray(plain);
  ASSERT_TRUE(want.ok());
  ASSERT_EQ(want->size(), 4u);

  // Standard alphabet, padded (the second decoding) and wrapped at 76
  // columns the way mail tools do, and unpadded.
  std::string padded = utils::EncodeBase64(plain.size() % 3 ? plain : plain + "\n");
  ASSERT_EQ(padded.back(), '=');
  std::string wrapped;
  // The last piece gets a break as well, so the decoder also has to skip one that follows the
  // padding.
  for (size_t i = 0; i < padded.size(); i += 76) wrapped += padded.substr(i, 76) + "\r\n";
  for (const std::string& text : {wrapped, padded, B64(plain)}) {
    Result<std::vector<cfg::Map>> got = ConvertsV2Ray(text);
    ASSERT_TRUE(got.ok());
    // An ASSERT, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(got->size(), want->size());
    for (size_t i = 0; i < got->size(); ++i) EXPECT_EQ(Normal((*got)[i]), Normal((*want)[i]));
  }
  // The URL-safe alphabet is not one of them: read as plain text.
  EXPECT_FALSE(ConvertsV2Ray(EncodeBase64("trojan://p@h:1#\xfb\xff", utils::kURLEncoding)).ok());

  // The break stands between two groups and the text is unpadded, so the first decoding has to
  // skip it; the next line needs the second decoding because of its padding.
  EXPECT_EQ(*tryDecodeBase64("Zm9v\nYg"), "foob");
  EXPECT_EQ(*tryDecodeBase64("Zm9vYg=="), "foob");
  // "-" and "_" belong to neither of the two alphabets tried, so no prefix is returned, just an
  // error.
  EXPECT_FALSE(tryDecodeBase64("Zm9vYg-_").ok());
  EXPECT_EQ(urlSafe("a+b/c+"), "a-b_c-");
}

TEST(ShareLink, WarningLeavesTheUserInformationOut) {
  // Set up before the conversion, so that the warnings it logs can be taken afterwards.
  test::LogLines logs;
  // Four links that fail in handleVShareLink, two for a missing port and two for a bad "ed". Since
  // none is left, the whole call fails too, but each has logged its own warning first.
  EXPECT_FALSE(ConvertsV2Ray("vless://secret-uuid@h.example?type=ws#NoPort\n"
                             "vmess://secret:pw@h.example:1?type=ws&ed=x#BadEd\n"
                             "vless://secret@h.example:1?type=ws&ed=99999999999999999999#Big\n"
                             "vless://secret/pw?x@h.example:1#Slash")
                   .ok());
  const std::vector<std::string> lines = logs.Take();
  // Stops the test when a warning is missing or doubled, as the checks below index the lines by
  // link order.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "error:url port is empty line:vless://@h.example?type=ws#NoPort");
  // Both halves of "secret:pw" are gone while the "@" remains, since the cut runs from "://" up to
  // the last "@" and not to the ":".
  EXPECT_EQ(lines[1],
            "error:bad WebSocket max early data size: parsing \"x\": invalid syntax "
            "line:vmess://@h.example:1?type=ws&ed=x#BadEd");
  // Twenty nines exceed the largest int64_t, 9223372036854775807, which has 19 digits. All
  // characters are digits, so the message speaks of the range and not of the syntax.
  EXPECT_EQ(lines[2],
            "error:bad WebSocket max early data size: parsing \"99999999999999999999\": value out of range "
            "line:vless://@h.example:1?type=ws&ed=99999999999999999999#Big");
  // Not taken as user information ("/" ends the authority), left out all the
  // same.
  EXPECT_EQ(lines[3], "error:url port is empty line:vless://@h.example:1#Slash");
  // Looks at the complete lines, so a credential that slipped into the error text, and not just
  // into the quoted link, would be noticed as well.
  for (const std::string& l : lines) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

}  // namespace
}  // namespace core::adapter::provider
