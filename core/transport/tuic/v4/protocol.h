// TUIC version 4 commands: their byte layout, encoders and decoders, the
// address form, the token and the per-packet overhead.
//
// Every command starts with a two-byte head (version, type); multi-byte
// integers are big-endian. Unlike version 5, association ids are 32 bits,
// a Packet is never fragmented, the server answers a Connect with a
// Response, and an address of an unknown type still carries its port.
// Decoders are sans-I/O (see common/record.h); the stream readers read
// exactly a record's bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/net/addr.h"
#include "core/common/net/conn.h"
#include "core/common/netip.h"
#include "core/common/pool/buffer.h"
#include "core/common/runtime.h"
#include "core/common/socks5_addr.h"
#include "core/constant/metadata.h"
#include "core/transport/tuic/common/record.h"

namespace core::transport::tuic::v4 {

inline constexpr uint8_t VER = 4;

enum class CommandType : uint8_t {
  Authenticate = 0,
  Connect = 1,
  Packet = 2,
  Dissociate = 3,
  Heartbeat = 4,
  Response = 255,
};
// "Authenticate" ... "Response"; any other value "UnknowCommand: 0x9".
std::string String(CommandType t);

// QUIC application codes with which version 4 closes a connection.
inline constexpr uint64_t CloseCodeProtocolError = 0xfffffff0;
inline constexpr uint64_t CloseCodeAuthenticationFailed = 0xfffffff1;
inline constexpr uint64_t CloseCodeAuthenticationTimeout = 0xfffffff2;
inline constexpr std::string_view kAuthenticationFailed = "AuthenticationFailed";
inline constexpr std::string_view kAuthenticationTimeout = "AuthenticationTimeout";

// Address types; any other type has no address bytes, only the port.
inline constexpr uint8_t AtypDomainName = 0;
inline constexpr uint8_t AtypIPv4 = 1;
inline constexpr uint8_t AtypIPv6 = 2;

struct CommandHead {
  uint8_t VER = v4::VER;
  CommandType TYPE = CommandType::Authenticate;

  static constexpr size_t BytesLen() { return 2; }
  void WriteTo(pool::Buffer& w) const;
};

struct Address {
  uint8_t TYPE = AtypDomainName;
  // As held: a domain name with its length byte first; 4 or 16 IP bytes;
  // empty for the other types.
  std::vector<uint8_t> ADDR;
  uint16_t PORT = 0;

  size_t BytesLen() const { return ADDR.size() + 3; }
  void WriteTo(pool::Buffer& w) const;
  // The SOCKS form: domain 0 -> 3, IPv4 1 -> 1, IPv6 2 -> 4, others -> 0.
  socks5::Addr SocksAddr() const;
  // A UDP address: the IP and port; a domain name stays a name.
  net::Addr UDPAddr() const;
  // "host:port", an IPv6 address or a name holding a colon in brackets.
  std::string String() const;

  friend bool operator==(const Address&, const Address&) = default;
};

// From a destination: the domain form when Host is set or DstIP is not (a
// name over 255 bytes is refused), else IPv4 (type 1) or IPv6 (type 2, an
// IPv4-mapped address included).
Result<Address> NewAddress(const constant::Metadata& metadata);
// IPv4 and IPv4-mapped addresses as type 1, every other one as type 2.
Address NewAddressAddrPort(const AddrPort& ap);
// An IP address and port as such; otherwise the text as "host:port" (the
// split error when it has no port).
Result<Address> NewAddressNetAddr(const net::Addr& addr);

struct Authenticate {
  CommandHead Head{VER, CommandType::Authenticate};
  std::array<uint8_t, 32> TKN{};

  static constexpr size_t BytesLen() { return 34; }
  void WriteTo(pool::Buffer& w) const;
};
Authenticate NewAuthenticate(const std::array<uint8_t, 32>& token);

struct Connect {
  CommandHead Head{VER, CommandType::Connect};
  Address ADDR;

  size_t BytesLen() const { return CommandHead::BytesLen() + ADDR.BytesLen(); }
  void WriteTo(pool::Buffer& w) const;
};
Connect NewConnect(Address addr);

struct Packet {
  CommandHead Head{VER, CommandType::Packet};
  uint32_t ASSOC_ID = 0;
  uint16_t LEN = 0;
  Address ADDR;
  std::vector<uint8_t> DATA;

  size_t BytesLen() const { return ADDR.BytesLen() + DATA.size() + 8; }
  void WriteTo(pool::Buffer& w) const;
};
Packet NewPacket(uint32_t assoc_id, uint16_t len, Address addr, std::vector<uint8_t> data);

struct Dissociate {
  CommandHead Head{VER, CommandType::Dissociate};
  uint32_t ASSOC_ID = 0;

  static constexpr size_t BytesLen() { return 6; }
  void WriteTo(pool::Buffer& w) const;
};
Dissociate NewDissociate(uint32_t assoc_id);

struct Response {
  CommandHead Head{VER, CommandType::Response};
  uint8_t REP = 0;

  static constexpr size_t BytesLen() { return 3; }
  void WriteTo(pool::Buffer& w) const;
  // Only 0xff fails; every other value counts as success.
  bool IsFailed() const { return REP == 0xff; }
};
Response NewResponseSucceed();
Response NewResponseFailed();

// The bytes of a Packet to the IPv6 unspecified address with no payload: 27.
extern const size_t PacketOverhead;

// A pooled buffer holding the record's bytes, exactly BytesLen() of them.
template <class T>
pool::Buffer Encode(const T& record) {
  pool::Buffer b = pool::Buffer::New(record.BytesLen());
  record.WriteTo(b);
  return b;
}

// --- sans-I/O decoders (b starts at the record; "WithHead" ones after the
// head). A head of another type fails with "error command type: <text>". ---
Decoded DecodeCommandHead(std::span<const uint8_t> b, CommandHead& out);
Decoded DecodeAddress(std::span<const uint8_t> b, Address& out);
Decoded DecodeAuthenticateWithHead(const CommandHead& head, std::span<const uint8_t> b, Authenticate& out);
Decoded DecodeConnectWithHead(const CommandHead& head, std::span<const uint8_t> b, Connect& out);
Decoded DecodePacketWithHead(const CommandHead& head, std::span<const uint8_t> b, Packet& out);
Decoded DecodeDissociateWithHead(const CommandHead& head, std::span<const uint8_t> b, Dissociate& out);
Decoded DecodeResponseWithHead(const CommandHead& head, std::span<const uint8_t> b, Response& out);

// --- whole records from bytes held in memory (a datagram): missing bytes
// fail with ErrUnexpectedEOF (ErrEOF when there are none at all) ---
Result<CommandHead> ParseCommandHead(std::span<const uint8_t> b, size_t* used = nullptr);
Result<Packet> ParsePacketWithHead(const CommandHead& head, std::span<const uint8_t> b);
Result<Packet> ParsePacket(std::span<const uint8_t> b);

// --- stream readers: each reads exactly the record's bytes ---
Task<Result<CommandHead>> ReadCommandHead(net::Conn& r);
Task<Result<Address>> ReadAddress(net::Conn& r);
Task<Result<Authenticate>> ReadAuthenticateWithHead(CommandHead head, net::Conn& r);
Task<Result<Connect>> ReadConnectWithHead(CommandHead head, net::Conn& r);
Task<Result<Connect>> ReadConnect(net::Conn& r);
Task<Result<Packet>> ReadPacketWithHead(CommandHead head, net::Conn& r);
Task<Result<Packet>> ReadPacket(net::Conn& r);
Task<Result<Dissociate>> ReadDissociateWithHead(CommandHead head, net::Conn& r);
Task<Result<Response>> ReadResponseWithHead(CommandHead head, net::Conn& r);
Task<Result<Response>> ReadResponse(net::Conn& r);

// The 32-byte token of a token text: its BLAKE3 hash.
std::array<uint8_t, 32> GenTKN(std::string_view token);

}  // namespace core::transport::tuic::v4
