#include "core/component/tls/reality/session_id.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include "core/component/tls/reality/verifier.h"
#include "core/component/tls/uclient/presets.h"
#include "core/component/tls/uclient/test_peer.h"
#include "tests/reality_server/server.h"

namespace core::tls::reality {
namespace {

namespace rs = core::test::reality;

TEST(SessionIdPlaintext, Layout) {
  struct Case {
    uint64_t time;
    std::array<uint8_t, 8> short_id;
    std::array<uint8_t, 16> want;
  };
  const Case cases[] = {
      // 2024-01-01T00:00:00Z, no short ID.
      {1704067200, {}, {1, 8, 2, 0x00, 0x65, 0x92, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}},
      // After 2106 bits 32-39 land in byte 3; bytes 0-2 always carry the version.
      {0xFFAB'CDEF'0123'4567ull, {0xAA, 0xBB, 0, 0, 0, 0, 0, 0x01},
       {1, 8, 2, 0xEF, 0x01, 0x23, 0x45, 0x67, 0xAA, 0xBB, 0, 0, 0, 0, 0, 0x01}},
  };
  for (const auto& c : cases) EXPECT_EQ(SessionIdPlaintext(c.time, c.short_id), c.want) << c.time;
}

TEST(ChooseAEAD, FirstKnownSuiteDecides) {
  using enum AEADKind;
  struct Case {
    std::vector<uint16_t> suites;
    AEADKind want;
  };
  const Case cases[] = {
      {{0x8A8A, 0x1301, 0x1302, 0x1303}, kAES256GCM},  // GREASE skipped
      {{0x1303, 0x1301}, kChaCha20Poly1305},
      {{0x1234, 0xC02C}, kAES256GCM},  // unknown skipped
      {{0xCCA9, 0xC02B}, kChaCha20Poly1305},
      {{0x009C, 0x1301}, kChaCha20Poly1305},  // known but not in the AES list
      {{0xC030}, kAES256GCM},
      {{}, kChaCha20Poly1305},
      {{0x0A0A, 0x1234}, kChaCha20Poly1305},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseAEAD(c.suites), c.want) << c.suites.size();
}

uclient::HandshakeState NewState(const uclient::ClientHelloID& id) {
  Result<uclient::HelloSpec> spec = uclient::SpecFor(id);
  EXPECT_TRUE(spec.ok());
  Result<uclient::HandshakeState> st = uclient::NewHandshakeState(*spec, "example.com");
  EXPECT_TRUE(st.ok());
  return std::move(*st);
}

// The server opens what the client sealed: same key, same AEAD, and the
// additional data is the message with a zero session ID (the server zeroes
// it before opening, so a client that used the sealed ID would fail here).
TEST(SealClientHello, ServerOpensEveryPreset) {
  const uclient::ClientHelloID ids[] = {uclient::HelloChrome_106, uclient::HelloFirefox_105,
                                        uclient::HelloSafari_16_0, uclient::HelloIOS_14,
                                        uclient::HelloEdge_85, uclient::HelloQQ_11_1, uclient::HelloRandomized()};
  auto [priv, pub] = rs::NewX25519KeyPair();
  for (const auto& id : ids) {
    uclient::HandshakeState st = NewState(id);
    RealityConfig cfg{pub, {1, 2, 3, 4, 5, 6, 7, 8}};
    Result<SealedHello> sealed = SealClientHello(st, cfg, 1704067200);
    ASSERT_TRUE(sealed.ok()) << id.Str() << ": " << sealed.error().Message();
    EXPECT_EQ(sealed->aead, ChooseAEAD(st.Hello.CipherSuites));

    std::optional<rs::Token> t = rs::OpenClientHello(st.Hello.Raw, priv);
    ASSERT_TRUE(t) << id.Str();
    EXPECT_EQ(t->version, (std::array<uint8_t, 3>{1, 8, 2}));
    EXPECT_EQ(t->unix_time, 1704067200u);
    EXPECT_EQ(t->short_id, cfg.ShortID);
    EXPECT_EQ(t->auth_key, sealed->auth_key);

    // Recomputing the seal over the zeroed message gives the bytes on the wire.
    std::vector<uint8_t> zeroed = st.Hello.Raw;
    std::fill_n(zeroed.begin() + kSessionIdOffset, 32, 0);
    auto again = Seal(sealed->aead, sealed->auth_key, std::span(st.Hello.Random).subspan(20, 12),
                      SessionIdPlaintext(1704067200, cfg.ShortID), zeroed);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(std::equal(again->begin(), again->end(), st.Hello.Raw.begin() + kSessionIdOffset));
    // Still a well-formed hello whose session ID is the sealed one.
    Result<uclient::ClientHelloMsg> parsed = uclient::ParseClientHello(st.Hello.Raw);
    ASSERT_TRUE(parsed.ok());
    EXPECT_TRUE(std::equal(again->begin(), again->end(), parsed->SessionId.begin()));
  }
  // Another server key opens nothing.
  uclient::HandshakeState st = NewState(uclient::HelloChrome_106);
  ASSERT_TRUE(SealClientHello(st, RealityConfig{pub, {}}, 1).ok());
  EXPECT_FALSE(rs::OpenClientHello(st.Hello.Raw, rs::NewX25519KeyPair().first));
}

TEST(SealClientHello, NoSharedSecretIsNilAuthKey) {
  auto pub = rs::NewX25519KeyPair().second;
  {  // a hello without an x25519 share
    uclient::HandshakeState st = NewState(uclient::HelloChrome_106);
    std::erase_if(st.KeyShares, [](const uclient::KeyShareKey& k) { return k.Group == uclient::kX25519; });
    Result<SealedHello> r = SealClientHello(st, RealityConfig{pub, {}}, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrNilAuthKey));
    EXPECT_EQ(r.error().Message(), "nil auth_key");
  }
  {  // a low-order server key: X25519 gives all zeros, which is no secret
    uclient::HandshakeState st = NewState(uclient::HelloChrome_106);
    Result<SealedHello> r = SealClientHello(st, RealityConfig{{}, {}}, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrNilAuthKey));
  }
}

// Ed25519 certificate whose signature field is replaced by mac (64 bytes).
uclient::CertChain Ed25519Chain(const std::function<void(uint8_t*, EVP_PKEY*)>& fill_sig) {
  uclient::testing::KeyCert kc;
  uclient::testing::MakeCert(kc, "ed25519", "reality", nullptr, "");
  unsigned char* der = nullptr;
  int len = i2d_X509(kc.cert, &der);
  std::vector<uint8_t> raw(der, der + len);
  OPENSSL_free(der);
  fill_sig(raw.data() + raw.size() - 64, kc.key);
  uclient::CertChain chain;
  const unsigned char* p = raw.data();
  chain.Certs.emplace_back(d2i_X509(nullptr, &p, static_cast<long>(raw.size())));
  chain.Raw.push_back(std::move(raw));
  return chain;
}

TEST(Verifier, HmacOfEd25519KeyAuthenticates) {
  AuthKey key{};
  key[0] = 7;
  auto hmac_into = [&](const AuthKey& k) {
    return [k](uint8_t* sig, EVP_PKEY* pkey) {
      uint8_t pub[32];
      size_t n = 32;
      EVP_PKEY_get_raw_public_key(pkey, pub, &n);
      unsigned len = 0;
      HMAC(EVP_sha512(), k.data(), 32, pub, n, sig, &len);
    };
  };
  realityVerifier good{"example.com", key, false};
  EXPECT_FALSE(good.VerifyPeerCertificate(Ed25519Chain(hmac_into(key))));
  EXPECT_TRUE(good.verified);

  // HMAC under another key: checked as an ordinary certificate, which this
  // self-signed one is not.
  AuthKey other = key;
  other[31] ^= 1;
  realityVerifier bad{"example.com", key, false};
  Error err = bad.VerifyPeerCertificate(Ed25519Chain(hmac_into(other)));
  EXPECT_TRUE(err);
  EXPECT_NE(err.Message().find("failed to verify certificate"), std::string::npos) << err.Message();
  EXPECT_FALSE(bad.verified);

  // The same HMAC on a non-Ed25519 key is never taken.
  uclient::testing::KeyCert ec;
  uclient::testing::MakeCert(ec, "p256", "reality", nullptr, "");
  uclient::CertChain chain;
  chain.Certs.emplace_back(X509_dup(ec.cert));
  realityVerifier ecv{"example.com", key, false};
  EXPECT_TRUE(ecv.VerifyPeerCertificate(chain));
  EXPECT_FALSE(ecv.verified);
}

}  // namespace
}  // namespace core::tls::reality
