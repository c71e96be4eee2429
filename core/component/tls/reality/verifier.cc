/*
 * Accepts a server certificate in one of two ways. The leaf is first tested against a MAC keyed
 * with authKey, and a match sets verified and returns without looking at chain, name or dates.
 * Otherwise uclient::VerifyChain decides and verified is left alone, so a caller must read the
 * flag, not just the missing error, to tell the cases apart.
 */
#include "core/component/tls/reality/verifier.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

namespace core::tls::reality {

namespace {
// True when leaf carries the HMAC of its Ed25519 key in its signature field.
bool SignedByAuthKey(X509* leaf, const AuthKey& key) {
  EVP_PKEY* pub = X509_get0_pubkey(leaf);
  if (!pub || EVP_PKEY_get_base_id(pub) != EVP_PKEY_ED25519) return false;
  uint8_t raw[32];
  size_t raw_len = sizeof(raw);
  if (EVP_PKEY_get_raw_public_key(pub, raw, &raw_len) != 1 || raw_len != sizeof(raw)) return false;
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  if (!HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), raw, raw_len, mac, &mac_len)) return false;
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, leaf);
  // HMAC-SHA-512 gives 64 bytes, the size of an Ed25519 signature. Equal lengths also keep the
  // compare below inside both buffers.
  if (!sig || static_cast<unsigned>(ASN1_STRING_length(sig)) != mac_len) return false;
  return CRYPTO_memcmp(ASN1_STRING_get0_data(sig), mac, mac_len) == 0;
}
}  // namespace

Error realityVerifier::VerifyPeerCertificate(const uclient::CertChain& chain) {
  if (chain.Certs.empty()) return Error::New("tls: received empty certificates message");
  if (SignedByAuthKey(chain.Certs[0].get(), authKey)) {
    verified = true;
    return {};
  }
  return uclient::VerifyChain(chain, nullptr, serverName);
}

}  // namespace core::tls::reality
