// TLS 1.2 certificate message and ServerKeyExchange signature.
#include <algorithm>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "core/component/tls/uclient/tls12.h"
#include "core/component/tls/uclient/wire.h"

namespace core::tls::uclient {

namespace {
constexpr uint8_t kAlertBadCertificate = 42;
constexpr uint8_t kAlertDecodeError = 50;

// Every row has a digest function, so its users call md without a null test. It is stored as a
// function because OpenSSL hands out digests at run time.
struct Scheme12 {
  uint16_t id;
  int key_type;  // EVP_PKEY_RSA or EVP_PKEY_EC
  bool pss;
  const EVP_MD* (*md)();
};

// Schemes a TLS 1.2 ServerKeyExchange may carry with an ECDHE suite. In
// TLS 1.2 an ECDSA scheme names only the hash, not the curve.
const Scheme12* FindScheme12(uint16_t id) {
  static const Scheme12 kSchemes[] = {
      {0x0401, EVP_PKEY_RSA, false, EVP_sha256}, {0x0501, EVP_PKEY_RSA, false, EVP_sha384},
      {0x0601, EVP_PKEY_RSA, false, EVP_sha512}, {0x0201, EVP_PKEY_RSA, false, EVP_sha1},
      {0x0804, EVP_PKEY_RSA, true, EVP_sha256},  {0x0805, EVP_PKEY_RSA, true, EVP_sha384},
      {0x0806, EVP_PKEY_RSA, true, EVP_sha512},  {0x0403, EVP_PKEY_EC, false, EVP_sha256},
      {0x0503, EVP_PKEY_EC, false, EVP_sha384},  {0x0603, EVP_PKEY_EC, false, EVP_sha512},
      {0x0203, EVP_PKEY_EC, false, EVP_sha1},
  };
  // The ids are distinct, so the first match is the only one. A scheme outside the table, such as
  // 0x0807, gives null and is refused by the caller.
  for (const auto& s : kSchemes)
    if (s.id == id) return &s;
  return nullptr;
}
}  // namespace

Result<CertChain> ParseCertificateMsg12(std::span<const uint8_t> body, uint8_t& alert) {
  // Set before any parsing so that each early return below already carries an alert. It means
  // nothing when a chain is returned.
  alert = kAlertDecodeError;
  static const Error kBad = Error::New("tls: malformed Certificate message");
  ByteReader r(body), list;
  // Bytes after the list make the whole message malformed.
  if (!r.Prefixed(3, list) || !r.Empty()) return kBad;
  CertChain chain;
  while (!list.Empty()) {
    ByteReader cert;
    if (!list.Prefixed(3, cert) || cert.Empty()) return kBad;
    // d2i_X509 advances p, so it works on a copy of the start; the test that follows compares p
    // with the end to find trailing bytes.
    const unsigned char* p = cert.Rest().data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(cert.Remaining())));
    if (!x || p != cert.Rest().data() + cert.Remaining()) {
      alert = kAlertBadCertificate;
      return Error::New("tls: failed to parse certificate from server");
    }
    // Copied because the reader only looks into body, which the chain may outlive. Both vectors
    // are extended in the same pass to keep their order equal.
    chain.Raw.emplace_back(cert.Rest().begin(), cert.Rest().end());
    chain.Certs.push_back(std::move(x));
  }
  // An empty list skips the loop without error and is caught here, with the decode alert still
  // set. Callers can thus rely on a leaf at index 0.
  if (chain.Certs.empty()) return Error::New("tls: received empty certificates message");
  return chain;
}

Error VerifyServerKeyExchange(X509* leaf, bool ecdsa_suite, uint16_t scheme, std::span<const uint8_t> signature,
                              std::span<const uint8_t> signed_data, const std::vector<uint16_t>& offered) {
  const Scheme12* info = FindScheme12(scheme);
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  const int want = ecdsa_suite ? EVP_PKEY_EC : EVP_PKEY_RSA;
  // All of this is settled before any cryptography: known scheme, offered by us, and scheme and
  // leaf key both of the type the suite calls for. With ecdsa_suite false, 0x0403 fails since it
  // needs an EC key.
  if (!info || std::find(offered.begin(), offered.end(), scheme) == offered.end() || info->key_type != want || !key ||
      EVP_PKEY_get_base_id(key) != want)
    return Error::New("tls: certificate used with invalid signature algorithm");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx, &pctx, info->md(), nullptr, key) == 1;
  // Only RSA has a padding to choose. For PSS the salt must be as long as the digest, 32 bytes
  // with SHA-256, and any other length fails verification.
  if (ok && info->key_type == EVP_PKEY_RSA)
    ok = info->pss ? EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1
                   : EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(), signed_data.data(), signed_data.size()) == 1;
  // Reached on success and failure alike; it also releases pctx, which ctx owns.
  EVP_MD_CTX_free(ctx);
  if (!ok) return Error::New("tls: invalid signature by the server certificate");
  return {};
}

}  // namespace core::tls::uclient
