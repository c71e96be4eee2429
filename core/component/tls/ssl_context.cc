// Compiles a Config into an OpenSSL context, once per Config and side.
#include <string>

#include <fmt/format.h>

#include "core/component/tls/openssl_util.h"

namespace core::tls::detail {

namespace {

// Splits IANA codes into OpenSSL's TLS 1.3 and TLS 1.2 cipher lists.
Error CipherLists(const std::vector<uint16_t>& codes, std::string* v13, std::string* v12) {
  // A throwaway context with every suite enabled at security level 0, so the search below sees
  // what the library can do and not just its default list.
  SSL_CTX* all_ctx = SSL_CTX_new(TLS_method());
  SSL_CTX_set_cipher_list(all_ctx, "ALL:@SECLEVEL=0");
  SSL_CTX_set_ciphersuites(all_ctx,
                           "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
                           "TLS_AES_128_CCM_SHA256:TLS_AES_128_CCM_8_SHA256");
  SSL* ssl = SSL_new(all_ctx);
  STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl);
  Error err;
  for (uint16_t code : codes) {
    const SSL_CIPHER* found = nullptr;
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
      if (SSL_CIPHER_get_protocol_id(c) == code) found = c;
    }
    if (!found) {
      err = Error::New(fmt::format("tls: unsupported cipher suite 0x{:04x}", code));
      break;
    }
    // For {0x1301, 0xc02f} the first code goes to v13 as TLS_AES_128_GCM_SHA256 and the second to
    // v12 as ECDHE-RSA-AES128-GCM-SHA256. The split is needed because OpenSSL sets the two lists
    // through separate calls.
    std::string* list = (code >> 8) == 0x13 ? v13 : v12;  // TLS 1.3 suites are 0x13xx
    if (!list->empty()) list->push_back(':');
    list->append(SSL_CIPHER_get_name(found));
  }
  SSL_free(ssl);
  SSL_CTX_free(all_ctx);
  return err;
}

// ALPN: the first protocol of the server's list that the client offers.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  const auto* config = static_cast<const Config*>(arg);
  // The outer loop runs over our list, so the server's order of preference wins over the client's.
  for (const auto& want : config->NextProtos) {
    // The client's list is a row of length-prefixed names. For 02 "h2" 08 "http/1.1" (12 bytes) i
    // goes 0, 3, 12. An entry that would run past inlen ends the scan.
    for (unsigned int i = 0; i < inlen;) {
      unsigned int n = in[i];
      if (i + 1 + n > inlen) break;
      if (n == want.size() && std::equal(want.begin(), want.end(), in + i + 1)) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
}

std::shared_ptr<SSL_CTX> Build(const Config& config, bool server, CertVerifyCallback verify_cb, Error* err) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
  if (!ctx) {
    *err = Error::New("tls: " + TakeOpenSSLError("cannot create context"));
    return nullptr;
  }
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, config.MinVersion ? config.MinVersion : TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, config.MaxVersion ? config.MaxVersion : TLS1_3_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (!config.CipherSuites.empty()) {
    std::string v13, v12;
    if (Error e = CipherLists(config.CipherSuites, &v13, &v12)) {
      *err = e;
      return nullptr;
    }
    // A list is set only when it has entries, so a version with no suite named in the config keeps
    // the library's defaults.
    if (!v13.empty()) SSL_CTX_set_ciphersuites(c, v13.c_str());
    if (!v12.empty()) SSL_CTX_set_cipher_list(c, v12.c_str());
  }
  if (config.SessionTicketsDisabled) {
    // The option stops TLS 1.2 tickets. TLS 1.3 would still send stateful ones, hence the ticket
    // count of zero as well.
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(c, 0);
  }
  if (server) {
    if (config.Certificates.empty() || config.Certificates.front().Empty()) {
      *err = Error::New("tls: neither Certificates nor GetCertificate set in Config");
      return nullptr;
    }
    const Certificate& cert = config.Certificates.front();
    SSL_CTX_use_certificate(c, cert.Leaf());
    for (X509* x : cert.Chain()) SSL_CTX_add1_chain_cert(c, x);
    // The leaf has to be loaded first: OpenSSL compares the key with the certificate already in
    // place, so a mismatched pair fails here and not in a handshake.
    if (SSL_CTX_use_PrivateKey(c, cert.PrivateKey()) != 1) {
      *err = Error::New("tls: " + TakeOpenSSLError("cannot use private key"));
      return nullptr;
    }
    // The context keeps a bare pointer to config for SelectAlpn, so config must stay alive and at
    // the same address while handshakes use the context.
    if (!config.NextProtos.empty()) SSL_CTX_set_alpn_select_cb(c, SelectAlpn, const_cast<Config*>(&config));
  } else {
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    CertPoolPtr roots = config.RootCAs ? config.RootCAs : CertPool::System();
    // set1 takes its own reference on the store, so the local roots pointer may go away when this
    // function returns.
    SSL_CTX_set1_verify_cert_store(c, roots->Store());
    // Verification always runs through our callback: with SSL_VERIFY_NONE
    // OpenSSL would ignore a failed check.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(c, verify_cb, nullptr);
  }
  // Entries left in the thread's error queue by calls whose results were not checked would confuse
  // a later SSL_get_error.
  ERR_clear_error();
  return ctx;
}

}  // namespace

std::shared_ptr<SSL_CTX> ContextFor(const Config& config, bool server, CertVerifyCallback verify_cb, Error* err) {
  auto& slot = config.cache.Get();
  // The lock is held during Build, so threads that arrive together wait for one context and do not
  // each make their own.
  std::lock_guard lk(slot.mu);
  bool& built = server ? slot.server_built : slot.client_built;
  auto& ctx = server ? slot.server : slot.client;
  // The result of the first call is kept for that side, failure included: later calls do not
  // retry, and a changed config or another verify_cb has no effect on a context already built.
  if (!built) {
    ctx = Build(config, server, verify_cb, &slot.err);
    built = true;
  }
  if (!ctx) *err = slot.err;
  return ctx;
}

}  // namespace core::tls::detail
