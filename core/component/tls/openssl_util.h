// OpenSSL helpers private to this directory.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/component/tls/config.h"

namespace core::tls::detail {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every CERTIFICATE block of a PEM text, or else the whole text as one DER
// certificate (trailing bytes refused). Empty when nothing parses.
std::vector<X509Ptr> ParseCertificates(std::span<const uint8_t> text);

// The oldest queued OpenSSL error as text (the queue is cleared); fallback
// when the queue is empty.
std::string TakeOpenSSLError(const char* fallback);

}  // namespace core::tls::detail

namespace core::tls::detail {

// The OpenSSL context for config on one side, built once per Config.
// verify_cb is installed as the client's certificate verification.
using CertVerifyCallback = int (*)(X509_STORE_CTX*, void*);
std::shared_ptr<SSL_CTX> ContextFor(const Config& config, bool server, CertVerifyCallback verify_cb, Error* err);

}  // namespace core::tls::detail
