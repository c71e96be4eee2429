// Test support: certificates made in memory and an OpenSSL TLS 1.3 server
// driven through memory BIOs, pumped against an Engine.
#pragma once

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/component/tls/uclient/engine.h"

namespace core::tls::uclient::testing {

struct KeyCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~KeyCert() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

inline EVP_PKEY* NewKey(const std::string& type) {
  if (type == "rsa") return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  if (type == "ed25519") return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", type == "p384" ? "P-384" : "P-256");
}

inline void AddExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// A CA when issuer is null (self-signed), else a server certificate for dns.
inline void MakeCert(KeyCert& out, const std::string& key_type, const std::string& cn, const KeyCert* issuer,
                     const std::string& dns) {
  static long serial = 1;
  out.key = NewKey(key_type);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, out.key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* iss = issuer ? issuer->cert : x;
  X509_set_issuer_name(x, X509_get_subject_name(iss));
  if (!issuer) {
    AddExt(x, iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x, iss, NID_subject_alt_name, ("DNS:" + dns).c_str());
    AddExt(x, iss, NID_ext_key_usage, "serverAuth");
  }
  EVP_PKEY* signer = issuer ? issuer->key : out.key;
  bool no_digest = EVP_PKEY_get_base_id(signer) == EVP_PKEY_ED25519;
  X509_sign(x, signer, no_digest ? nullptr : EVP_sha256());
  out.cert = x;
}

// A root and a leaf for example.com it signed, and a store trusting the root.
struct Pki {
  KeyCert ca, leaf;
  X509_STORE* store = X509_STORE_new();
  explicit Pki(const std::string& leaf_type = "p256", const std::string& name = "example.com") {
    MakeCert(ca, "p256", "Test Root", nullptr, "");
    MakeCert(leaf, leaf_type, name, &ca, name);
    X509_STORE_add_cert(store, ca.cert);
  }
  ~Pki() { X509_STORE_free(store); }
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;
};

inline Config TrustingConfig(Pki& pki, std::string name = "example.com") {
  Config c;
  c.ServerName = std::move(name);
  c.RootCAs = std::shared_ptr<X509_STORE>(std::shared_ptr<void>(), pki.store);  // the Pki outlives the test
  return c;
}

class MemServer {
 public:
  MemServer(const KeyCert& leaf, const char* groups = nullptr) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_use_certificate(ctx_, leaf.cert);
    SSL_CTX_use_PrivateKey(ctx_, leaf.key);
    if (groups) SSL_CTX_set1_groups_list(ctx_, groups);
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void*) {
          static const unsigned char kProtos[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
          unsigned char* o = nullptr;
          if (SSL_select_next_proto(&o, outlen, kProtos, sizeof(kProtos), in, inlen) != OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_NOACK;
          *out = o;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    ssl_ = SSL_new(ctx_);
    // Counts the KeyUpdate messages the client sends.
    SSL_set_msg_callback(ssl_, [](int write_p, int, int type, const void* buf, size_t len, SSL*, void* arg) {
      if (!write_p && type == SSL3_RT_HANDSHAKE && len > 0 && *static_cast<const uint8_t*>(buf) == SSL3_MT_KEY_UPDATE)
        ++*static_cast<int*>(arg);
    });
    SSL_set_msg_callback_arg(ssl_, &key_updates_received_);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_accept_state(ssl_);
  }
  ~MemServer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  SSL* ssl() { return ssl_; }

  // One round: client output to the server, a server step, server output to
  // the client, and the client's processing. Returns the client's error.
  Error Pump(Engine& e) {
    auto out = e.Output();
    if (!out.empty()) {
      BIO_write(rbio_, out.data(), static_cast<int>(out.size()));
      e.ConsumeOutput(out.size());
    }
    if (!SSL_is_init_finished(ssl_)) SSL_do_handshake(ssl_);
    char buf[1 << 16];
    int n;
    while ((n = BIO_read(wbio_, buf, sizeof(buf))) > 0)
      e.Feed(std::span(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n)));
    return e.Process();
  }

  // Pumps until both sides finished the handshake or one fails (bounded).
  Error Handshake(Engine& e) {
    if (Error err = e.Start()) return err;
    for (int i = 0; i < 20; i++) {
      if (Error err = Pump(e)) return err;
      if (e.HandshakeComplete() && SSL_is_init_finished(ssl_)) return {};
    }
    return Error::New("handshake did not finish");
  }

  // Echoes everything the server can read back to the client.
  void Echo() {
    char buf[1 << 16];
    int n;
    while ((n = SSL_read(ssl_, buf, sizeof(buf))) > 0) SSL_write(ssl_, buf, n);
  }

  // The server side as bytes, for a driver that carries them itself.
  void ServerFeed(std::span<const uint8_t> b) { BIO_write(rbio_, b.data(), static_cast<int>(b.size())); }
  std::vector<uint8_t> ServerDrain() {
    std::vector<uint8_t> out;
    char buf[1 << 16];
    int n;
    while ((n = BIO_read(wbio_, buf, sizeof(buf))) > 0) out.insert(out.end(), buf, buf + n);
    return out;
  }
  // The client's output to the server, a handshake step, and what the
  // server wrote in answer (the first flight after a fresh Start()).
  std::vector<uint8_t> Exchange(Engine& e) {
    ServerFeed(e.Output());
    e.ConsumeOutput(e.Output().size());
    SSL_do_handshake(ssl_);
    return ServerDrain();
  }

  // After the handshake: writes data in 50000-byte pieces and pumps the
  // server's echo back until it all returned (bounded at 2000 rounds).
  // after_round runs after each round's write with the count sent so far.
  // Returns what came back, or the first error of the client.
  Result<std::vector<uint8_t>> EchoRoundTrip(Engine& e, std::span<const uint8_t> data,
                                             const std::function<void(size_t sent)>& after_round = {}) {
    std::vector<uint8_t> got;
    size_t sent = 0;
    for (int round = 0; round < 2000 && got.size() < data.size(); round++) {
      if (sent < data.size()) {
        size_t n = std::min<size_t>(50000, data.size() - sent);
        if (Error err = e.Write(data.subspan(sent, n))) return err;
        sent += n;
      }
      if (after_round) after_round(sent);
      if (Error err = Pump(e)) return err;
      Echo();
      for (int i = 0; i < 100; i++) {
        if (Error err = Pump(e)) return err;
        if (e.Input().empty()) break;
        got.insert(got.end(), e.Input().begin(), e.Input().end());
        e.ConsumeInput(e.Input().size());
      }
    }
    return got;
  }

  // A handshake step, then (once finished) an echo of what can be read.
  void Step() {
    if (!SSL_is_init_finished(ssl_)) SSL_do_handshake(ssl_);
    if (SSL_is_init_finished(ssl_)) Echo();
  }
  int KeyUpdatesReceived() const { return key_updates_received_; }
  bool GotCloseNotify() const { return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0; }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  int key_updates_received_ = 0;
};

}  // namespace core::tls::uclient::testing
