// SOCKS5 handshakes (RFC 1928, RFC 1929) over a stream connection, and the
// SOCKS5 UDP datagram header.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/component/auth/auth.h"
#include "core/transport/socks5/addr.h"

namespace core::transport::socks5 {

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kAuthVersion = 1;
inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdBind = 2;
inline constexpr uint8_t kCmdUDPAssociate = 3;

extern const Error ErrAuth;                // "auth failed"
extern const Error ErrVersion;             // "SOCKS version error"
extern const Error ErrRejectedCredential;  // "rejected username/password"
extern const Error ErrNeedAuth;            // "SOCKS need auth"
extern const Error ErrCredentialTooLong;   // a user name or password over 255 bytes

// Reads exactly p.size() bytes; a stream that ends part-way gives
// ErrUnexpectedEOF, one that ends before the first byte ErrEOF.
Task<Error> ReadFull(net::Conn& conn, std::span<uint8_t> p);

// Reads one address; an unknown type fails with ReplyError(8).
Task<Result<Addr>> ReadAddr(net::Conn& conn);

struct ServerHandshakeResult {
  Addr target;
  uint8_t command = 0;
  Error err;
};

// The server side. With an authenticator the server always picks user and
// password, whatever the client offered; a failed login is answered 01 01 and
// fails with ErrAuth. CONNECT and UDP ASSOCIATE are answered 05 00 00 and the
// connection's local address; any other command fails with ReplyError(7)
// without a reply. The caller closes the connection on any error.
Task<ServerHandshakeResult> ServerHandshake(net::Conn& conn, const auth::AuthenticatorPtr& authenticator);

struct Credentials {
  std::string User;
  std::string Pass;
};

// The client side: offers exactly one method, sends the command and target,
// and returns the address the server bound. A non-zero reply code fails with
// ReplyError(code).
Task<Result<Addr>> ClientHandshake(net::Conn& conn, const Addr& target, uint8_t command,
                                   const std::optional<Credentials>& credentials);

struct UDPPacket {
  Addr addr;
  std::span<const uint8_t> payload;  // a view into the decoded datagram
};

// 00 00 | fragment 0 | address | payload.
Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> packet);
Result<std::vector<uint8_t>> EncodeUDPPacket(const Addr& addr, std::span<const uint8_t> payload);

}  // namespace core::transport::socks5
