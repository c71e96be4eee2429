// The ShadowTLS client, protocol versions 1 to 3: the connection to the
// server first runs a real TLS handshake, which the ShadowTLS server relays
// to a real TLS server (the handshake server); then the proxied bytes flow.
//
// Version 1: after the handshake the bytes flow raw. The server stops
// relaying after both Finished messages (a TLS 1.2 handshake server).
// Version 2: the client reads the handshake server's bytes through
// HMAC-SHA1 keyed by the password; its first application-data record starts
// with the first 8 bytes of that tag, which tells the server to switch.
// Both ways the data travels as TLS application-data records.
// Version 3 (TLS 1.3 handshake servers only): the ClientHello's session ID
// is 28 random bytes and the first 4 bytes of HMAC-SHA1(password, the
// ClientHello with those 4 bytes zero). The server answers by XOR-ing each
// application-data record of the handshake server with SHA-256(password ||
// server random) and prefixing a 4-byte tag of a running HMAC(password,
// server random); the client checks and restores them, so a handshake that
// was not relayed by the ShadowTLS server fails here. Data records carry a
// 4-byte tag of a running HMAC(password, server random, "C") (client) or
// "S" (server); records the handshake server sent late are recognised by
// the handshake tag and dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/common/context.h"
#include "core/common/net/conn.h"
#include "core/component/tls/config.h"
#include "core/component/tls/uclient/presets.h"
#include "core/log/log.h"

namespace core::transport::shadowtls {

struct ShadowTLSOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  int Version = 0;
};

// Fills the 32-byte session ID of a ClientHello about to be sent; hello is
// the handshake message (header included) as it will be sent, apart from
// the session ID.
using SessionIDGenerator = std::function<Error(std::span<const uint8_t> hello, std::span<uint8_t> session_id)>;

// Runs a TLS handshake over conn, with the generator's session ID when one
// is given. The TLS connection is left behind afterwards: only its
// handshake bytes matter.
using TLSHandshakeFunc = std::function<Task<Error>(ContextPtr ctx, net::ConnPtr conn, SessionIDGenerator gen)>;

// The standard TLS client with config; a handshake that needs a generated
// session ID (version 3) goes through the browser-imitating client with the
// Chrome 106 hello instead, as the standard engine builds its hello itself.
TLSHandshakeFunc DefaultTLSHandshakeFunc(std::string password, std::shared_ptr<const tls::Config> config);
// The browser-imitating client with the hello of id and config's settings.
TLSHandshakeFunc UTLSHandshakeFunc(std::shared_ptr<const tls::Config> config, tls::uclient::ClientHelloID id);

// The version 3 session ID: 28 random bytes, then the first 4 bytes of
// HMAC-SHA1(password, hello with the session ID as 28 random bytes and 4
// zero bytes).
SessionIDGenerator GenerateSessionID(std::string password);
// The server's check of a ClientHello handshake message (header included).
bool VerifySessionID(std::span<const uint8_t> hello, std::string_view password);

struct ClientConfig {
  int Version = 0;
  std::string Password;
  TLSHandshakeFunc TLSHandshake;
  log::PlatformLogger Logger;
};

class Client {
 public:
  explicit Client(ClientConfig config) : config_(std::move(config)) {}
  // The handshake over conn (connected to the ShadowTLS server), then the
  // connection that carries the data. conn is not closed on failure.
  Task<Result<net::ConnPtr>> DialContextConn(ContextPtr ctx, net::ConnPtr conn) const;

 private:
  ClientConfig config_;
};

// "traffic hijacked or TLS1.3 is not supported": a version 3 handshake that
// the ShadowTLS server did not answer.
extern const Error ErrNotAuthorized;

// The client for option over conn, after its handshake.
Task<Result<net::ConnPtr>> NewShadowTLS(ContextPtr ctx, net::ConnPtr conn, const ShadowTLSOption& option);

}  // namespace core::transport::shadowtls
