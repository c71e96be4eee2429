// The server side of the SOCKS4 handshake with the SOCKS4a extension for
// host names. Only CONNECT is served.
#pragma once

#include <string>

#include "core/common/net/conn.h"
#include "core/component/auth/auth.h"
#include "core/transport/socks5/handshake.h"

namespace core::transport::socks4 {

extern const Error ErrVersionMismatched;   // "version code mismatched"
extern const Error ErrCommandNotSupported; // "command not supported"
extern const Error ErrRequestIdentdMismatched;  // user id not accepted (status 93)
extern const Error ErrFieldTooLong;        // user id or host name without an end in sight

// Longest user id and host name accepted; a client that never sends the
// ending zero byte is cut off here instead of growing memory without bound.
inline constexpr size_t kMaxUserIDLen = 1024;
inline constexpr size_t kMaxHostLen = 255;
// The longest request: header, user id, host name, each string with its zero.
inline constexpr size_t kMaxRequestLen = 8 + kMaxUserIDLen + 1 + kMaxHostLen + 1;

// The sans-I/O server side: one request, answered 90 (granted) or 93 (user id
// refused by the authenticator, which checks the user id with an empty
// password). A wrong version or command gets no reply. The zero-terminated
// strings are asked for one byte at a time, so nothing past the request is
// taken from the stream.
class ServerHandshaker final : public socks5::Handshaker {
 public:
  explicit ServerHandshaker(auth::AuthenticatorPtr authenticator) : authenticator_(std::move(authenticator)) {}

  socks5::HandshakeStep Next(std::span<const uint8_t> in) override;

  uint8_t Command() const { return command_; }
  // The target: the request's IPv4 address, or the SOCKS4a host name (an IP
  // literal there gives an IP address); empty until known.
  const socks5::Addr& Target() const { return target_; }

 private:
  // Where the zero byte ending the string that starts at `from` is, or the
  // step that asks for more or fails.
  std::variant<size_t, socks5::HandshakeStep> FindEnd(std::span<const uint8_t> in, size_t from, size_t limit);

  auth::AuthenticatorPtr authenticator_;
  uint8_t command_ = 0;
  socks5::Addr target_;
  bool done_ = false;
  std::array<uint8_t, 8> reply_{};
};

struct ServerHandshakeResult {
  socks5::Addr target;
  uint8_t command = 0;
  Error err;
};

// Runs ServerHandshaker over conn and returns the target.
Task<ServerHandshakeResult> ServerHandshake(net::Conn& conn, const auth::AuthenticatorPtr& authenticator);

// 0.0.0.1 .. 0.0.0.255: the client asks the server to resolve a host name.
bool isReservedIP(const uint8_t ip[4]);

}  // namespace core::transport::socks4
