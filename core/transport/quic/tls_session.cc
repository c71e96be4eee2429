// The TLS 1.3 side of QUIC: GnuTLS sessions wired to ngtcp2's crypto helper.
// Certificates are checked with the same OpenSSL stores and the same caller
// hook (pins) as the TCP TLS engine, so the trust settings mean one thing.
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <array>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/common/netip.h"
#include "core/transport/quic/connection.h"

namespace core::transport::quic::detail {

// Remembers, until their expiry, the ClientHellos whose 0-RTT data the
// listener took: GnuTLS's anti-replay check hands each one over (its key is
// unique per ClientHello) after checking that it falls in the time window.
// Bounded: when full of live entries, 0-RTT is refused rather than
// remembered less.
class ReplayFilter {
 public:
  // 65536 live or expired entries at most: Add checks the size before each insert.
  static constexpr size_t kMaxEntries = 1 << 16;
  // Returns 0 for a key not seen before and a GnuTLS error code otherwise, which makes GnuTLS
  // refuse the early data. Lookup, sweep and insert share one lock, so two calls with the same key
  // cannot both get 0.
  int Add(time_t expires, std::string key) {
    std::lock_guard lock(mu_);
    time_t now = std::time(nullptr);
    auto it = seen_.find(key);
    // An expired entry with the same key is no duplicate: it falls through and gets the new expiry
    // below.
    if (it != seen_.end() && it->second > now) return GNUTLS_E_DB_ENTRY_EXISTS;
    // Expired entries are swept only when the map is full, so an ordinary insert costs no scan.
    if (seen_.size() >= kMaxEntries) std::erase_if(seen_, [now](const auto& e) { return e.second <= now; });
    if (seen_.size() >= kMaxEntries) return GNUTLS_E_DB_ERROR;
    seen_[std::move(key)] = expires;
    return 0;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, time_t> seen_;
};

// What the sessions of one listener share. Each server TlsSide holds a shared_ptr to it, so the
// credentials and ticket key outlive the sessions using them. anti_replay keeps a raw pointer to
// replay, so the object has to stay where make_shared built it.
struct ServerTlsState {
  gnutls_certificate_credentials_t cred = nullptr;
  bool tickets = false;
  gnutls_datum_t ticket_key{};  // this listener's own: its tickets work nowhere else
  gnutls_anti_replay_t anti_replay = nullptr;
  ReplayFilter replay;
  std::array<uint8_t, 32> token_key{};  // random, this listener's
  // The checks let a state that NewServerTlsState gave up on halfway be destroyed too. The body
  // runs before the members go, so anti_replay is released while replay still exists. The ticket
  // key is wiped before its memory is returned.
  ~ServerTlsState() {
    if (anti_replay) gnutls_anti_replay_deinit(anti_replay);
    if (ticket_key.data) {
      gnutls_memset(ticket_key.data, 0, ticket_key.size);
      gnutls_free(ticket_key.data);
    }
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

namespace {

// TLS 1.3 only, no middlebox compatibility mode (QUIC forbids it), the AEADs
// QUIC defines.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";

// The crypto helper finds the connection through the ref stored as the session pointer. conn_ is
// read at each call, not captured at setup.
ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->conn_; }

Error GnutlsError(const char* what, int rv) {
  return Error::New(std::string("quic: ") + what + ": " + gnutls_strerror(rv));
}

// The datums point into the strings of protos, without a copy, so protos must stay unchanged until
// GnuTLS has been called.
Error SetAlpn(gnutls_session_t s, const std::vector<std::string>& protos, bool server) {
  if (protos.empty()) return Error::New("quic: ALPN (NextProtos) is required");
  std::vector<gnutls_datum_t> d;
  for (const auto& p : protos) {
    // The wire format gives each name a one-byte length and allows no empty name, hence 1 to 255.
    if (p.empty() || p.size() > 255) return Error::New("tls: invalid NextProtos value");
    d.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  }
  // MANDATORY ends the handshake when the two sides share no protocol, as QUIC demands. With
  // server precedence the server's order decides: a server listing a, b and a client listing b, a
  // settle on a.
  unsigned flags = GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
  int rv = gnutls_alpn_set_protocols(s, d.data(), static_cast<unsigned>(d.size()), flags);
  return rv == 0 ? Error() : GnutlsError("ALPN", rv);
}

// Frees the certificates along with the stack; sk_X509_free would release the stack alone.
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// Chain and name verification with the configuration's roots, then the
// caller's check (pins). Returns 0 to go on, negative to fail the handshake.
int VerifyPeer(gnutls_session_t session) {
  // The session pointer is the connection's conn_ref_, not the ConnImpl itself; both setup
  // functions store it that way.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnImpl*>(ref->user_data);
  const tls::Config& config = *c->tls_;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) {
    // The callback can only return a number, so the readable reason is left in verify_err.
    c->tls_side_.verify_err = Error::New("tls: server presented no certificate");
    return -1;
  }
  // DER copies in the order the server sent them, leaf first. They feed both the chain check and
  // the caller's hook, which gets them even when the chain check is skipped.
  std::vector<std::vector<uint8_t>> raw;
  for (unsigned i = 0; i < n; i++) raw.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  if (!config.InsecureSkipVerify) {
    std::unique_ptr<STACK_OF(X509), X509StackFree> chain(sk_X509_new_null());
    std::vector<X509*> parsed;
    for (const auto& der : raw) {
      // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets this copy.
      const unsigned char* p = der.data();
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (!x) {
        c->tls_side_.verify_err = Error::New("tls: failed to parse certificate from server");
        return -1;
      }
      // The stack owns x from here on, so the early return for a later bad certificate frees those
      // already parsed.
      sk_X509_push(chain.get(), x);
    }
    // Configured roots replace the system's; they are not added to them.
    tls::CertPoolPtr pool = config.RootCAs ? config.RootCAs : tls::CertPool::System();
    X509_STORE_CTX* sctx = X509_STORE_CTX_new();
    // Element 0 is the certificate to verify. The whole chain goes in as untrusted material for
    // building a path: being sent by the server does not make a certificate a root.
    X509_STORE_CTX_init(sctx, pool->Store(), sk_X509_value(chain.get(), 0), chain.get());
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(sctx);
    // An IP address must match an IP entry of the certificate and a host name a DNS one, so the
    // two need different calls. Both only set the expectation; a mismatch shows up as a failure of
    // X509_verify_cert.
    if (IPAddr::Parse(c->server_name_).ok()) {
      X509_VERIFY_PARAM_set1_ip_asc(param, c->server_name_.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, c->server_name_.c_str(), c->server_name_.size());
    }
    int ok = X509_verify_cert(sctx);
    // The error code lives in the context, so it is read before the context is freed.
    int code = X509_STORE_CTX_get_error(sctx);
    X509_STORE_CTX_free(sctx);
    if (ok != 1) {
      c->tls_side_.verify_err =
          Error::New(std::string("tls: failed to verify certificate: x509: ") + X509_verify_cert_error_string(code));
      return -1;
    }
  }
  // Reached only when the chain check passed or was switched off. The hook can therefore reject a
  // good chain but cannot rescue a bad one.
  if (config.VerifyPeerCertificate) {
    if (Error e = config.VerifyPeerCertificate(raw)) {
      c->tls_side_.verify_err = e;
      return -1;
    }
  }
  return 0;
}

std::string Pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied before BIO_free.
  long len = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(len));
  BIO_free(b);
  return s;
}

// A session cache entry: the ticket's length (4 bytes, big-endian), the
// ticket as GnuTLS exports it, then the server's transport parameters as
// the server encodes them.
std::string EncodeSession(const gnutls_datum_t& ticket, const ngtcp2_transport_params& params) {
  constexpr auto kType = NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS;
  // With no buffer the encoder only reports the size it needs. The second call must then write
  // exactly that many bytes. A failure of either gives an empty string, which KeepTicket does not
  // store.
  ngtcp2_ssize n = ngtcp2_encode_transport_params(nullptr, 0, kType, &params);
  if (n <= 0) return {};
  std::string out(4 + ticket.size + static_cast<size_t>(n), '\0');
  // A ticket of 300 bytes (0x12C) gets the prefix 00 00 01 2C.
  for (int i = 0; i < 4; i++) out[static_cast<size_t>(i)] = static_cast<char>(ticket.size >> (24 - 8 * i));
  std::memcpy(out.data() + 4, ticket.data, ticket.size);
  auto* p = reinterpret_cast<uint8_t*>(out.data() + 4 + ticket.size);
  if (ngtcp2_encode_transport_params(p, static_cast<size_t>(n), kType, &params) != n) {
    return {};
  }
  return out;
}

// Reverses EncodeSession. On false the caller goes on without resumption, so a damaged entry does
// not stop the dial.
bool DecodeSession(const std::string& state, std::string* ticket, ngtcp2_transport_params* params) {
  if (state.size() < 4) return false;
  size_t len = 0;
  // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended into the length.
  for (int i = 0; i < 4; i++) len = len << 8 | static_cast<uint8_t>(state[static_cast<size_t>(i)]);
  // Subtracting cannot wrap, since size is at least 4 here. An entry of 10 bytes has 6 after the
  // prefix, so a length of 7 is refused.
  if (len == 0 || len > state.size() - 4) return false;
  *ticket = state.substr(4, len);
  const auto* p = reinterpret_cast<const uint8_t*>(state.data() + 4 + len);
  return ngtcp2_decode_transport_params(params, NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, p,
                                        state.size() - 4 - len) == 0;
}

// Client: a NewSessionTicket arrived (after the handshake, so the server's
// transport parameters are known): keep both for the next dial.
int KeepTicket(gnutls_session_t session, unsigned htype, unsigned, unsigned incoming, const gnutls_datum_t*) {
  // Every path returns 0, because a negative result from the hook would fail a connection that
  // works without the ticket.
  if (htype != GNUTLS_HANDSHAKE_NEW_SESSION_TICKET || !incoming) return 0;
  auto* c = static_cast<ConnImpl*>(static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session))->user_data);
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(c->conn_);
  if (!params) return 0;
  gnutls_datum_t data{};
  if (gnutls_session_get_data2(session, &data) != 0) return 0;  // nothing to keep; the connection goes on
  std::string state = EncodeSession(data, *params);
  gnutls_free(data.data);
  // Stored under the key SetupClientTls looks up, so the next dial with the same key can resume.
  if (!state.empty()) c->GetConfig().SessionCache->Put(c->session_key_, std::move(state));
  return 0;
}

int AddToReplayFilter(void* ptr, time_t expires, const gnutls_datum_t* key, const gnutls_datum_t*) {
  // The key is binary and may hold zero bytes, so it is copied by length.
  std::string k(reinterpret_cast<const char*>(key->data), key->size);
  return static_cast<ReplayFilter*>(ptr)->Add(expires, std::move(k));
}

}  // namespace

// The session goes first because it refers to the credentials. A server session's credentials are
// not freed here: owns_cred is set only by SetupClientTls, and the listener's state frees its own.
TlsSide::~TlsSide() {
  if (session) gnutls_deinit(session);
  if (cred && owns_cred) gnutls_certificate_free_credentials(cred);
}

// Needs c->conn_ to exist already, since the session and any early parameters are attached to it.
// On an error, whatever was allocated stays in tls_side_ and is freed by its destructor.
Error SetupClientTls(ConnImpl* c, bool early) {
  const tls::Config& config = *c->tls_;
  if (config.ServerName.empty() && !config.InsecureSkipVerify) {
    return Error::New("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  }
  // The name VerifyPeer checks against. It is set even when OmitServerName keeps it out of the
  // ClientHello.
  c->server_name_ = config.ServerName;
  const std::shared_ptr<SessionCache>& cache = c->GetConfig().SessionCache;
  bool tickets = cache && !config.SessionTicketsDisabled;
  std::string ticket;
  ngtcp2_transport_params early_params;
  bool resume = false;
  if (tickets) {
    std::optional<std::string> state = cache->Take(c->session_key_);
    resume = state && DecodeSession(*state, &ticket, &early_params);
  }
  TlsSide& t = c->tls_side_;
  int rv = gnutls_certificate_allocate_credentials(&t.cred);
  if (rv != 0) return GnutlsError("credentials", rv);
  // Set only once the allocation succeeded, so the destructor frees just what is this session's
  // own.
  t.owns_cred = true;
  // QUIC does not use TLS's EndOfEarlyData message. Early data is enabled only with a decoded
  // cache entry, because 0-RTT needs an earlier session's secrets and limits.
  unsigned flags = GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA;
  if (early && resume) flags |= GNUTLS_ENABLE_EARLY_DATA;
  if (!tickets) flags |= GNUTLS_NO_TICKETS;
  rv = gnutls_init(&t.session, flags);
  if (rv != 0) return GnutlsError("session", rv);
  if ((rv = gnutls_priority_set_direct(t.session, kPriority, nullptr)) != 0) return GnutlsError("priority", rv);
  if (ngtcp2_crypto_gnutls_configure_client_session(t.session) != 0) {
    return Error::New("quic: cannot configure the TLS client session");
  }
  c->conn_ref_.get_conn = GetConn;
  c->conn_ref_.user_data = c;
  // GnuTLS keeps this address, so c must neither move nor go away while the session can still call
  // back.
  gnutls_session_set_ptr(t.session, &c->conn_ref_);
  if ((rv = gnutls_credentials_set(t.session, GNUTLS_CRD_CERTIFICATE, t.cred)) != 0) {
    return GnutlsError("credentials", rv);
  }
  gnutls_session_set_verify_function(t.session, VerifyPeer);
  if (Error e = SetAlpn(t.session, config.NextProtos, false)) return e;
  // The server name extension carries DNS names only, so an IP address is not sent.
  if (!config.ServerName.empty() && !config.OmitServerName && !IPAddr::Parse(config.ServerName).ok()) {
    gnutls_server_name_set(t.session, GNUTLS_NAME_DNS, config.ServerName.data(), config.ServerName.size());
  }
  if (tickets) {
    gnutls_handshake_set_hook_function(t.session, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST, KeepTicket);
  }
  // A ticket GnuTLS cannot use (expired, damaged) only costs the resumption.
  if (resume && gnutls_session_set_data(t.session, ticket.data(), ticket.size()) == 0 && early) {
    // Until the server's parameters arrive, 0-RTT data is bound by the limits remembered from the
    // last connection. early is tested last above, so a ticket is still loaded for plain
    // resumption when 0-RTT is not wanted.
    ngtcp2_conn_set_early_remote_transport_params(c->conn_, &early_params);
    c->zero_rtt_ = true;
  }
  ngtcp2_conn_set_tls_native_handle(c->conn_, t.session);
  return {};
}

// Builds a listener's shared state from the first configured certificate. Leaf, chain and private
// key pass from OpenSSL to GnuTLS as PEM text in memory.
Result<std::shared_ptr<ServerTlsState>> NewServerTlsState(const tls::Config& config) {
  if (config.Certificates.empty() || config.Certificates[0].Empty()) {
    return Error::New("quic: a server needs a certificate");
  }
  const tls::Certificate& cert = config.Certificates[0];
  std::string chain = Pem(cert.Leaf());
  // The leaf has to come first, followed by its issuers.
  for (X509* x : cert.Chain()) chain += Pem(x);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, cert.PrivateKey(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  std::string key(data, static_cast<size_t>(len));
  BIO_free(b);
  gnutls_certificate_credentials_t cred = nullptr;
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv != 0) return GnutlsError("credentials", rv);
  gnutls_datum_t c{reinterpret_cast<unsigned char*>(chain.data()), static_cast<unsigned>(chain.size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(key.data()), static_cast<unsigned>(key.size())};
  rv = gnutls_certificate_set_x509_key_mem(cred, &c, &k, GNUTLS_X509_FMT_PEM);
  // Wiped before rv is looked at, so the key text is cleared whether or not GnuTLS took it.
  OPENSSL_cleanse(key.data(), key.size());
  auto st = std::make_shared<ServerTlsState>();
  // Handed over before the error check, so that the early returns below free it through st.
  st->cred = cred;
  // Success may be a positive number here, so only a negative one is an error.
  if (rv < 0) return GnutlsError("server certificate", rv);
  // Filled before the ticket switch is consulted: the token key is needed with tickets off too.
  if ((rv = gnutls_rnd(GNUTLS_RND_KEY, st->token_key.data(), st->token_key.size())) != 0) {
    return GnutlsError("token key", rv);
  }
  if (config.SessionTicketsDisabled) return st;
  if ((rv = gnutls_session_ticket_key_generate(&st->ticket_key)) != 0) return GnutlsError("session ticket key", rv);
  if ((rv = gnutls_anti_replay_init(&st->anti_replay)) != 0) return GnutlsError("anti-replay", rv);
  gnutls_anti_replay_set_window(st->anti_replay, 10000);  // ms, the ClientHello's allowed age error
  gnutls_anti_replay_set_add_function(st->anti_replay, AddToReplayFilter);
  gnutls_anti_replay_set_ptr(st->anti_replay, &st->replay);
  // Set last, so it is true only when the ticket key and the replay check are both in place.
  st->tickets = true;
  return st;
}

Error SetupServerTls(ConnImpl* c, const std::shared_ptr<ServerTlsState>& state) {
  const tls::Config& config = *c->tls_;
  TlsSide& t = c->tls_side_;
  const ServerTlsState& st = *state;
  // This reference keeps the credentials, ticket key and replay filter alive as long as the
  // session.
  t.server = state;
  t.cred = st.cred;  // the listener's
  int rv = gnutls_init(&t.session, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return GnutlsError("session", rv);
  if ((rv = gnutls_priority_set_direct(t.session, kPriority, nullptr)) != 0) return GnutlsError("priority", rv);
  if (ngtcp2_crypto_gnutls_configure_server_session(t.session) != 0) {
    return Error::New("quic: cannot configure the TLS server session");
  }
  c->conn_ref_.get_conn = GetConn;
  c->conn_ref_.user_data = c;
  gnutls_session_set_ptr(t.session, &c->conn_ref_);
  if ((rv = gnutls_credentials_set(t.session, GNUTLS_CRD_CERTIFICATE, st.cred)) != 0) {
    return GnutlsError("credentials", rv);
  }
  if (Error e = SetAlpn(t.session, config.NextProtos, true)) return e;
  if (st.tickets) {
    // Sessions of a listener share one key, so a ticket issued on one connection can be opened on
    // a later one. They share the replay check too, which catches a ClientHello repeated on
    // another connection.
    if ((rv = gnutls_session_ticket_enable_server(t.session, &st.ticket_key)) != 0) {
      return GnutlsError("session tickets", rv);
    }
    gnutls_anti_replay_enable(t.session, st.anti_replay);
    gnutls_record_set_max_early_data_size(t.session, 0xffffffffu);  // QUIC's value: no TLS-level limit
  }
  ngtcp2_conn_set_tls_native_handle(c->conn_, t.session);
  return {};
}

bool EarlyDataAccepted(gnutls_session_t s) { return s && (gnutls_session_get_flags(s) & GNUTLS_SFLAGS_EARLY_DATA); }

// A view into st, valid only as long as st lives.
std::span<const uint8_t> TokenKey(const ServerTlsState& st) { return st.token_key; }

// Does nothing and reports success on a client, where server is null, and on a listener with
// tickets off.
Error SendSessionTicket(ConnImpl* c) {
  if (!c->tls_side_.server || !c->tls_side_.server->tickets) return {};
  int rv = gnutls_session_ticket_send(c->tls_side_.session, 1, 0);
  return rv == 0 ? Error() : GnutlsError("session ticket", rv);
}

std::string NegotiatedAlpn(gnutls_session_t s) {
  gnutls_datum_t d{};
  if (!s || gnutls_alpn_get_selected_protocol(s, &d) != 0) return {};
  // d points at memory of the session, so the name is copied out.
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

std::string ReceivedServerName(gnutls_session_t s) {
  if (!s) return {};
  // Room for the longest DNS name, 253 characters, and its terminator. A name that does not fit is
  // an error to GnuTLS and comes back as empty.
  char name[256];
  size_t len = sizeof(name);
  unsigned type = 0;
  if (gnutls_server_name_get(s, name, &len, &type, 0) != 0 || type != GNUTLS_NAME_DNS) return {};
  return std::string(name, strnlen(name, len));
}

}  // namespace core::transport::quic::detail
