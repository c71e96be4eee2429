// What travels inside a multiplexed connection besides the frames, without
// I/O, for the client and the server side alike.
//
// Session preamble, once per underlying connection before the first frame:
//     version(1) protocol(1)                    version 0
//     version(1) protocol(1) padding(1)         version 1
//   and, with padding 1, padding-length(2, big-endian) and that many zero
//   bytes. Protocol 0 h2mux, 1 smux, 2 yamux.
// Stream request, the first bytes a client writes on a stream:
//     flags(2, big-endian) destination(SOCKS form)
//   flags: 1 the stream carries UDP, 2 each datagram carries its address.
// Stream status, the first bytes the server writes back:
//     0                                         success
//     1 length(uvarint) message(length)         failure; the message is the stream's error
// Datagrams on a UDP stream:
//     [address(SOCKS form)] length(2, big-endian) payload(length)
//   the address only with flag 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/net/addr.h"
#include "core/common/socks5_addr.h"

namespace core::transport::mux {

// A preamble, request or status no peer sends: "mux: bad request".
extern const Error ErrBadRequest;

enum class Protocol : uint8_t { kH2Mux = 0, kSmux = 1, kYamux = 2 };

// "h2mux" (also empty), "smux", "yamux"; any other name fails with
// "unknown protocol: <name>".
Result<Protocol> ParseProtocol(std::string_view name);
std::string_view ProtocolName(Protocol p);

inline constexpr uint16_t kFlagUDP = 1;
inline constexpr uint16_t kFlagAddr = 2;
inline constexpr uint8_t kStatusSuccess = 0;
inline constexpr uint8_t kStatusError = 1;
// The longest failure message a status carries; longer ones are cut.
inline constexpr size_t kMaxStatusMessage = 4096;

struct SessionRequest {
  Protocol protocol = Protocol::kH2Mux;
  bool padding = false;  // version 1 when set
};

// Appends the preamble; with padding, padding_len zero bytes follow it.
void AppendSessionRequest(std::vector<uint8_t>& out, const SessionRequest& req, uint16_t padding_len = 0);

// Prefix parsers for a reader that takes exactly what it needs: `need` > 0
// is the count of bytes still missing to know more, else `err` or the value
// and `size`, the bytes it took.
struct SessionRequestPrefix {
  size_t need = 0;
  Error err;
  SessionRequest request;
  size_t size = 0;
};
SessionRequestPrefix ParseSessionRequest(std::span<const uint8_t> b);

struct StreamRequest {
  bool udp = false;
  bool packet_addr = false;  // each datagram carries its address
  socks5::Addr destination;
};
// Fails with ErrBadRequest for an empty destination.
Error AppendStreamRequest(std::vector<uint8_t>& out, const StreamRequest& req);
struct StreamRequestPrefix {
  size_t need = 0;
  Error err;
  StreamRequest request;
  size_t size = 0;
};
StreamRequestPrefix ParseStreamRequest(std::span<const uint8_t> b);

// An empty message is success.
void AppendStatus(std::vector<uint8_t>& out, std::string_view error_message);
struct StatusPrefix {
  size_t need = 0;
  Error err;            // ErrBadRequest
  Error stream_error;   // the server's message as an error; nil on success
  size_t size = 0;
};
StatusPrefix ParseStatus(std::span<const uint8_t> b);

// One datagram; a payload over 65535 bytes or (with_addr) an empty address
// fails with ErrBadRequest.
Error AppendDatagram(std::vector<uint8_t>& out, const socks5::Addr* addr, std::span<const uint8_t> payload);
struct DatagramPrefix {
  size_t need = 0;
  Error err;
  socks5::Addr addr;  // with addresses only
  std::span<const uint8_t> payload;
  size_t size = 0;
};
DatagramPrefix ParseDatagram(std::span<const uint8_t> b, bool with_addr);

// A datagram address in SOCKS form (empty when it has none) and back (a UDP
// address, or a name).
socks5::Addr SocksOf(const net::Addr& addr);
net::Addr NetOf(const socks5::Addr& a);

}  // namespace core::transport::mux
