/*
 * Turns configuration text into a certificate chain with its private key. ParseCert makes a fresh
 * pair when both texts are empty; otherwise it tries them as PEM, then as file paths, and reports
 * both failures together if neither works. All three ways end in ParsePEMPair, so a returned pair
 * has at least one certificate and a key that matches the first. OpenSSL keeps its errors in a
 * queue per thread, which the failure paths here empty so that a later call does not pick up a
 * stale one.
 */
#include "core/common/net/cert.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

namespace core::net {
namespace {

// Reports the oldest queued error, usually the closest to the cause, and drops the rest. The
// fallback serves a call that failed without queuing anything.
std::string OpenSSLError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The certificate blocks of cert_pem form the chain; key_pem gives the key,
// which must match the first certificate.
Result<CertificatePair> ParsePEMPair(const std::string& cert_pem, const std::string& key_pem) {
  CertificatePair pair;
  std::unique_ptr<BIO, decltype(&BIO_free)> cbio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())),
                                                 BIO_free);
  while (X509* x = PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr)) {
    // The shared_ptr carries X509_free with it, so code that sees only the forward declaration in
    // the header can still drop the certificate.
    pair.chain.emplace_back(x, X509_free);
  }
  ERR_clear_error();  // the end of the blocks reads as an error
  if (pair.chain.empty()) return Error::New("tls: failed to find any PEM data in certificate input");
  std::unique_ptr<BIO, decltype(&BIO_free)> kbio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                 BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr);
  if (!key) {
    ERR_clear_error();
    return Error::New("tls: failed to find any PEM data in key input");
  }
  pair.key.reset(key, EVP_PKEY_free);
  // Only the first certificate is compared with the key, so the leaf has to come first in the
  // text; later blocks keep their order.
  if (X509_check_private_key(pair.chain.front().get(), key) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match public key");
  }
  return pair;
}

// A text tried as a path is named in errors only when it is no PEM text:
// the key's text must never reach a log line.
std::string PathForError(const std::string& path) {
  // A line break counts as well as the marker, so key text that lost its BEGIN line but still
  // spans lines is hidden too. A one-line text without the marker is shown as a path.
  if (path.find("-----BEGIN") != std::string::npos || path.find('\n') != std::string::npos) return "<PEM text>";
  return path;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("open " + PathForError(path) + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The void pointer lets one helper serve both certificate and key writers. The text is copied out
// because the memory belongs to the BIO, which is freed on return.
std::string ToPEM(int (*write)(BIO*, void*), void* obj) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  write(bio.get(), obj);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Result<CertificatePair> newRandomTLSKeyPair() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) return Error::New(OpenSSLError("rsa key generation failed"));
  // The condition below fills this in step by step and signs last, because the signature covers
  // the version, serial, validity and public key set before it.
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> zero_time(ASN1_TIME_new(), ASN1_TIME_free);
  // The zero time: 1 January of year 1, as a generalized time.
  if (!cert || !zero_time || ASN1_GENERALIZEDTIME_set_string(zero_time.get(), "00010101000000Z") != 1 ||
      X509_set_version(cert.get(), X509_VERSION_3) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      X509_set1_notBefore(cert.get(), zero_time.get()) != 1 || X509_set1_notAfter(cert.get(), zero_time.get()) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1 || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return Error::New(OpenSSLError("certificate creation failed"));
  }
  const std::string key_pem = ToPEM(
      [](BIO* b, void* k) {
        return PEM_write_bio_PrivateKey_traditional(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr,
                                                    nullptr);
      },
      key.get());
  const std::string cert_pem = ToPEM([](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); },
                                     cert.get());
  // Reading the texts back gives the generated pair the same ownership and key check as a
  // configured one.
  return ParsePEMPair(cert_pem, key_pem);
}

Result<CertificatePair> ParseCert(const std::string& certificate, const std::string& private_key) {
  if (certificate.empty() && private_key.empty()) return newRandomTLSKeyPair();
  auto from_text = ParsePEMPair(certificate, private_key);
  if (from_text.ok()) return from_text;
  // Not PEM text: the two texts are file paths, opened unchanged.
  Error path_error;
  // Both arguments are taken as paths here, so the two kinds cannot be mixed: a certificate path
  // with key text fails above for want of a certificate, and here because the key text does not
  // open as a file.
  auto cert_file = ReadFile(certificate);
  auto key_file = ReadFile(private_key);
  if (!cert_file.ok()) {
    path_error = cert_file.error();
  } else if (!key_file.ok()) {
    path_error = key_file.error();
  } else {
    auto from_files = ParsePEMPair(*cert_file, *key_file);
    if (from_files.ok()) return from_files;
    path_error = from_files.error();
  }
  return Error::New("parse certificate failed, maybe format error:" + from_text.error().Message() +
                    ", or path error: " + path_error.Message());
}

}  // namespace core::net
