// Server certificates: parsing the Certificate message, decompressing a
// CompressedCertificate, verifying the chain against trusted roots and the
// server name, and checking the CertificateVerify signature.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "core/common/error.h"

namespace core::tls::uclient {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct CertChain {
  std::vector<std::vector<uint8_t>> Raw;  // DER, leaf first
  std::vector<X509Ptr> Certs;             // parsed, same order
};

// Largest certificate message accepted, compressed or not.
constexpr size_t kMaxCertificateMessage = 256 * 1024;

// Parses the body of a Certificate handshake message (after the 4-byte
// header). The request context must be empty and the list non-empty.
Result<CertChain> ParseCertificateMsg(std::span<const uint8_t> body, uint8_t& alert);

// Decompresses a CompressedCertificate body into a whole Certificate message
// (header included). The algorithm must be one of offered (1 zlib, 2 brotli)
// and the output exactly the announced length.
Result<std::vector<uint8_t>> DecompressCertificate(std::span<const uint8_t> body,
                                                   const std::vector<uint16_t>& offered, uint8_t& alert);

// Verifies the chain for a TLS server named server_name (a DNS name or an
// IP literal) against store, or the system roots when store is null.
Error VerifyChain(const CertChain& chain, X509_STORE* store, std::string_view server_name);

// Checks the server's CertificateVerify: the scheme must be one we offered
// and allowed in TLS 1.3 for the leaf's key type.
Error VerifyCertificateVerify(X509* leaf, uint16_t scheme, std::span<const uint8_t> signature,
                              std::span<const uint8_t> transcript_hash, const std::vector<uint16_t>& offered);

}  // namespace core::tls::uclient
