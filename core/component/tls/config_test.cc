/*
 * Tests the custom certificate list with its cached pool, the fingerprint pin and the loading of
 * key pairs, on certificate sets made afresh by MakePKI. The pin tests call the
 * VerifyPeerCertificate callback directly with DER chains, so no connection is needed. An Error
 * converts to true when it holds a failure, so EXPECT_FALSE on one means success throughout.
 */
#include "core/component/tls/config.h"

#include <gtest/gtest.h>

#include "core/component/tls/test_certs.h"

namespace core::tls {
namespace {

// The custom list belongs to the process, so it is emptied on both sides of each test:
// certificates left behind would make the null pool checks depend on test order.
class CustomCertTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetCertificate(); }
  void TearDown() override { ResetCertificate(); }
  static std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
};

TEST_F(CustomCertTest, AddCertificateAcceptsPemAndDerAndRefusesTheRest) {
  const test::TestPKI pki = test::MakePKI();
  // Parses as a certificate, but one byte remains after it, which the DER path refuses.
  std::string der_trailing = Text(pki.root.der) + "x";
  struct Case {
    const char* name;
    std::string text;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"empty", "", "certificate is empty"},
      {"garbage", "not a certificate", "add certificate failed"},
      {"pem block without certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "add certificate failed"},
      {"der with trailing byte", der_trailing, "add certificate failed"},
      {"pem", pki.root.cert_pem, nullptr},
      {"der", Text(pki.intermediate.der), nullptr},
  };
  // Nothing is reset between cases, so accepted certificates pile up in the list; the outcome of a
  // case depends on its own text alone.
  for (const auto& c : cases) {
    Error err = AddCertificate(c.text);
    if (c.err) {
      EXPECT_EQ(err.Message(), c.err) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    }
  }
}

TEST_F(CustomCertTest, PoolExistsOnlyWithCertificatesAndIsReplacedOnAdd) {
  // Null stands for the default trust, so a configuration made without custom certificates carries
  // no pool.
  EXPECT_EQ(getCertPool(), nullptr);
  EXPECT_EQ(GetDefaultTLSConfig()->RootCAs, nullptr);

  const test::TestPKI a = test::MakePKI(), b = test::MakePKI();
  ASSERT_FALSE(AddCertificate(a.root.cert_pem));
  CertPoolPtr first = getCertPool();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(getCertPool(), first);  // built once, then shared
  EXPECT_EQ(GetDefaultTLSConfig()->RootCAs, first);

  // The add clears the cached pool, and the next getCertPool builds another that holds both roots.
  // Since first is still held here, its address cannot be reused, which makes comparing the
  // pointers meaningful.
  ASSERT_FALSE(AddCertificate(b.root.cert_pem));
  CertPoolPtr second = getCertPool();
  EXPECT_NE(second, first);  // the old pool stays valid for whoever holds it
  ASSERT_NE(first->Store(), nullptr);

  ResetCertificate();
  EXPECT_EQ(getCertPool(), nullptr);
}

TEST_F(CustomCertTest, SetCustomCertificatesSkipsFailingEntries) {
  const test::TestPKI a = test::MakePKI();
  SetCustomCertificates({"bad", a.root.cert_pem});
  EXPECT_NE(getCertPool(), nullptr);
  // The valid root of the call before is gone, because each call resets first; with the only entry
  // failing, the list stays empty.
  SetCustomCertificates({"bad"});
  EXPECT_EQ(getCertPool(), nullptr);
}

TEST(FingerprintPin, PinTextForms) {
  const test::TestPKI pki = test::MakePKI();
  const std::string hex = test::Sha256Hex(pki.leaf.der);
  const std::string colons = test::Sha256Hex(pki.leaf.der, true);
  // The full pin has 64 hex digits. Dropping two gives 31 bytes and adding two gives 33: both
  // decode and then fail on length. Adding one digit gives 65: 32 pairs decode, then the last
  // digit is checked, so "g" is reported as a bad byte and "a" as an odd length. Spaces are
  // trimmed at the ends only, so one after ten digits reaches the decoder.
  struct Case {
    const char* name;
    std::string pin;
    const char* err;
  } cases[] = {
      {"plain", hex, nullptr},
      {"colons and surrounding space", "  " + colons + "\t\n", nullptr},
      {"upper case", [&] {
         std::string u = hex;
         for (auto& ch : u) ch = static_cast<char>(toupper(ch));
         return u;
       }(), nullptr},
      {"31 bytes", hex.substr(2), "fingerprint string length error,need sha256 fingerprint"},
      {"33 bytes", hex + "ab", "fingerprint string length error,need sha256 fingerprint"},
      {"inner space", hex.substr(0, 10) + " " + hex.substr(10), "encoding/hex: invalid byte: U+0020 ' '"},
      {"not hex", "zz" + hex.substr(2), "encoding/hex: invalid byte: U+007A 'z'"},
      {"odd length", hex + "a", "encoding/hex: odd length hex string"},
      {"odd length, bad last byte", hex + "g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"control byte", std::string("a\x01") + hex.substr(2), "encoding/hex: invalid byte: U+0001"},
  };
  for (const auto& c : cases) {
    // A null configuration makes the function create one, and a pin that does not decode fails
    // here, before any certificate is seen.
    auto r = GetSpecifiedFingerprintTLSConfig(nullptr, c.pin);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_TRUE((*r)->InsecureSkipVerify);
      // The leaf is alone at index 0, so a matching digest is enough and no link is checked.
      EXPECT_FALSE((*r)->VerifyPeerCertificate({pki.leaf.der})) << c.name;
    }
  }
}

TEST(FingerprintPin, CheckLooksAtEveryPresentedCertificate) {
  const test::TestPKI pki = test::MakePKI();
  auto given = std::make_shared<Config>();
  given->ServerName = "example.org";
  auto r = GetSpecifiedFingerprintTLSConfig(given, test::Sha256Hex(pki.intermediate.der));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, given);  // the given configuration is turned, not copied
  EXPECT_EQ(given->ServerName, "example.org");
  // A reference to the callback stored in given, which must stay alive and unchanged while check
  // is used.
  const auto& check = given->VerifyPeerCertificate;
  std::vector<uint8_t> junk = {1, 2, 3};
  // The pin matches at index 1, so the leaf must also be issued and signed by the intermediate.
  EXPECT_FALSE(check({pki.leaf.der, pki.intermediate.der}));
  // The junk is dropped before positions are counted: the intermediate again sits at index 1,
  // directly above the leaf, and the link check compares those two.
  EXPECT_FALSE(check({pki.leaf.der, junk, pki.intermediate.der}));  // unparsable ones are skipped
  EXPECT_FALSE(check({pki.intermediate.der}));  // presented alone, it is the leaf
  // The root did sign the intermediate, but its own digest is not the pinned one, and only a
  // certificate that is itself presented can match.
  EXPECT_TRUE(check({pki.leaf.der, pki.root.der}).Is(ErrFingerprintMismatch));
  EXPECT_EQ(check({}).Message(), "certificate fingerprints do not match");
  // The pinned intermediate appended to a leaf it did not sign is refused.
  const test::TestPKI other = test::MakePKI();
  // The digest does match at index 1 here, so the refusal comes from the link check and not from
  // the comparison of digests.
  EXPECT_TRUE(check({other.leaf.der, pki.intermediate.der}).Is(ErrFingerprintMismatch));
}

TEST(KeyPair, ParsesAndChecksTheKey) {
  const test::TestPKI pki = test::MakePKI(), other = test::MakePKI();
  auto ok = X509KeyPair(pki.ChainPEM(), pki.leaf.key_pem);
  ASSERT_TRUE(ok.ok());
  // Chain leaves out the leaf, so a leaf and one intermediate give a size of 1.
  EXPECT_EQ(ok->Chain().size(), 1u);
  // The other key parses well; it fails only when compared with the leaf's public key.
  EXPECT_EQ(X509KeyPair(pki.ChainPEM(), other.leaf.key_pem).error().Message(),
            "tls: private key does not match public key");
  // The certificate input is judged first, so the valid key is never read.
  EXPECT_EQ(X509KeyPair("", pki.leaf.key_pem).error().Message(),
            "tls: failed to find any PEM data in certificate input");
}

// A pair loaded by net::ParseCert becomes a certificate that shares its
// objects and outlives the pair.
TEST(KeyPair, CertificateOfALoadedPair) {
  const test::TestPKI pki = test::MakePKI();
  // Starts as an error, so the ok() check below can pass only if the block assigned a certificate.
  Result<Certificate> c = Error::New("unset");
  x509_st* leaf = nullptr;
  x509_st* intermediate = nullptr;
  evp_pkey_st* key = nullptr;
  {
    Result<net::CertificatePair> pair = net::ParseCert(pki.ChainPEM(), pki.leaf.key_pem);
    ASSERT_TRUE(pair.ok()) << pair.error().Message();
    // Plain pointers that hold no reference, kept to compare identity after the pair is gone.
    leaf = pair->chain[0].get();
    intermediate = pair->chain[1].get();
    key = pair->key.get();
    c = CertificateOf(*pair);
  }
  // The pair has been destroyed by now, and the objects live on through the references
  // CertificateOf took.
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Leaf(), leaf);
  EXPECT_EQ(c->Chain(), std::vector<x509_st*>{intermediate});
  EXPECT_EQ(c->PrivateKey(), key);
  // The empty chain is tested before its front is looked at, so a default pair gives an error.
  EXPECT_EQ(CertificateOf(net::CertificatePair{}).error().Message(), "tls: empty certificate pair");
}

}  // namespace
}  // namespace core::tls
