// SOCKS5 handshakes over a stream connection (thin drivers of the sans-I/O
// state machines in handshake.h), and the SOCKS5 UDP datagram header.
#pragma once

#include <optional>
#include <span>

#include "core/common/net/conn.h"
#include "core/common/pool/buffer.h"
#include "core/transport/socks5/handshake.h"

namespace core::transport::socks5 {

// Runs hs over conn: reads exactly the bytes each step asks for (never past
// the handshake), sends each step's answer, and ends with the step's verdict.
// A failing step's answer is sent best effort. `buf` must hold the longest
// message of the handshake.
Task<Error> DriveHandshake(net::Conn& conn, Handshaker& hs, std::span<uint8_t> buf);

struct ServerHandshakeResult {
  Addr target;
  uint8_t command = 0;
  Error err;
};

// The server side (see ServerHandshaker); the reply names the connection's
// local address. The caller closes the connection on any error.
Task<ServerHandshakeResult> ServerHandshake(net::Conn& conn, const auth::AuthenticatorPtr& authenticator);

// The client side (see ClientHandshaker): returns the address the server bound.
Task<Result<Addr>> ClientHandshake(net::Conn& conn, const Addr& target, uint8_t command,
                                   const std::optional<Credentials>& credentials);

// One address in SOCKS form from conn, reading exactly its bytes (a stream
// that starts with its target: Shadowsocks). ReplyError(8) for an unknown
// address type; a read error as it came.
Task<Result<Addr>> ReadAddr(net::Conn& conn);

struct UDPPacket {
  Addr addr;
  std::span<const uint8_t> payload;  // a view into the decoded datagram
};

// 00 00 | fragment 0 | address | payload.
Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> packet);
// The bytes the header of a datagram to addr takes.
inline size_t UDPHeaderLen(const Addr& addr) { return 3 + addr.Size(); }
// Puts the header in front of the payload that `packet` holds, in its front
// room: no copy of the payload, no allocation.
Error EncodeUDPPacket(const Addr& addr, pool::Buffer& packet);

}  // namespace core::transport::socks5
