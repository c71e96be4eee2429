// Full handshakes of the engine against OpenSSL's own TLS 1.3 server, bytes
// pumped through memory, for every TLS 1.3 preset.
#include "core/component/tls/uclient/engine.h"

#include <gtest/gtest.h>

#include <cstring>

#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include "core/component/tls/uclient/test_peer.h"

namespace core::tls::uclient {
namespace {

using testing::KeyCert;
using testing::MakeCert;
using testing::MemServer;

using testing::Pki;
using testing::TrustingConfig;

// The list keeps pointers, so HelloRandomized() has to return a reference to an object that
// outlives the tests.
const std::vector<const ClientHelloID*> kTLS13Presets = {&HelloChrome_106, &HelloFirefox_105, &HelloSafari_16_0,
                                                         &HelloIOS_14,     &HelloEdge_85,     &HelloQQ_11_1,
                                                         &HelloRandomized()};

// Handshake, then 1 MiB sent and echoed back, with a server-requested key
// update halfway.
TEST(EngineHandshake, EveryPresetEchoesOneMiB) {
  Pki pki;
  std::vector<uint8_t> data(1 << 20);
  RAND_bytes(data.data(), static_cast<int>(data.size()));
  for (const ClientHelloID* id : kTLS13Presets) {
    SCOPED_TRACE(id->Str());
    MemServer server(pki.leaf);
    Engine e(TrustingConfig(pki), *id);
    ASSERT_FALSE(server.Handshake(e)) << server.Handshake(e).Message();
    ConnectionState cs = e.ConnState();
    EXPECT_EQ(cs.Version, kVersionTLS13);
    bool offers_alpn = e.State().Hello.Find(kExtALPN) != nullptr;
    // The expected protocol depends on the hello that was built: a preset carrying the ALPN
    // extension must end up with h2, one without it with an empty string.
    EXPECT_EQ(cs.NegotiatedProtocol, offers_alpn ? "h2" : "");
    ASSERT_EQ(e.PeerCertificates().Certs.size(), 1u);

    bool updated = false;
    auto got = server.EchoRoundTrip(e, data, [&](size_t sent) {
      // The callback gets the number of bytes sent so far, and updated makes it act once, when the
      // count first passes 524288 of the 1048576. SSL_KEY_UPDATE_REQUESTED has the server change
      // its own sending key and ask the engine to do the same, so the rest of the echo uses new
      // keys both ways.
      if (!updated && sent > data.size() / 2) {
        SSL_key_update(server.ssl(), SSL_KEY_UPDATE_REQUESTED);
        updated = true;
      }
    });
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(got->size(), data.size());
    EXPECT_TRUE(*got == data);
  }
}

TEST(EngineHandshake, LeafKeyTypes) {
  // Ed25519 leaves are left out: no preset offers 0807, so OpenSSL's server
  // refuses to sign with one.
  for (const char* type : {"p256", "p384", "rsa"}) {
    SCOPED_TRACE(type);
    Pki pki(type);
    MemServer server(pki.leaf);
    Engine e(TrustingConfig(pki), HelloChrome_106);
    Error err = server.Handshake(e);
    EXPECT_FALSE(err) << err.Message();
  }
}

// Each case alters one thing in the config: the expected name, the trusted root, or the name left
// empty. The last one pins down that an empty server name is refused and does not switch the name
// check off.
TEST(EngineHandshake, RefusesBadCertificates) {
  Pki pki, other;
  struct Case {
    const char* name;
    Config config;
  } cases[] = {
      {"wrong host name", TrustingConfig(pki, "other.example")},
      {"untrusted root", TrustingConfig(other)},
      {"no server name", TrustingConfig(pki, "")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemServer server(pki.leaf);
    Engine e(c.config, HelloChrome_106);
    Error err = server.Handshake(e);
    ASSERT_TRUE(err);
    EXPECT_FALSE(e.HandshakeComplete());
    // A fatal alert is queued for the server.
    auto out = e.Output();
    ASSERT_GE(out.size(), 5u);
  }
}

// The callback sees the parsed chain and its verdict decides, with standard
// verification switched off.
TEST(EngineHandshake, VerifyCallbackReplacesStandardVerification) {
  // The config trusts the wrong root and expects the wrong name, so the accepting pass can succeed
  // only if the standard checks are really off.
  Pki pki, other;
  for (bool accept : {true, false}) {
    MemServer server(pki.leaf);
    Config c = TrustingConfig(other, "not-the-name");
    c.InsecureSkipVerify = true;
    size_t seen = 0;
    c.VerifyPeerCertificate = [&](const std::vector<std::vector<uint8_t>>& raw, const CertChain& chain) {
      seen = chain.Certs.size();
      EXPECT_EQ(raw.size(), chain.Certs.size());
      return accept ? Error() : Error::New("rejected by callback");
    };
    Engine e(c, HelloSafari_16_0);
    Error err = server.Handshake(e);
    // seen restarts at 0 in each pass, so 1 shows both that the callback ran and that it was given
    // the single leaf.
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(!err, accept) << err.Message();
  }
}

// A server limited to P-384 makes every preset go through a HelloRetryRequest.
TEST(EngineHandshake, HelloRetryRequestToP384) {
  Pki pki;
  for (const ClientHelloID* id : kTLS13Presets) {
    SCOPED_TRACE(id->Str());
    MemServer server(pki.leaf, "P-384");
    Engine e(TrustingConfig(pki), *id);
    Error err = server.Handshake(e);
    ASSERT_FALSE(err) << err.Message();
    const Extension* ks = e.State().Hello.Find(kExtKeyShare);
    ASSERT_NE(ks, nullptr);
    // The key_share body opens with a two-byte list length, so bytes 2 and 3 hold the first
    // entry's group: 00 18 for P-384, which is 24.
    EXPECT_EQ(ks->Data[2] << 8 | ks->Data[3], kSecp384r1);  // the second hello's only share
    const uint8_t msg[] = {'p', 'i', 'n', 'g'};
    ASSERT_FALSE(e.Write(msg));
    ASSERT_FALSE(server.Pump(e));
    char buf[8];
    EXPECT_EQ(SSL_read(server.ssl(), buf, sizeof(buf)), 4);
  }
}

// The bytes sent are the edited raw hello: a changed session ID is what the
// server echoes, and the handshake still completes.
TEST(EngineHandshake, EditedRawHelloIsSentAndHashed) {
  Pki pki;
  MemServer server(pki.leaf);
  Engine e(TrustingConfig(pki), HelloChrome_106);
  // The hello must be built before it can be edited, and Handshake then sends it as left here.
  // Both sides derive their keys from a hash over the hello, so hashing anything but the edited
  // bytes would make the handshake fail.
  ASSERT_FALSE(e.BuildHandshakeState());
  auto& raw = e.State().Hello.Raw;
  // The session ID starts at offset 39, after 4 bytes of handshake header, 2 of version, 32 of
  // random and 1 of length. The loop writes offsets 39 to 70, which needs a preset with a 32-byte
  // session ID.
  for (int i = 0; i < 32; i++) raw[39 + i] = static_cast<uint8_t>(i);
  Error err = server.Handshake(e);
  ASSERT_FALSE(err) << err.Message();
}

// Replacing ALPN and building again changes what is offered.
TEST(EngineHandshake, ALPNReplacedAndRebuilt) {
  Pki pki;
  MemServer server(pki.leaf);
  Engine e(TrustingConfig(pki), HelloChrome_106);
  ASSERT_FALSE(e.BuildHandshakeState());
  e.State().Hello.SetExtension(kExtALPN, ALPNBody({"http/1.1"}));
  ASSERT_FALSE(e.BuildHandshakeState());
  // Without h2 the ALPN list loses three bytes (a length byte and two letters), so the padding
  // must grow by as much for the hello to stay at 512.
  EXPECT_EQ(e.State().Hello.Raw.size(), 512u);  // padding recomputed
  Error err = server.Handshake(e);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(e.ConnState().NegotiatedProtocol, "http/1.1");  // h2 is no longer offered
}

TEST(EngineHandshake, CloseNotifyEndsTheStream) {
  Pki pki;
  MemServer server(pki.leaf);
  Engine e(TrustingConfig(pki), HelloEdge_85);
  ASSERT_FALSE(server.Handshake(e));
  // SSL_shutdown leaves the close_notify in the server's outgoing memory; the engine learns of it
  // when Pump carries the bytes over.
  SSL_shutdown(server.ssl());
  ASSERT_FALSE(server.Pump(e));
  EXPECT_TRUE(e.PeerClosed());
}

TEST(CertificateCompression, ZlibRoundTripAndLimits) {
  Pki pki;
  std::vector<uint8_t> der(i2d_X509(pki.leaf.cert, nullptr));
  // i2d_X509 moves the pointer it is given past the bytes it wrote, so it gets a copy and not the
  // vector's own pointer.
  uint8_t* p = der.data();
  i2d_X509(pki.leaf.cert, &p);
  // Certificate message body: empty context, one entry without extensions.
  std::vector<uint8_t> body = {0, 0, 0, 0};
  // An entry is a three-byte length, the DER and a two-byte extensions length. A 400-byte
  // certificate gives an entry of 405, stored as 00 01 95, and a body of 409 bytes.
  size_t entry = der.size() + 5;
  body[1] = static_cast<uint8_t>(entry >> 16), body[2] = static_cast<uint8_t>(entry >> 8),
  body[3] = static_cast<uint8_t>(entry);
  body.insert(body.end(), {static_cast<uint8_t>(der.size() >> 16), static_cast<uint8_t>(der.size() >> 8),
                           static_cast<uint8_t>(der.size())});
  body.insert(body.end(), der.begin(), der.end());
  body.insert(body.end(), {0, 0});

  std::vector<uint8_t> z(compressBound(body.size()));
  // zl goes in as the room available in z and comes out as the compressed size. z must be cut to
  // it because the lambda below writes z.size() as the data length.
  uLongf zl = z.size();
  ASSERT_EQ(compress(z.data(), &zl, body.data(), body.size()), Z_OK);
  z.resize(zl);
  // Builds a CompressedCertificate body: algorithm (2 bytes), announced plain length (3),
  // compressed length (3), then the data. The announced length is a parameter so that the bad
  // cases can misstate it while the zlib data stays intact.
  auto compressed = [&](uint16_t alg, uint32_t announced) {
    std::vector<uint8_t> m = {static_cast<uint8_t>(alg >> 8), static_cast<uint8_t>(alg),
                              static_cast<uint8_t>(announced >> 16), static_cast<uint8_t>(announced >> 8),
                              static_cast<uint8_t>(announced), static_cast<uint8_t>(z.size() >> 16),
                              static_cast<uint8_t>(z.size() >> 8), static_cast<uint8_t>(z.size())};
    m.insert(m.end(), z.begin(), z.end());
    return m;
  };
  uint8_t alert = 0;
  auto ok = DecompressCertificate(compressed(1, static_cast<uint32_t>(body.size())), {1}, alert);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // The result carries four bytes, the size of a handshake header, ahead of the body; the
  // comparison and the parser both skip them.
  EXPECT_TRUE(std::equal(ok->begin() + 4, ok->end(), body.begin(), body.end()));
  auto chain = ParseCertificateMsg(std::span(*ok).subspan(4), alert);
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ(chain->Raw[0], der);

  struct Bad {
    const char* name;
    uint16_t alg;
    uint32_t announced;
    std::vector<uint16_t> offered;
  } bad[] = {
      {"algorithm not offered", 1, static_cast<uint32_t>(body.size()), {2}},
      {"announced too long", 1, static_cast<uint32_t>(body.size() + 1), {1}},
      {"announced too short", 1, static_cast<uint32_t>(body.size() - 1), {1}},
      {"over the size limit", 1, static_cast<uint32_t>(kMaxCertificateMessage + 1), {1}},
      {"brotli data that is zlib", 2, static_cast<uint32_t>(body.size()), {2}},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    // Cleared so that the value left by an earlier case cannot satisfy the check for 42,
    // bad_certificate.
    alert = 0;
    EXPECT_FALSE(DecompressCertificate(compressed(b.alg, b.announced), b.offered, alert).ok());
    EXPECT_EQ(alert, 42);
  }
}

}  // namespace
}  // namespace core::tls::uclient

namespace core::tls::uclient {
namespace {

// Signs the content TLS 1.3 lays down for CertificateVerify: 64 spaces, the context string, a zero
// byte and the transcript hash. sizeof(kContext) is 34 because it counts the string's closing
// zero, which serves as that zero byte; with a 32-byte hash the message is 130 bytes long. pss
// applies to RSA keys and must be false for EC ones.
std::vector<uint8_t> SignCV(EVP_PKEY* key, const EVP_MD* md, bool pss, std::span<const uint8_t> hash) {
  static constexpr char kContext[] = "TLS 1.3, server CertificateVerify";
  std::vector<uint8_t> msg(64 + sizeof(kContext) + hash.size(), 0x20);
  std::memcpy(msg.data() + 64, kContext, sizeof(kContext));
  std::memcpy(msg.data() + 64 + sizeof(kContext), hash.data(), hash.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestSignInit(ctx, &pctx, md, nullptr, key);
  if (pss) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  size_t len = 0;
  // The first call gives an upper bound. A DER-encoded ECDSA signature can come out shorter, so
  // sig is cut to the length the second call reports.
  EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size());
  std::vector<uint8_t> sig(len);
  EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

// The signature check the engine runs on CertificateVerify: only a good
// signature by the leaf's key, with a scheme offered and allowed in TLS 1.3.
TEST(CertificateVerify, RefusesBadSignatures) {
  Pki ec, rsa("rsa"), other;
  std::vector<uint8_t> hash(32, 0x5A);
  // 0x0401 is listed although TLS 1.3 bars it here, so that the PKCS #1 case tests that rule and
  // not a missing offer. 0x0503 is absent for the "scheme not offered" case.
  const std::vector<uint16_t> offered = {0x0403, 0x0804, 0x0401};
  auto ec_sig = SignCV(ec.leaf.key, EVP_sha256(), false, hash);
  auto rsa_pss = SignCV(rsa.leaf.key, EVP_sha256(), true, hash);
  auto rsa_pkcs1 = SignCV(rsa.leaf.key, EVP_sha256(), false, hash);
  auto flipped = ec_sig;
  flipped[flipped.size() / 2] ^= 1;
  auto other_hash = hash;
  other_hash[0] ^= 1;
  struct Case {
    const char* name;
    X509* leaf;
    uint16_t scheme;
    std::vector<uint8_t> sig;
    std::vector<uint8_t> hash;
    bool ok;
  } cases[] = {
      {"ecdsa good", ec.leaf.cert, 0x0403, ec_sig, hash, true},
      {"rsa-pss good", rsa.leaf.cert, 0x0804, rsa_pss, hash, true},
      {"flipped byte", ec.leaf.cert, 0x0403, flipped, hash, false},
      {"other transcript", ec.leaf.cert, 0x0403, ec_sig, other_hash, false},
      {"other key's certificate", other.leaf.cert, 0x0403, ec_sig, hash, false},
      {"pkcs1 is not for TLS 1.3", rsa.leaf.cert, 0x0401, rsa_pkcs1, hash, false},
      {"scheme not offered", ec.leaf.cert, 0x0503, ec_sig, hash, false},
      {"scheme for another key type", ec.leaf.cert, 0x0804, ec_sig, hash, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = VerifyCertificateVerify(c.leaf, c.scheme, c.sig, c.hash, offered);
    EXPECT_EQ(!err, c.ok) << err.Message();
  }
}

}  // namespace
}  // namespace core::tls::uclient
