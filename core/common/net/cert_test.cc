/*
 * Checks certificate loading by generating real pairs, writing them out as PEM and feeding them
 * back as text, as files and in combinations that must fail. The PEMOf helpers do the writing, so
 * no key material is stored with the tests. A separate last test checks WebSocket masking against
 * its byte-by-byte definition.
 */
#include "core/common/net/cert.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>

#include "core/common/net/websocket_mask.h"
#include "core/testing/peer.h"

namespace core::net {
namespace {

std::string PEMOf(x509_st* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string PEMOf(evp_pkey_st* key) {
  BIO* b = BIO_new(BIO_s_mem());
  // The null cipher leaves the key unencrypted, so it can be read back without a passphrase.
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

TEST(ParseCertTest, RandomPairIsFreshRSA2048WithSerialOne) {
  auto a = ParseCert("", "");
  auto b = ParseCert("", "");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b);
  ASSERT_EQ(a->chain.size(), 1u);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get_serialNumber(a->chain[0].get())), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(a->key.get()), 2048);
  EXPECT_EQ(EVP_PKEY_get_id(a->key.get()), EVP_PKEY_RSA);
  // Compared with 1 because EVP_PKEY_eq also has negative results for keys it cannot compare; only
  // 1 means equal.
  EXPECT_NE(EVP_PKEY_eq(a->key.get(), b->key.get()), 1);
  EXPECT_EQ(X509_verify(a->chain[0].get(), a->key.get()), 1);  // self-signed
}

TEST(ParseCertTest, TextThenFilesThenCombinedError) {
  auto pair = *ParseCert("", "");
  const std::string cert_pem = PEMOf(pair.chain[0].get());
  const std::string key_pem = PEMOf(pair.key.get());

  auto from_text = ParseCert(cert_pem, key_pem);
  ASSERT_TRUE(from_text) << from_text.error().Message();
  EXPECT_EQ(X509_cmp(from_text->chain[0].get(), pair.chain[0].get()), 0);

  test::TempDir dir;
  const std::string cert_path = dir.Write("cert.pem", cert_pem), key_path = dir.Write("key.pem", key_pem);
  auto from_files = ParseCert(cert_path, key_path);
  ASSERT_TRUE(from_files) << from_files.error().Message();
  EXPECT_EQ(X509_cmp(from_files->chain[0].get(), pair.chain[0].get()), 0);

  // A key of another pair does not belong to the certificate.
  auto other = *ParseCert("", "");
  // Fails in both passes: the text parses but the key does not match, and PEM text is no path to
  // an existing file.
  EXPECT_FALSE(ParseCert(cert_pem, PEMOf(other.key.get())));

  auto garbage = ParseCert("not a cert", "not a key");
  ASSERT_FALSE(garbage);
  const std::string text = garbage.error().Message();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("parse certificate failed, maybe format error:", 0), 0u) << text;
  EXPECT_NE(text.find("certificate input"), std::string::npos) << text;
  EXPECT_NE(text.find(", or path error: open not a cert"), std::string::npos) << text;

  // A certificate file with the key as text that does not belong to it: the
  // key's text is never repeated in the error.
  const std::string other_key = PEMOf(other.key.get());
  // The certificate path is not PEM, so the text pass fails; the file pass then opens the
  // certificate but tries the key text as a path. That is the case where the key could end up in
  // the message.
  auto mixed = ParseCert(cert_path, other_key);
  ASSERT_FALSE(mixed);
  const std::string mixed_text = mixed.error().Message();
  EXPECT_EQ(mixed_text.find("PRIVATE KEY"), std::string::npos) << mixed_text;
  EXPECT_NE(mixed_text.find("path error: open <PEM text>: "), std::string::npos) << mixed_text;
}

TEST(MaskWebSocketTest, MatchesTheByteRuleAtEveryLength) {
  const uint32_t key = 0x44332211;  // least significant byte first: 11 22 33 44
  // Empty input, then lengths just below, at and just above 4, 8 and 128, where code working in
  // blocks changes over to its tail.
  for (size_t len : {0, 3, 4, 5, 7, 8, 9, 127, 128, 129}) {
    // Masking zeros leaves the key stream itself. At index 5 the shift is 8 * (5 % 4) = 8, which
    // gives 0x22.
    std::vector<uint8_t> payload(len, 0);
    MaskWebSocket(key, payload);
    for (size_t i = 0; i < len; ++i) {
      EXPECT_EQ(payload[i], static_cast<uint8_t>(key >> (8 * (i % 4)))) << "len " << len << " at " << i;
    }
    std::vector<uint8_t> data(len);
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    auto copy = data;
    // Masking is an XOR, so a second pass with the same key must restore the data.
    MaskWebSocket(key, data);
    MaskWebSocket(key, data);
    EXPECT_EQ(data, copy);
  }
}

}  // namespace
}  // namespace core::net
