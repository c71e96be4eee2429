// The server side of the SOCKS4 handshake with the SOCKS4a extension for
// host names. Only CONNECT is served.
#pragma once

#include <string>

#include "core/common/net/conn.h"
#include "core/component/auth/auth.h"

namespace core::transport::socks4 {

extern const Error ErrVersionMismatched;   // "version code mismatched"
extern const Error ErrCommandNotSupported; // "command not supported"
extern const Error ErrRequestIdentdMismatched;  // user id not accepted (status 93)
extern const Error ErrFieldTooLong;        // user id or host name without an end in sight

// Longest user id and host name accepted; a client that never sends the
// ending zero byte is cut off here instead of growing memory without bound.
inline constexpr size_t kMaxUserIDLen = 1024;
inline constexpr size_t kMaxHostLen = 255;

struct ServerHandshakeResult {
  std::string addr;  // "host:port", the host in brackets when it holds a colon
  uint8_t command = 0;
  Error err;
};

// Reads the request, answers 90 (granted) or 93 (user id refused by the
// authenticator, which checks the user id with an empty password) and returns
// the target. A wrong version or command gets no reply.
Task<ServerHandshakeResult> ServerHandshake(net::Conn& conn, const auth::AuthenticatorPtr& authenticator);

// 0.0.0.1 .. 0.0.0.255: the client asks the server to resolve a host name.
bool isReservedIP(const uint8_t ip[4]);

}  // namespace core::transport::socks4
