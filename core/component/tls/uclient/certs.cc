// Certificate messages and server signatures of both versions; the TLS 1.2
// functions declared in tls12.h share the parsing and the scheme table.
#include "core/component/tls/uclient/certs.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <brotli/decode.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include "core/common/netip.h"
#include "core/component/tls/uclient/engine_internal.h"
#include "core/component/tls/uclient/tls12.h"
#include "core/component/tls/uclient/wire.h"

namespace core::tls::uclient {

namespace {

X509_STORE* SystemRoots() {
  // Built on first use, with initialization that C++ makes thread-safe, and then shared by all
  // later verifications. It is never freed, so VerifyChain must not release it.
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_default_paths(s);
    return s;
  }();
  return store;
}

// Appends one DER certificate, which must fill der exactly.
Error AppendCertificate(std::span<const uint8_t> der, CertChain& chain, uint8_t& alert) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p to the end of what it parsed. A p short of the end means extra bytes after
  // the certificate, which would otherwise be kept in Raw unnoticed.
  if (!x || p != der.data() + der.size()) {
    alert = kAlertBadCertificate;
    return Error::New("tls: failed to parse certificate from server");
  }
  // Raw and Certs grow together, so an index means the same certificate in both. The bytes are
  // copied, which frees the chain from the lifetime of the message buffer.
  chain.Raw.emplace_back(der.begin(), der.end());
  chain.Certs.push_back(std::move(x));
  return {};
}

}  // namespace

Result<CertChain> ParseCertificateMsg(std::span<const uint8_t> body, uint8_t& alert) {
  // Preset for the framing errors below; other failures overwrite it. It also holds this value on
  // success, so a caller should read alert only with an error.
  alert = kAlertDecodeError;
  static const Error kBad = Error::New("tls: malformed Certificate message");
  ByteReader r(body), context, list;
  // The final Empty test rejects bytes after the list, so the two prefixed fields must fill the
  // body exactly.
  if (!r.Prefixed(1, context) || !r.Prefixed(3, list) || !r.Empty()) return kBad;
  if (!context.Empty()) return Error::New("tls: non-empty certificate request context from server");
  CertChain chain;
  while (!list.Empty()) {
    ByteReader cert, exts;
    // The extension block must be present even if it has no content, while a certificate of zero
    // bytes is malformed.
    if (!list.Prefixed(3, cert) || !list.Prefixed(2, exts) || cert.Empty()) return kBad;
    // Entry extensions (OCSP, SCT) are accepted and not used.
    if (Error e = AppendCertificate(cert.Rest(), chain, alert)) return e;
  }
  if (chain.Certs.empty()) {
    alert = kAlertCertificateRequired;
    return Error::New("tls: received empty certificates message");
  }
  return chain;
}

// TLS 1.2: no request context, no per-entry extensions, and an empty list
// stays a decode error (certificate_required is a TLS 1.3 alert).
Result<CertChain> ParseCertificateMsg12(std::span<const uint8_t> body, uint8_t& alert) {
  alert = kAlertDecodeError;
  static const Error kBad = Error::New("tls: malformed Certificate message");
  ByteReader r(body), list;
  if (!r.Prefixed(3, list) || !r.Empty()) return kBad;
  CertChain chain;
  while (!list.Empty()) {
    ByteReader cert;
    if (!list.Prefixed(3, cert) || cert.Empty()) return kBad;
    if (Error e = AppendCertificate(cert.Rest(), chain, alert)) return e;
  }
  if (chain.Certs.empty()) return Error::New("tls: received empty certificates message");
  return chain;
}

Result<std::vector<uint8_t>> DecompressCertificate(std::span<const uint8_t> body,
                                                   const std::vector<uint16_t>& offered, uint8_t& alert) {
  // Stands for every failure except bad framing, which switches to a decode error.
  alert = kAlertBadCertificate;
  ByteReader r(body), data;
  uint16_t alg = 0;
  uint32_t want = 0;
  if (!r.U16(alg) || !r.U24(want) || !r.Prefixed(3, data) || !r.Empty() || data.Empty()) {
    alert = kAlertDecodeError;
    return Error::New("tls: malformed CompressedCertificate message");
  }
  if (std::find(offered.begin(), offered.end(), alg) == offered.end())
    return Error::New("tls: server used a certificate compression algorithm that was not offered");
  // The length comes from the peer and sizes the buffer below. Its 24 bits could ask for almost 16
  // MiB, so it is held to 256 KiB before anything is allocated.
  if (want == 0 || want > kMaxCertificateMessage)
    return Error::New("tls: compressed certificate announces an invalid length");
  std::vector<uint8_t> out(4 + want);
  // Rebuilds the handshake header that compression left out: type 11 (Certificate) and a 3-byte
  // length. For want = 1000 the four bytes are 0b 00 03 e8.
  out[0] = 11;
  out[1] = static_cast<uint8_t>(want >> 16);
  out[2] = static_cast<uint8_t>(want >> 8);
  out[3] = static_cast<uint8_t>(want);
  uint8_t* dst = out.data() + 4;
  bool ok = false;
  if (alg == 2) {
    // got goes in as the room available and comes back as the bytes written. Output longer than
    // announced fails for lack of room, and shorter output fails the comparison.
    size_t got = want;
    ok = BrotliDecoderDecompress(data.Remaining(), data.Rest().data(), &got, dst) == BROTLI_DECODER_RESULT_SUCCESS &&
         got == want;
  } else if (alg == 1) {
    uLongf got = want;
    uLong src_len = data.Remaining();
    // uncompress2 sets src_len to the input it used, so data after the end of the zlib stream is
    // refused too.
    ok = uncompress2(dst, &got, data.Rest().data(), &src_len) == Z_OK && got == want &&
         src_len == data.Remaining();
  }
  if (!ok) return Error::New("tls: failed to decompress the server certificate");
  return out;
}

Error VerifyChain(const CertChain& chain, X509_STORE* store, std::string_view server_name) {
  std::string name(server_name);
  while (!name.empty() && name.back() == '.') name.pop_back();
  // Brackets around an IPv6 literal are dropped: "[::1]" becomes "::1". Trailing dots are already
  // gone, so "example.com." is checked as "example.com".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) return Error::New("tls: either ServerName or InsecureSkipVerify must be specified");
  // OpenSSL's address parser knows no zone, so "fe80::1%eth0" is passed on as "fe80::1".
  std::string ip_text = name.substr(0, name.find('%'));
  bool is_ip = IPAddr::ParseOrUnset(name).IsValid();

  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The stack borrows the pointers and chain keeps ownership. It starts at 1 because certificate 0
  // is the one being verified, so the chain must hold at least one certificate. The others only
  // help to build a path and are not trusted for being sent.
  for (size_t i = 1; i < chain.Certs.size(); i++) sk_X509_push(untrusted, chain.Certs[i].get());
  Error err;
  if (!ctx || !untrusted || X509_STORE_CTX_init(ctx, store ? store : SystemRoots(), chain.Certs[0].get(), untrusted) != 1) {
    err = Error::New("tls: certificate verification could not start");
  } else {
    X509_VERIFY_PARAM* p = X509_STORE_CTX_get0_param(ctx);
    // Requires certificates fit for a TLS server, so a leaf limited to client use, for instance,
    // fails.
    X509_VERIFY_PARAM_set_purpose(p, X509_PURPOSE_SSL_SERVER);
    // "*.example.com" may match, but a pattern such as "w*.example.com" may not.
    X509_VERIFY_PARAM_set_hostflags(p, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // With the name stored in the parameters, X509_verify_cert checks it along with signatures and
    // dates, and no separate name check is needed. Addresses must go through the IP setter, since
    // they match IP entries and not DNS ones.
    int set = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(p, ip_text.c_str())
                    : X509_VERIFY_PARAM_set1_host(p, name.data(), name.size());
    if (set != 1) {
      err = Error::New("tls: invalid server name for verification");
    } else if (X509_verify_cert(ctx) != 1) {
      err = Error::New(std::string("tls: failed to verify certificate: ") +
                       X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
    }
  }
  // Frees the stack alone, not the certificates in it. Both frees accept null, so the path where
  // creation failed can share them.
  sk_X509_free(untrusted);
  X509_STORE_CTX_free(ctx);
  return err;
}

namespace {

// One signature scheme and the versions that permit it. A null md means that the algorithm has its
// hash built in, as Ed25519 does.
struct SchemeInfo {
  uint16_t id;
  int key_type;       // EVP_PKEY_EC, EVP_PKEY_RSA, EVP_PKEY_ED25519
  const char* curve;  // ECDSA in TLS 1.3, where the scheme names the curve
  bool pss;           // RSA: PSS padding, else PKCS #1 v1.5
  const EVP_MD* (*md)();
  bool tls13;  // allowed in a TLS 1.3 CertificateVerify: RSA only with PSS, no SHA-1
  bool tls12;  // allowed in a TLS 1.2 ServerKeyExchange; ECDSA names only the hash there
};

// Gives null both for an unknown scheme and for one the version forbids. 0x0401, for example, is
// found for TLS 1.2 but is null for TLS 1.3.
const SchemeInfo* FindScheme(uint16_t id, bool tls13) {
  static const SchemeInfo kSchemes[] = {
      {0x0403, EVP_PKEY_EC, "prime256v1", false, EVP_sha256, true, true},
      {0x0503, EVP_PKEY_EC, "secp384r1", false, EVP_sha384, true, true},
      {0x0603, EVP_PKEY_EC, "secp521r1", false, EVP_sha512, true, true},
      {0x0203, EVP_PKEY_EC, nullptr, false, EVP_sha1, false, true},
      {0x0804, EVP_PKEY_RSA, nullptr, true, EVP_sha256, true, true},
      {0x0805, EVP_PKEY_RSA, nullptr, true, EVP_sha384, true, true},
      {0x0806, EVP_PKEY_RSA, nullptr, true, EVP_sha512, true, true},
      {0x0401, EVP_PKEY_RSA, nullptr, false, EVP_sha256, false, true},
      {0x0501, EVP_PKEY_RSA, nullptr, false, EVP_sha384, false, true},
      {0x0601, EVP_PKEY_RSA, nullptr, false, EVP_sha512, false, true},
      {0x0201, EVP_PKEY_RSA, nullptr, false, EVP_sha1, false, true},
      {0x0807, EVP_PKEY_ED25519, nullptr, false, nullptr, true, false},
  };
  for (const auto& s : kSchemes)
    if (s.id == id) return (tls13 ? s.tls13 : s.tls12) ? &s : nullptr;
  return nullptr;
}

bool Offered(const std::vector<uint16_t>& offered, uint16_t scheme) {
  return std::find(offered.begin(), offered.end(), scheme) != offered.end();
}

// Checks signature over data with key under the scheme's hash and padding.
Error VerifySigned(EVP_PKEY* key, const SchemeInfo& info, std::span<const uint8_t> signature,
                   std::span<const uint8_t> data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // The init call creates pctx, so padding can be set only after it. pctx belongs to ctx and must
  // not be freed separately.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, &pctx, info.md ? info.md() : nullptr, nullptr, key) == 1;
  if (ok && info.key_type == EVP_PKEY_RSA)
    ok = info.pss ? EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1
                  : EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  // The one-shot call is required for Ed25519, which cannot be fed in pieces. The chain of ok
  // skips it when any setup step failed.
  ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return Error::New("tls: invalid signature by the server certificate");
  return {};
}

}  // namespace

Error VerifyCertificateVerify(X509* leaf, uint16_t scheme, std::span<const uint8_t> signature,
                              std::span<const uint8_t> transcript_hash, const std::vector<uint16_t>& offered) {
  const SchemeInfo* info = FindScheme(scheme, true);
  // Ed25519 is taken even when the preset did not list it: browser presets
  // leave it out, yet servers with Ed25519 certificates (REALITY's
  // temporary ones) can sign with nothing else, and it is a strong scheme.
  bool allowed = scheme == 0x0807 || Offered(offered, scheme);
  if (!info || !allowed)
    return Error::New("tls: certificate used with invalid signature algorithm");
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  // The scheme is the peer's claim, so it is matched with the type of key really in the leaf. An
  // RSA key marked for PSS only has a different id and is refused.
  if (!key || EVP_PKEY_get_base_id(key) != info->key_type)
    return Error::New("tls: certificate used with invalid signature algorithm");
  // With scheme 0x0403 a P-384 key fails here, although it is an EC key.
  if (info->curve) {
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &len) != 1 ||
        std::strcmp(group, info->curve) != 0)
      return Error::New("tls: certificate used with invalid signature algorithm");
  }

  // 64 spaces, the context string with its terminating zero, the hash.
  static constexpr char kContext[] = "TLS 1.3, server CertificateVerify";
  // The fill value 0x20 provides the spaces; the copies below overwrite the rest. With a 32-byte
  // hash the message is 64 + 34 + 32 = 130 bytes.
  std::vector<uint8_t> msg(64 + sizeof(kContext) + transcript_hash.size(), 0x20);
  std::memcpy(msg.data() + 64, kContext, sizeof(kContext));
  std::memcpy(msg.data() + 64 + sizeof(kContext), transcript_hash.data(), transcript_hash.size());
  return VerifySigned(key, *info, signature, msg);
}

Error VerifyServerKeyExchange(X509* leaf, bool ecdsa_suite, uint16_t scheme, std::span<const uint8_t> signature,
                              std::span<const uint8_t> signed_data, const std::vector<uint16_t>& offered) {
  const SchemeInfo* info = FindScheme(scheme, false);
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  const int want = ecdsa_suite ? EVP_PKEY_EC : EVP_PKEY_RSA;
  // The cipher suite fixes the key type, and both scheme and leaf must agree with it: 0x0403 with
  // an RSA suite is refused. Ed25519 gets no exception here, as its table row is closed to TLS
  // 1.2.
  if (!info || !Offered(offered, scheme) || info->key_type != want || !key || EVP_PKEY_get_base_id(key) != want)
    return Error::New("tls: certificate used with invalid signature algorithm");
  return VerifySigned(key, *info, signature, signed_data);
}

}  // namespace core::tls::uclient
