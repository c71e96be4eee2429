// Each preset's ClientHello, parsed back from the bytes the engine would
// send, compared field by field with the browsers' observed hellos.
#include "core/component/tls/uclient/client_hello.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/component/tls/uclient/handshake_state.h"
#include "core/component/tls/uclient/presets.h"

namespace core::tls::uclient {
namespace {

constexpr uint16_t G = 0x0A0A;  // "a GREASE value here"

struct Want {
  const ClientHelloID* id;
  std::vector<uint16_t> suites;
  std::vector<uint16_t> ext_types;  // reference order
  std::vector<uint16_t> groups;
  std::vector<uint16_t> shares;
  std::vector<uint16_t> versions;
  std::vector<uint16_t> sigalgs;
  size_t unpadded_len;  // with "example.com"
  std::vector<std::string> alpn = {"h2", "http/1.1"};  // empty: no ALPN extension
};

const std::vector<uint16_t> kChromeSuites = {G,      0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030,
                                             0xCCA9, 0xCCA8, 0xC013, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035};
const std::vector<uint16_t> kChromeSig = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
const std::vector<uint16_t> kAppleSig = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                         0x0805, 0x0501, 0x0806, 0x0601, 0x0201};

std::vector<Want> Presets() {
  return {
      {&HelloChrome_106, kChromeSuites,
       {G, 0x0000, 0x0017, 0xFF01, 0x000A, 0x000B, 0x0023, 0x0010, 0x0005, 0x000D, 0x0012, 0x0033, 0x002D, 0x002B,
        0x001B, 0x4469, G, 0x0015},
       {G, 0x001D, 0x0017, 0x0018}, {G, 0x001D}, {G, 0x0304, 0x0303}, kChromeSig, 304},
      {&HelloFirefox_105,
       {0x1301, 0x1303, 0x1302, 0xC02B, 0xC02F, 0xCCA9, 0xCCA8, 0xC02C, 0xC030, 0xC00A, 0xC009, 0xC013, 0xC014,
        0x009C, 0x009D, 0x002F, 0x0035},
       {0x0000, 0x0017, 0xFF01, 0x000A, 0x000B, 0x0023, 0x0010, 0x0005, 0x0022, 0x0033, 0x002B, 0x000D, 0x002D,
        0x001C, 0x0015},
       {0x001D, 0x0017, 0x0018, 0x0019, 0x0100, 0x0101}, {0x001D, 0x0017}, {0x0304, 0x0303},
       {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201}, 369},
      {&HelloSafari_16_0,
       {G, 0x1301, 0x1302, 0x1303, 0xC02C, 0xC02B, 0xCCA9, 0xC030, 0xC02F, 0xCCA8, 0xC00A, 0xC009, 0xC014, 0xC013,
        0x009D, 0x009C, 0x0035, 0x002F, 0xC008, 0xC012, 0x000A},
       {G, 0x0000, 0x0017, 0xFF01, 0x000A, 0x000B, 0x0010, 0x0005, 0x000D, 0x0012, 0x0033, 0x002D, 0x002B, 0x001B,
        G, 0x0015},
       {G, 0x001D, 0x0017, 0x0018, 0x0019}, {G, 0x001D}, {G, 0x0304, 0x0303, 0x0302, 0x0301}, kAppleSig, 313},
      {&HelloIOS_14,
       {G,      0x1301, 0x1302, 0x1303, 0xC02C, 0xC02B, 0xCCA9, 0xC030, 0xC02F, 0xCCA8, 0xC024, 0xC023, 0xC00A, 0xC009,
        0xC028, 0xC027, 0xC014, 0xC013, 0x009D, 0x009C, 0x003D, 0x003C, 0x0035, 0x002F, 0xC008, 0xC012, 0x000A},
       {G, 0x0000, 0x0017, 0xFF01, 0x000A, 0x000B, 0x0010, 0x0005, 0x000D, 0x0012, 0x0033, 0x002D, 0x002B, G,
        0x0015},
       {G, 0x001D, 0x0017, 0x0018, 0x0019}, {G, 0x001D}, {G, 0x0304, 0x0303, 0x0302, 0x0301}, kAppleSig, 318},
      {&HelloEdge_85, kChromeSuites,
       {G, 0x0000, 0x0017, 0xFF01, 0x000A, 0x000B, 0x0023, 0x0010, 0x0005, 0x000D, 0x0012, 0x0033, 0x002D, 0x002B,
        0x001B, G, 0x0015},
       {G, 0x001D, 0x0017, 0x0018}, {G, 0x001D}, {G, 0x0304, 0x0303, 0x0302, 0x0301}, kChromeSig, 299},
      {&HelloQQ_11_1, kChromeSuites,
       {G, 0x0000, 0x0017, 0xFF01, 0x000A, 0x000B, 0x0023, 0x0010, 0x0005, 0x000D, 0x0012, 0x0033, 0x002D, 0x002B,
        0x001B, 0x4469, G, 0x0015},
       {G, 0x001D, 0x0017, 0x0018}, {G, 0x001D}, {G, 0x0304, 0x0303, 0x0302, 0x0301}, kChromeSig, 308},
      // TLS 1.2-only hellos: no key share, no supported_versions, no padding.
      {&HelloAndroid_11,
       {0xC02B, 0xC02C, 0xCCA9, 0xC02F, 0xC030, 0xCCA8, 0xC013, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035},
       {0x0000, 0x0017, 0xFF01, 0x000A, 0x000B, 0x0005, 0x000D},
       {0x001D, 0x0017, 0x0018}, {}, {},
       {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}, 181, {}},
      {&Hello360_7_5,
       {0xC00A, 0xC014, 0x0039, 0x006B, 0x0035, 0x003D, 0xC007, 0xC009, 0xC023, 0xC011,
        0xC013, 0xC027, 0x0033, 0x0067, 0x0032, 0x0005, 0x0004, 0x002F, 0x003C, 0x000A},
       {0x0000, 0xFF01, 0x000A, 0x000B, 0x0023, 0x3374, 0x0010, 0x754F, 0x0005, 0x000D},
       {0x0017, 0x0018, 0x0019}, {}, {},
       {0x0401, 0x0501, 0x0201, 0x0403, 0x0503, 0x0203, 0x0402, 0x0202}, 241,
       {"spdy/2", "spdy/3", "spdy/3.1", "http/1.1"}},
  };
}

// GREASE markers in want match any GREASE value in got.
void ExpectList(const std::vector<uint16_t>& got, const std::vector<uint16_t>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); i++) {
    if (want[i] == G)
      EXPECT_TRUE(IsGrease(got[i])) << what << " #" << i;
    else
      EXPECT_EQ(got[i], want[i]) << what << " #" << i;
  }
}

std::vector<uint16_t> ShareGroups(const Extension& e) {
  std::vector<uint16_t> out;
  for (size_t i = 2; i + 4 <= e.Data.size();) {
    uint16_t g = static_cast<uint16_t>(e.Data[i] << 8 | e.Data[i + 1]);
    size_t len = size_t{e.Data[i + 2]} << 8 | e.Data[i + 3];
    out.push_back(g);
    size_t want_len = IsGrease(g) ? 1 : g == 0x001D ? 32 : 65;
    EXPECT_EQ(len, want_len);
    i += 4 + len;
  }
  return out;
}

TEST(Presets, ParsedBackMatchFieldByField) {
  for (const Want& w : Presets()) {
    SCOPED_TRACE(w.id->Str());
    auto spec = SpecFor(*w.id);
    ASSERT_TRUE(spec.ok());
    auto st = NewHandshakeState(*spec, "example.com.");
    ASSERT_TRUE(st.ok());
    auto h = ParseClientHello(st->Hello.Raw);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->Vers, 0x0303);
    EXPECT_EQ(h->SessionId.size(), 32u);
    EXPECT_EQ(h->CompressionMethods, std::vector<uint8_t>{0});
    ExpectList(h->CipherSuites, w.suites, "cipher suites");

    std::vector<uint16_t> types;
    for (const auto& e : h->Extensions) types.push_back(e.Type);
    if (spec->ShuffleMode == Shuffle::kChrome) {
      // Same set; fixed places at the ends.
      auto a = types, b = w.ext_types;
      for (auto& t : a) t = IsGrease(t) ? G : t;
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      EXPECT_EQ(a, b);
      EXPECT_TRUE(IsGrease(types.front()));
      EXPECT_TRUE(IsGrease(types[types.size() - 2]));
      EXPECT_EQ(types.back(), kExtPadding);
    } else {
      ExpectList(types, w.ext_types, "extension order");
    }
    if (IsGrease(types.front())) {
      EXPECT_TRUE(h->Extensions.front().Data.empty());
      EXPECT_EQ(h->Extensions[types.size() - 2].Data, std::vector<uint8_t>{0});
      EXPECT_NE(h->Extensions.front().Type, h->Extensions[types.size() - 2].Type);
    }
    EXPECT_EQ(h->Find(kExtServerName)->Data, ServerNameBody("example.com"));
    ExpectList(*ParseU16ListBody(h->Find(kExtSupportedGroups)->Data, 2), w.groups, "groups");
    ExpectList(*ParseU16ListBody(h->Find(kExtSignatureAlgorithms)->Data, 2), w.sigalgs, "sigalgs");
    EXPECT_EQ(h->Find(kExtPreSharedKey), nullptr);
    if (w.alpn.empty()) {
      EXPECT_EQ(h->Find(kExtALPN), nullptr);
    } else {
      EXPECT_EQ(*ParseALPNBody(h->Find(kExtALPN)->Data), w.alpn);
    }
    if (w.versions.empty()) {  // TLS 1.2 only
      EXPECT_EQ(h->Find(kExtSupportedVersions), nullptr);
      EXPECT_EQ(h->Find(kExtKeyShare), nullptr);
      EXPECT_EQ(h->Find(kExtPadding), nullptr);
      EXPECT_TRUE(st->KeyShares.empty());
      EXPECT_EQ(st->Hello.Raw.size(), w.unpadded_len);
      for (uint16_t t : types) EXPECT_FALSE(IsGrease(t));
      for (const auto& e : h->Extensions) {
        std::vector<uint8_t> want;  // empty unless listed
        if (e.Type == kExtServerName || e.Type == kExtSupportedGroups || e.Type == kExtSignatureAlgorithms ||
            e.Type == kExtALPN)
          continue;  // checked above
        if (e.Type == kExtRenegotiationInfo) want = {0};
        if (e.Type == kExtECPointFormats) want = {1, 0};
        if (e.Type == kExtStatusRequest) want = {1, 0, 0, 0, 0};
        EXPECT_EQ(e.Data, want) << "extension " << e.Type;
      }
      continue;
    }
    ExpectList(*ParseU16ListBody(h->Find(kExtSupportedVersions)->Data, 1), w.versions, "versions");
    ExpectList(ShareGroups(*h->Find(kExtKeyShare)), w.shares, "key shares");
    // The groups' and the key share's GREASE are the same slot.
    auto groups = *ParseU16ListBody(h->Find(kExtSupportedGroups)->Data, 2);
    auto shares = ShareGroups(*h->Find(kExtKeyShare));
    if (IsGrease(groups[0])) {
      EXPECT_EQ(groups[0], shares[0]);
    }
    EXPECT_EQ(st->Hello.Raw.size(), 512u);
    EXPECT_EQ(h->Find(kExtPadding)->Data.size(), 512 - w.unpadded_len - 4);
  }
}

TEST(Presets, ServerNameAndPaddingRules) {
  auto spec = SpecFor(HelloEdge_85);
  struct Case {
    std::string name;
    bool sni;
    size_t total;
  } cases[] = {
      {"", false, 512},                           // L 279
      {"192.0.2.1", false, 512},                  // IP literals are not sent
      {"[2001:db8::1]", false, 512},
      {"fe80::1%eth0", false, 512},
      {std::string(223, 'a'), true, 511 + 1 + 4},  // L 511: padding body of 1 byte
      {std::string(224, 'a'), true, 512},          // L 512: no padding
      {std::string(300, 'a'), true, 588},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20) + " len " + std::to_string(c.name.size()));
    auto st = NewHandshakeState(*spec, c.name);
    ASSERT_TRUE(st.ok());
    auto h = ParseClientHello(st->Hello.Raw);
    EXPECT_EQ(h->Find(kExtServerName) != nullptr, c.sni);
    EXPECT_EQ(st->Hello.Raw.size(), c.total);
  }
}

TEST(Presets, ChromeOrderChangesPerHello) {
  auto spec = SpecFor(HelloChrome_106);
  std::set<std::vector<uint16_t>> orders;
  for (int i = 0; i < 8; i++) {
    auto st = NewHandshakeState(*spec, "example.com");
    std::vector<uint16_t> types;
    for (const auto& e : st->Hello.Extensions) types.push_back(IsGrease(e.Type) ? G : e.Type);
    EXPECT_EQ(types.front(), G);
    EXPECT_EQ(types[types.size() - 2], G);
    EXPECT_EQ(types.back(), kExtPadding);
    orders.insert(types);
  }
  EXPECT_GT(orders.size(), 1u);
}

TEST(Presets, RandomizedFollowsProjectWeights) {
  std::array<uint8_t, 32> seed{};
  for (int s = 0; s < 40; s++) {
    seed[0] = static_cast<uint8_t>(s);
    HelloSpec a = RandomizedSpec(seed, ProjectRandomizedWeights());
    HelloSpec b = RandomizedSpec(seed, ProjectRandomizedWeights());
    ASSERT_EQ(a.CipherSuites, b.CipherSuites);  // same seed, same shape
    EXPECT_EQ(a.KeyShares, std::vector<uint16_t>{kX25519});
    EXPECT_TRUE(TLS13Suite(a.CipherSuites.front()) != nullptr);
    for (uint16_t c : a.CipherSuites) EXPECT_TRUE(c != 0x0005 && c != 0xC011 && c != 0xC007);
    auto st = NewHandshakeState(a, "example.com");
    ASSERT_TRUE(st.ok());
    auto h = ParseClientHello(st->Hello.Raw);
    ASSERT_TRUE(h.ok());
    for (const auto& e : h->Extensions) EXPECT_FALSE(IsGrease(e.Type));
    EXPECT_NE(h->Find(kExtSupportedVersions), nullptr);
    EXPECT_EQ(h->Find(kExtCompressCertificate), nullptr);
  }
}

TEST(HandshakeState, X25519SecretMatchesPeer) {
  auto st = NewHandshakeState(*SpecFor(HelloFirefox_105), "example.com");
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st->KeyShares.size(), 2u);  // x25519 and P-256, both kept
  auto peer = GenerateKeyShare(kX25519);
  auto mine = st->X25519SharedSecret(peer->Public);
  ASSERT_TRUE(mine.ok());
  auto theirs = KeyShareSecret(*peer, st->KeyShares[0].Public);
  EXPECT_EQ(*mine, *theirs);
  EXPECT_EQ(st->X25519PrivateKey().size(), 32u);
}

}  // namespace
}  // namespace core::tls::uclient
