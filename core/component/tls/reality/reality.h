// The client side of a REALITY TLS handshake over a stream that is already
// connected to the proxy server.
//
// The client hides an encrypted token (client version, time, short ID) in the
// session ID of a browser-shaped ClientHello and recognises the real server by
// an HMAC that the server puts in the signature field of an Ed25519
// certificate. A server that answers with a certificate valid for the name
// but without that HMAC is taken for an ordinary web site: one browser-like
// HTTP/2 request goes over the connection in the background (the decoy) and
// the handshake is reported as failed.
//
// Ownership: no error closes the stream, its owner decides. After
// "REALITY authentication failed" the decoy task has taken the connection
// over and closes it when it ends (at most kDecoyLifetime later).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/component/tls/config.h"
#include "core/component/tls/uclient/uconn.h"

namespace core::tls::reality {

struct RealityConfig {
  std::array<uint8_t, 32> PublicKey{};  // the server's X25519 public key
  std::array<uint8_t, 8> ShortID{};
};

extern const Error ErrNilAuthKey;              // "nil auth_key"
extern const Error ErrRealityAuthFailed;       // "REALITY authentication failed"

// Runs the handshake under ctx. fingerprint is a name of the fingerprint
// table ("none" and unknown names fail before anything is sent); of config
// only ServerName is used. On success the handshaken client connection.
Task<Result<std::shared_ptr<uclient::UConn>>> GetRealityConn(ContextPtr ctx, net::ConnPtr conn,
                                                             std::string fingerprint,
                                                             std::shared_ptr<const tls::Config> config,
                                                             RealityConfig reality);

// The decoy's whole life, from the request to the close. Without a bound a
// silent server could hold the socket forever.
inline constexpr std::chrono::seconds kDecoyLifetime{60};

// The decoy request on a task of its own: GET https://<server_name>/ over
// conn with the preset's browser text as User-Agent and a "padding" cookie of
// 30 to 61 zeros; 5 to 14 seconds after the response headers (or on any
// failure, or after kDecoyLifetime) it closes conn.
void realityClientFallback(std::shared_ptr<uclient::UConn> conn, std::string server_name,
                           uclient::ClientHelloID hello_id);

}  // namespace core::tls::reality
