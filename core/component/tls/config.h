// TLS settings shared by every TLS client and server of the core: the
// certificate pool, the server's key pair and the standard configuration,
// plus the process-wide custom trusted certificates and certificate pins.
//
// OpenSSL stays out of this header: the pool and the key pair are opaque
// handles, their OpenSSL objects are reached only through the accessors
// (forward-declared struct types) by the TLS engines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/net/cert.h"

struct x509_store_st;  // X509_STORE
struct x509_st;        // X509
struct evp_pkey_st;    // EVP_PKEY
struct ssl_ctx_st;     // SSL_CTX

namespace core::tls {

inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

// A set of trusted root certificates. Filled once by its maker and immutable
// once shared; a task that holds one keeps using it while a newer one
// replaces it elsewhere.
class CertPool {
 public:
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // An empty pool.
  static std::shared_ptr<CertPool> New();
  // The system's trusted roots (an empty pool when they cannot be loaded).
  static std::shared_ptr<CertPool> NewSystem();
  // The system roots, loaded once per process and shared.
  static std::shared_ptr<const CertPool> System();

  // Adds the certificates of text: every CERTIFICATE block when it is PEM,
  // else one DER certificate. Fails (adding nothing) when nothing parses.
  Error Append(std::span<const uint8_t> text);

  // The OpenSSL store; valid while the pool lives.
  x509_store_st* Store() const { return store_; }

 private:
  explicit CertPool(x509_store_st* store) : store_(store) {}
  x509_store_st* store_;
};
using CertPoolPtr = std::shared_ptr<const CertPool>;

// A server's private key and its certificate chain, leaf first.
class Certificate {
 public:
  Certificate() = default;
  bool Empty() const { return !impl_; }
  x509_st* Leaf() const;
  std::vector<x509_st*> Chain() const;  // intermediates after the leaf
  evp_pkey_st* PrivateKey() const;

 private:
  friend Result<Certificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);
  friend Result<Certificate> CertificateOf(const net::CertificatePair& pair);
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// Parses a PEM certificate chain (leaf first) and its PEM private key.
Result<Certificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);
// The same from a pair net::ParseCert loaded (shared, not copied); "tls:
// empty certificate pair" when it has no certificate or no key.
Result<Certificate> CertificateOf(const net::CertificatePair& pair);

namespace detail {
// The compiled OpenSSL context of a Config, built on first use. Copying a
// Config gives the copy an empty cache, so a modified copy never reuses the
// context of its original.
class ContextCache {
 public:
  ContextCache() : slot_(std::make_shared<Slot>()) {}
  ContextCache(const ContextCache&) : ContextCache() {}
  ContextCache& operator=(const ContextCache&) { return *this; }

  struct Slot {
    std::mutex mu;
    std::shared_ptr<ssl_ctx_st> client, server;
    Error err;
    bool client_built = false, server_built = false;
  };
  Slot& Get() const { return *slot_; }

 private:
  std::shared_ptr<Slot> slot_;
};
}  // namespace detail

// The presented certificates, DER, in the order the peer sent them (leaf
// first). A non-nil error fails the handshake with that error.
using VerifyPeerCertificateFunc = std::function<Error(const std::vector<std::vector<uint8_t>>& raw_certs)>;

// The standard TLS configuration. Settle every field before the first
// connection uses it; a used configuration must not change any more.
struct Config {
  // Roots that verify servers; null: the system's roots.
  CertPoolPtr RootCAs;
  // Sent as SNI (unless an IP literal) and checked against the server's
  // certificate. Needed on a client unless InsecureSkipVerify is set.
  std::string ServerName;
  // ServerName is checked against the certificate but not sent as SNI.
  bool OmitServerName = false;
  // Turns chain and name verification off; VerifyPeerCertificate still runs.
  bool InsecureSkipVerify = false;
  // Runs after standard verification (instead of it with InsecureSkipVerify).
  VerifyPeerCertificateFunc VerifyPeerCertificate;
  // ALPN protocols, most preferred first. A server picks the first of its own
  // list that the client offers.
  std::vector<std::string> NextProtos;
  // 0: TLS 1.2 and TLS 1.3.
  uint16_t MinVersion = 0;
  uint16_t MaxVersion = 0;
  // IANA codes. TLS 1.3 codes restrict the TLS 1.3 suites, the others the
  // TLS 1.2 suites; a version with no code in the list keeps its defaults.
  std::vector<uint16_t> CipherSuites;
  // No session tickets: a client asks for none, a server issues none.
  bool SessionTicketsDisabled = false;
  // The server's key pairs (the first one is used).
  std::vector<Certificate> Certificates;

  detail::ContextCache cache;  // internal
};
using ConfigPtr = std::shared_ptr<Config>;

// --- custom trusted certificates (process-wide) ---

// Adds one custom trusted certificate: a PEM text (every CERTIFICATE block in
// it) or, failing that, the text's bytes as one DER certificate.
// "certificate is empty" for an empty text, "add certificate failed" when
// nothing parses. The next getCertPool builds a pool that holds it.
Error AddCertificate(std::string_view text);
// Forgets every custom certificate.
void ResetCertificate();
// The system roots plus every custom certificate; null when there are none
// (null means the TLS client's default trust, the system roots).
CertPoolPtr getCertPool();
// What the configuration loader does with `custom-certifactes`: reset, then
// add each entry in order, a failing entry logged as a warning.
void SetCustomCertificates(const std::vector<std::string>& entries);

// A new client configuration whose root pool is getCertPool().
ConfigPtr GetDefaultTLSConfig();
// config (a new one when null) with its root pool set to getCertPool().
ConfigPtr GetGlobalTLSConfig(ConfigPtr config);

extern const Error ErrFingerprintMismatch;  // "certificate fingerprints do not match"
extern const Error ErrFingerprintLength;    // "fingerprint string length error,need sha256 fingerprint"

// Turns config (a new one when null) into one that trusts exactly the servers
// that present the pinned certificate anywhere in their chain: the pin is the
// hex SHA-256 of the certificate's DER, colons allowed, surrounding white
// space ignored. Returns the same object it was given.
Result<ConfigPtr> GetSpecifiedFingerprintTLSConfig(ConfigPtr config, std::string_view fingerprint);

}  // namespace core::tls
