/*
 * Makes a short certificate chain in memory and hands it out as PEM and DER. MakePKI works from
 * the top down, because each lower certificate needs the certificate and key of its issuer for its
 * names, extensions and signature. The OpenSSL objects live only inside that call: Export copies
 * them into strings and byte vectors before they are freed.
 */
#include "core/component/tls/test_certs.h"

#include <stdexcept>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace core::tls::test {

namespace {

// Takes over bio and frees it. The text is copied first because data points into the BIO's own
// memory.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Extensions such as the authority key identifier are computed from the issuer, and the subject
  // key identifier from cert, so both are given as context.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A plain pair of pointers that owns nothing; copies share the same objects, and MakePKI frees
// each of them once.
struct Made {
  X509* cert;
  EVP_PKEY* key;
};

Made Make(const std::string& cn, const Made* issuer, bool ca, const std::string& san, long nb, long na) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), nb);
  X509_gmtime_adj(X509_getm_notAfter(x), na);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself and is signed with its own key, which makes it
  // a root.
  X509* issuer_cert = issuer ? issuer->cert : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  AddExt(x, issuer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExt(x, issuer_cert, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  // The hash is taken over the public key, so the key must be set before this. A child's authority
  // identifier is then copied from this extension of its issuer.
  AddExt(x, issuer_cert, NID_subject_key_identifier, "hash");
  if (issuer) AddExt(x, issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (!ca) AddExt(x, issuer_cert, NID_ext_key_usage, "serverAuth");
  if (!san.empty()) AddExt(x, issuer_cert, NID_subject_alt_name, san);
  // The signature covers all that was set above, so nothing may be changed after it.
  X509_sign(x, issuer ? issuer->key : key, EVP_sha256());
  return {x, key};
}

TestCert Export(Made m) {
  TestCert c;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, m.cert);
  c.cert_pem = BioText(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, m.key, nullptr, nullptr, 0, nullptr, nullptr);
  c.key_pem = BioText(b);
  int len = i2d_X509(m.cert, nullptr);
  c.der.resize(static_cast<size_t>(len));
  // i2d_X509 moves the pointer past what it wrote, so it gets a copy and not the vector's own
  // pointer. The earlier call with null only measured the length.
  unsigned char* p = c.der.data();
  i2d_X509(m.cert, &p);
  return c;
}

}  // namespace

TestPKI MakePKI(const LeafOptions& o) {
  Made root = Make("Test Root CA", nullptr, true, "", -86400, 10 * 86400);
  Made inter = Make("Test Intermediate CA", &root, true, "", -86400, 10 * 86400);
  std::string san;
  for (const auto& d : o.dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : o.ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  Made leaf = Make("test leaf", &inter, false, san, o.not_before, o.not_after);
  TestPKI pki{Export(root), Export(inter), Export(leaf)};
  for (Made m : {root, inter, leaf}) {
    X509_free(m.cert);
    EVP_PKEY_free(m.key);
  }
  return pki;
}

std::string Sha256Hex(const std::vector<uint8_t>& der, bool colons) {
  unsigned char sum[32];
  SHA256(der.data(), der.size(), sum);
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; i++) {
    if (colons && i) s.push_back(':');
    // High half first: 0xa3 becomes "a3". The result has 64 characters, or 95 with the 31 colons.
    s.push_back(kHex[sum[i] >> 4]);
    s.push_back(kHex[sum[i] & 15]);
  }
  return s;
}

}  // namespace core::tls::test
