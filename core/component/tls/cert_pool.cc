/*
 * Reads certificates and keys from PEM or DER text into OpenSSL objects and keeps them as root
 * pools, server key pairs and one process-wide list of custom certificates. The custom list is the
 * source, and the pool built from it is a cache: adding or resetting drops the cache, and the next
 * getCertPool fills a new one from the system roots plus the list. The key pair functions build an
 * Impl, check it and only then hand it out, so copies of a Certificate share one unchanging
 * object. The OpenSSL error queue is cleared after parsing, so that a later call on the same
 * thread does not pick up a stale error.
 */
#include "core/component/tls/config.h"

#include <atomic>
#include <cstring>

#include <openssl/pem.h>

#include "core/component/tls/openssl_util.h"
#include "core/log/log.h"

namespace core::tls {

namespace detail {

// The PEM marker may stand anywhere in text. When it is there but no block parses, the bytes still
// get the DER attempt, and an empty result means that both failed.
std::vector<X509Ptr> ParseCertificates(std::span<const uint8_t> text) {
  std::vector<X509Ptr> out;
  std::string_view sv(reinterpret_cast<const char*>(text.data()), text.size());
  if (sv.find("-----BEGIN") != std::string_view::npos) {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
    BIO_free(bio);
    ERR_clear_error();  // the read that ends the loop queues "no start line"
    if (!out.empty()) return out;
  }
  const unsigned char* p = text.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(text.size())));
  ERR_clear_error();
  // d2i_X509 moves p past what it consumed, so p must have reached the end: a valid certificate
  // followed by one extra byte leaves p one short and is refused.
  if (x && p == text.data() + text.size()) out.push_back(std::move(x));
  return out;
}

// Reports the earliest queued error and drops the rest; fallback serves when the queue is empty or
// the code has no text.
std::string TakeOpenSSLError(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fallback;
}

}  // namespace detail

// --- CertPool ---

CertPool::~CertPool() { X509_STORE_free(store_); }

std::shared_ptr<CertPool> CertPool::New() { return std::shared_ptr<CertPool>(new CertPool(X509_STORE_new())); }

std::shared_ptr<CertPool> CertPool::NewSystem() {
  auto pool = New();
  // On failure the pool is still returned, just without the default roots.
  if (X509_STORE_set_default_paths(pool->store_) != 1) ERR_clear_error();
  return pool;
}

CertPoolPtr CertPool::System() {
  static const CertPoolPtr pool = NewSystem();
  return pool;
}

Error CertPool::Append(std::span<const uint8_t> text) {
  auto certs = detail::ParseCertificates(text);
  if (certs.empty()) return Error::New("no certificate found");
  for (auto& c : certs) X509_STORE_add_cert(store_, c.get());  // takes its own reference
  ERR_clear_error();  // a duplicate is reported as an error and is harmless
  return {};
}

// --- Certificate ---

struct Certificate::Impl {
  // The leaf is at index 0. Both makers refuse an empty chain before they hand out an Impl, which
  // is what lets Leaf call front() unchecked.
  std::vector<detail::X509Ptr> chain;
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

x509_st* Certificate::Leaf() const { return impl_ ? impl_->chain.front().get() : nullptr; }

// The pointers are borrowed: they last as long as some Certificate shares this Impl.
std::vector<x509_st*> Certificate::Chain() const {
  std::vector<x509_st*> out;
  if (impl_) {
    for (size_t i = 1; i < impl_->chain.size(); i++) out.push_back(impl_->chain[i].get());
  }
  return out;
}

evp_pkey_st* Certificate::PrivateKey() const { return impl_ ? impl_->key : nullptr; }

Result<Certificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  auto impl = std::make_shared<Certificate::Impl>();
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) impl->chain.emplace_back(x);
  BIO_free(bio);
  ERR_clear_error();
  if (impl->chain.empty()) return Error::New("tls: failed to find any PEM data in certificate input");
  bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  impl->key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (!impl->key) return Error::New("tls: failed to find any PEM data in key input");
  // Only the leaf is matched against the key; the order of the PEM blocks therefore decides which
  // certificate is tested.
  if (X509_check_private_key(impl->chain.front().get(), impl->key) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match public key");
  }
  Certificate c;
  c.impl_ = std::move(impl);
  return c;
}

Result<Certificate> CertificateOf(const net::CertificatePair& pair) {
  if (pair.chain.empty() || !pair.chain.front() || !pair.key) return Error::New("tls: empty certificate pair");
  auto impl = std::make_shared<Certificate::Impl>();
  for (const std::shared_ptr<X509>& x : pair.chain) {
    X509_up_ref(x.get());
    impl->chain.emplace_back(x.get());
  }
  // The destructor of Impl frees one reference, so it needs one of its own beside that of the
  // pair.
  EVP_PKEY_up_ref(pair.key.get());
  impl->key = pair.key.get();
  Certificate c;
  c.impl_ = std::move(impl);
  return c;
}

// --- custom certificates ---

namespace {

struct CustomCerts {
  std::mutex mu;  // taken exclusively by add, reset and build
  std::vector<std::shared_ptr<detail::X509Ptr>> list;
  // Mirrors list.size(), so that getCertPool can answer null without taking the lock.
  std::atomic<size_t> count{0};
  // Null means not built since the last change of the list.
  std::atomic<std::shared_ptr<const CertPool>> pool;
};

CustomCerts& Custom() {
  static CustomCerts* c = new CustomCerts;  // never destroyed: read by tasks at exit
  return *c;
}

}  // namespace

Error AddCertificate(std::string_view text) {
  auto& c = Custom();
  std::lock_guard lk(c.mu);
  if (text.empty()) return Error::New("certificate is empty");
  auto certs = detail::ParseCertificates({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (certs.empty()) return Error::New("add certificate failed");
  for (auto& x : certs) c.list.push_back(std::make_shared<detail::X509Ptr>(std::move(x)));
  c.count.store(c.list.size());
  c.pool.store(nullptr);  // the next getCertPool builds one that holds it
  return {};
}

void ResetCertificate() {
  auto& c = Custom();
  std::lock_guard lk(c.mu);
  c.list.clear();
  c.count.store(0);
  // With the list empty getCertPool answers null, so a pool of the system
  // roots alone would never be handed out: none is built here.
  c.pool.store(nullptr);
}

// With a built pool this takes no lock on mu. Otherwise it checks again under the lock, because a
// reset may have emptied the list, or another caller built the pool, while this one waited.
CertPoolPtr getCertPool() {
  auto& c = Custom();
  if (c.count.load() == 0) return nullptr;
  if (auto pool = c.pool.load()) return pool;
  std::lock_guard lk(c.mu);
  if (c.list.empty()) return nullptr;
  if (auto pool = c.pool.load()) return pool;
  // A pool of its own rather than System(), whose store is shared: custom roots added there would
  // outlive a reset.
  auto pool = CertPool::NewSystem();
  for (auto& x : c.list) X509_STORE_add_cert(pool->Store(), x->get());
  ERR_clear_error();
  // Published only once filled, as readers take it without the lock.
  c.pool.store(pool);
  return pool;
}

void SetCustomCertificates(const std::vector<std::string>& entries) {
  // ResetCertificate and AddCertificate each lock mu themselves, so it must not be held here.
  ResetCertificate();
  for (const auto& e : entries) {
    if (Error err = AddCertificate(e)) log::Warnln("{}\nadd error: {}", e, err.Message());
  }
}

}  // namespace core::tls
