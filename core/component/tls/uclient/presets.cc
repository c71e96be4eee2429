/*
 * Builds the hello shapes by hand, one function per browser, each returning a fresh HelloSpec.
 * SpecFor is the way in: an ID with a seed goes to the randomized generator, and others are
 * matched by text against the constants defined here. The builders put extensions together from
 * small helpers, which either fix the body at once or leave a slot to be filled from the spec's
 * lists or from connection values. Two shapes start from another builder's result and edit it, so
 * a change to Safari16 or Edge85 carries over to IOS14 or QQ11.
 */
#include "core/component/tls/uclient/presets.h"

#include <openssl/rand.h>

#include "core/component/tls/uclient/client_hello.h"

namespace core::tls::uclient {

// These IDs carry no seed, which is what sends them to the text lookup in SpecFor. The key there
// is Str(), here "Chrome-106".
const ClientHelloID HelloChrome_106{"Chrome", "106", std::nullopt, std::nullopt};
const ClientHelloID HelloFirefox_105{"Firefox", "105", std::nullopt, std::nullopt};
const ClientHelloID HelloSafari_16_0{"Safari", "16.0", std::nullopt, std::nullopt};
const ClientHelloID HelloIOS_14{"iOS", "14", std::nullopt, std::nullopt};
const ClientHelloID HelloAndroid_11{"Android", "11", std::nullopt, std::nullopt};
const ClientHelloID HelloEdge_85{"Edge", "85", std::nullopt, std::nullopt};
const ClientHelloID Hello360_7_5{"360Browser", "7.5", std::nullopt, std::nullopt};
const ClientHelloID HelloQQ_11_1{"QQBrowser", "11.1", std::nullopt, std::nullopt};

Weights ProjectRandomizedWeights() {
  Weights w;
  // Besides the version, this forces X25519, the PSS signature and padding, which RandomizedSpec
  // turns on whenever TLS 1.3 is chosen. Weights not set here keep their defaults.
  w.TLS13 = 1;
  w.FirstKeyShareP256 = 0;
  return w;
}

const ClientHelloID& HelloRandomized() {
  // A function-local static is initialized once, on first use and safely across threads, so later
  // callers share the seed and therefore get the same shape.
  static const ClientHelloID id = [] {
    std::array<uint8_t, 32> seed{};
    RAND_bytes(seed.data(), static_cast<int>(seed.size()));
    return ClientHelloID{"Randomized", "0", seed, ProjectRandomizedWeights()};
  }();
  return id;
}

namespace {

constexpr uint16_t G = kGreasePlaceholder;

ExtTemplate Plain(uint16_t type, std::vector<uint8_t> body = {}) { return {ExtSlot::kPlain, type, std::move(body)}; }
// Leaves the body empty: the slot tells the later stage where the contents come from.
ExtTemplate Slot(ExtSlot slot, uint16_t type) { return {slot, type, {}}; }

ExtTemplate GreaseFirst() { return Slot(ExtSlot::kGreaseFirst, G); }
// A slot separate from the first one, as a hello may not hold two extensions of the same type and
// both templates carry the same placeholder here.
ExtTemplate GreaseSecond() { return Slot(ExtSlot::kGreaseSecond, G); }
ExtTemplate ServerName() { return Slot(ExtSlot::kServerName, kExtServerName); }
ExtTemplate Groups() { return Slot(ExtSlot::kSupportedGroups, kExtSupportedGroups); }
ExtTemplate KeyShare() { return Slot(ExtSlot::kKeyShare, kExtKeyShare); }
ExtTemplate Versions() { return Slot(ExtSlot::kSupportedVersions, kExtSupportedVersions); }
ExtTemplate Padding() { return Slot(ExtSlot::kPadding, kExtPadding); }
ExtTemplate EMS() { return Plain(kExtExtendedMasterSecret); }
// The single zero byte is the length of an empty renegotiated_connection field, as an initial
// handshake requires.
ExtTemplate Reneg() { return Plain(kExtRenegotiationInfo, {0}); }
ExtTemplate PointFormats() { return Plain(kExtECPointFormats, U8ListBody({0})); }
ExtTemplate Ticket() { return Plain(kExtSessionTicket); }
ExtTemplate ALPN() { return Plain(kExtALPN, ALPNBody({"h2", "http/1.1"})); }
// Type 1 is OCSP, followed by two zero 16-bit lengths for an empty responder list and empty
// request extensions.
ExtTemplate Status() { return Plain(kExtStatusRequest, {1, 0, 0, 0, 0}); }
// The second argument is the width of the list's length prefix in bytes. Signature algorithms use
// two, compress_certificate uses one.
ExtTemplate SigAlgs(std::vector<uint16_t> s) { return Plain(kExtSignatureAlgorithms, U16ListBody(s, 2)); }
ExtTemplate SCT() { return Plain(kExtSCT); }
// Mode 1 is PSK with (EC)DHE, so resumption still needs a key share.
ExtTemplate PSKModes() { return Plain(kExtPSKModes, U8ListBody({1})); }
// Algorithm 1 is zlib and 2 is brotli.
ExtTemplate CompressCert(uint16_t alg) { return Plain(kExtCompressCertificate, U16ListBody({alg}, 1)); }
ExtTemplate ALPS() { return Plain(kExtALPS, ALPNBody({"h2"})); }

// Shared by Chrome106 and Edge85, and through the latter by QQ11, so an edit changes three shapes.
const std::vector<uint16_t> kChromeSuites = {G,      0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030,
                                             0xCCA9, 0xCCA8, 0xC013, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035};
const std::vector<uint16_t> kChromeSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
// 0x0805 is listed twice. Removing the duplicate would change the shape, leaving 10 entries (20
// bytes) in place of 11 (22 bytes).
const std::vector<uint16_t> kAppleSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                             0x0805, 0x0501, 0x0806, 0x0601, 0x0201};

HelloSpec Chrome106() {
  HelloSpec s;
  s.CipherSuites = kChromeSuites;
  s.Groups = {G, kX25519, kSecp256r1, kSecp384r1};
  // Only X25519 gets a real share although P-256 and P-384 are offered too. A server that insists
  // on one of those has to answer with a HelloRetryRequest.
  s.KeyShares = {G, kX25519};
  s.Versions = {G, 0x0304, 0x0303};
  s.Extensions = {GreaseFirst(), ServerName(), EMS(),      Reneg(),       Groups(),         PointFormats(),
                  Ticket(),      ALPN(),       Status(),   SigAlgs(kChromeSigAlgs), SCT(),  KeyShare(),
                  PSKModes(),    Versions(),   CompressCert(2), ALPS(),  GreaseSecond(),   Padding()};
  // No other builder in this file sets this; the rest keep Shuffle::kNone.
  s.ShuffleMode = Shuffle::kChrome;
  return s;
}

HelloSpec Firefox105() {
  HelloSpec s;
  s.CipherSuites = {0x1301, 0x1303, 0x1302, 0xC02B, 0xC02F, 0xCCA9, 0xCCA8, 0xC02C, 0xC030,
                    0xC00A, 0xC009, 0xC013, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035};
  // No list in this shape holds a GREASE entry. The last two groups are ffdhe2048 and ffdhe3072,
  // offered without a key share.
  s.Groups = {kX25519, kSecp256r1, kSecp384r1, kSecp521r1, 0x0100, 0x0101};
  s.KeyShares = {kX25519, kSecp256r1};
  s.Versions = {0x0304, 0x0303};
  // The record size limit near the end, 0x4001, is 16385: a full 16384-byte plaintext plus the TLS
  // 1.3 inner type byte.
  s.Extensions = {ServerName(),
                  EMS(),
                  Reneg(),
                  Groups(),
                  PointFormats(),
                  Ticket(),
                  ALPN(),
                  Status(),
                  Plain(kExtDelegatedCredentials, U16ListBody({0x0403, 0x0503, 0x0603, 0x0203}, 2)),
                  KeyShare(),
                  Versions(),
                  SigAlgs({0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201}),
                  PSKModes(),
                  Plain(kExtRecordSizeLimit, {0x40, 0x01}),
                  Padding()};
  return s;
}

HelloSpec Safari16() {
  HelloSpec s;
  s.CipherSuites = {G,      0x1301, 0x1302, 0x1303, 0xC02C, 0xC02B, 0xCCA9, 0xC030, 0xC02F, 0xCCA8, 0xC00A,
                    0xC009, 0xC014, 0xC013, 0x009D, 0x009C, 0x0035, 0x002F, 0xC008, 0xC012, 0x000A};
  s.Groups = {G, kX25519, kSecp256r1, kSecp384r1, kSecp521r1};
  s.KeyShares = {G, kX25519};
  s.Versions = {G, 0x0304, 0x0303, 0x0302, 0x0301};
  s.Extensions = {GreaseFirst(), ServerName(), EMS(),      Reneg(),    Groups(),       PointFormats(),
                  ALPN(),        Status(),     SigAlgs(kAppleSigAlgs), SCT(), KeyShare(), PSKModes(),
                  Versions(),    CompressCert(1), GreaseSecond(), Padding()};
  return s;
}

HelloSpec IOS14() {
  // Groups, key shares, versions and the order of extensions are inherited. The suite list is
  // replaced as a whole, adding six CBC suites with SHA-256 or SHA-384 MACs.
  HelloSpec s = Safari16();
  s.CipherSuites = {G,      0x1301, 0x1302, 0x1303, 0xC02C, 0xC02B, 0xCCA9, 0xC030, 0xC02F,
                    0xCCA8, 0xC024, 0xC023, 0xC00A, 0xC009, 0xC028, 0xC027, 0xC014, 0xC013,
                    0x009D, 0x009C, 0x003D, 0x003C, 0x0035, 0x002F, 0xC008, 0xC012, 0x000A};
  std::erase_if(s.Extensions, [](const ExtTemplate& e) { return e.Type == kExtCompressCertificate; });
  return s;
}

HelloSpec Edge85() {
  HelloSpec s;
  s.CipherSuites = kChromeSuites;
  s.Groups = {G, kX25519, kSecp256r1, kSecp384r1};
  s.KeyShares = {G, kX25519};
  // Differs from Chrome106 in also listing TLS 1.1 and 1.0, in having no ALPS, and in its fixed
  // extension order.
  s.Versions = {G, 0x0304, 0x0303, 0x0302, 0x0301};
  s.Extensions = {GreaseFirst(), ServerName(), EMS(),    Reneg(),  Groups(),   PointFormats(),
                  Ticket(),      ALPN(),       Status(), SigAlgs(kChromeSigAlgs), SCT(), KeyShare(),
                  PSKModes(),    Versions(),   CompressCert(2), GreaseSecond(), Padding()};
  return s;
}

HelloSpec QQ11() {
  HelloSpec s = Edge85();
  // Counts on Edge85 ending with the second GREASE extension and padding. ALPS lands just before
  // those two, after compress_certificate; a new extension at Edge85's tail would shift it.
  s.Extensions.insert(s.Extensions.end() - 2, ALPS());
  return s;
}

// TLS 1.2-only OkHttp hello: no key share, no supported_versions.
HelloSpec Android11() {
  HelloSpec s;
  // Has to be set explicitly, since HelloSpec defaults to TLS 1.3.
  s.MaxVersion = kVersionTLS12;
  s.CipherSuites = {0xC02B, 0xC02C, 0xCCA9, 0xC02F, 0xC030, 0xCCA8, 0xC013, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035};
  s.Groups = {kX25519, kSecp256r1, kSecp384r1};
  s.Extensions = {ServerName(), EMS(),    Reneg(), Groups(), PointFormats(),
                  Status(),     SigAlgs({0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201})};
  return s;
}

// TLS 1.2-only 360Browser hello. The DHE, DSS and RC4-MD5 suites, NPN and
// channel_id are there for the shape; a server choosing them fails.
HelloSpec Browser360() {
  HelloSpec s;
  s.MaxVersion = kVersionTLS12;
  s.CipherSuites = {0xC00A, 0xC014, 0x0039, 0x006B, 0x0035, 0x003D, 0xC007, 0xC009, 0xC023, 0xC011,
                    0xC013, 0xC027, 0x0033, 0x0067, 0x0032, 0x0005, 0x0004, 0x002F, 0x003C, 0x000A};
  s.Groups = {kSecp256r1, kSecp384r1, kSecp521r1};
  // ALPN is spelled out here because the ALPN() helper would offer h2, which this shape does not
  // list.
  s.Extensions = {ServerName(),
                  Reneg(),
                  Groups(),
                  PointFormats(),
                  Ticket(),
                  Plain(kExtNPN),
                  Plain(kExtALPN, ALPNBody({"spdy/2", "spdy/3", "spdy/3.1", "http/1.1"})),
                  Plain(kExtChannelIDOld),
                  Status(),
                  SigAlgs({0x0401, 0x0501, 0x0201, 0x0403, 0x0503, 0x0203, 0x0402, 0x0202})};
  return s;
}

}  // namespace

Result<HelloSpec> SpecFor(const ClientHelloID& id) {
  // The seed is tested first, so the text of a seeded ID is ignored. A seed without weights gets
  // the struct defaults (TLS 1.3 at 0.40), not the project's weights.
  if (id.Seed) return RandomizedSpec(*id.Seed, id.Weighting.value_or(Weights{}));
  const std::string key = id.Str();
  if (key == HelloChrome_106.Str()) return Chrome106();
  if (key == HelloFirefox_105.Str()) return Firefox105();
  if (key == HelloSafari_16_0.Str()) return Safari16();
  if (key == HelloIOS_14.Str()) return IOS14();
  if (key == HelloEdge_85.Str()) return Edge85();
  if (key == HelloQQ_11_1.Str()) return QQ11();
  if (key == HelloAndroid_11.Str()) return Android11();
  if (key == Hello360_7_5.Str()) return Browser360();
  // Matching is exact, so "Chrome-107" ends here, and so does "Randomized-0" without a seed.
  return Error::New("tls: unknown ClientHello preset " + key);
}

}  // namespace core::tls::uclient
