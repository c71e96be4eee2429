// The SOCKS5 form of a target address (RFC 1928), which the whole core uses
// wherever a destination travels as bytes:
//   type 1: 01 | 4-byte IPv4 | port     (7 bytes)
//   type 3: 03 | len | name  | port     (len + 4 bytes, name up to 255)
//   type 4: 04 | 16-byte IPv6 | port    (19 bytes)
// with the port big-endian. Parsers here do no I/O.
//
// The base library holds it so that every layer can name such a destination
// (the core interfaces' eBPF lookup returns one); it keeps the SOCKS5
// protocol's namespace, under which the protocol code and its callers know it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/netip.h"

namespace core::transport::socks5 {

inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomainName = 3;
inline constexpr uint8_t kAtypIPv6 = 4;
inline constexpr size_t kMaxAddrLen = 1 + 1 + 255 + 2;

// A SOCKS reply code as an error: "SOCKS error: <code>". The same code always
// gives the same error value, so callers compare with Is().
Error ReplyError(uint8_t code);
inline constexpr uint8_t kErrCommandNotSupported = 7;
inline constexpr uint8_t kErrAddressNotSupported = 8;

// An address in SOCKS form, held inline (no heap). Empty means no address.
class Addr {
 public:
  Addr() = default;
  // The bytes of a well-formed address; Empty() when they are not one.
  static Addr FromBytes(std::span<const uint8_t> b);

  bool Empty() const { return len_ == 0; }
  size_t Size() const { return len_; }
  std::span<const uint8_t> Bytes() const { return {bytes_.data(), len_}; }
  uint8_t Type() const { return len_ ? bytes_[0] : 0; }

  // "host:port" with a host holding a colon in brackets; an IPv4-mapped IPv6
  // address prints as dotted IPv4. Empty text for the empty address.
  std::string String() const;
  // The IP and port of a type 1 or 4 address; nothing for names and empty.
  std::optional<AddrPort> UDPAddr() const;
  // The domain name of a type 3 address.
  std::string_view Host() const;
  uint16_t Port() const;

  friend bool operator==(const Addr& a, const Addr& b) {
    return a.len_ == b.len_ && std::equal(a.bytes_.begin(), a.bytes_.begin() + a.len_, b.bytes_.begin());
  }

 private:
  friend Addr MakeAddr(uint8_t type, std::span<const uint8_t> host, uint16_t port);
  std::array<uint8_t, kMaxAddrLen> bytes_{};
  uint16_t len_ = 0;
};

// The number of bytes of the address at the start of b: 0 when b does not
// yet hold a whole one (need more), an error for an unknown address type.
Result<size_t> AddrLen(std::span<const uint8_t> b);

// The address at the start of b, or empty when b does not hold a whole one.
Addr SplitAddr(std::span<const uint8_t> b);

// The address at the start of b for a reader that takes exactly what it needs:
// `need` > 0 is the exact count of bytes still missing to know more (the type,
// the name length, the rest), `err` ReplyError(8) for an unknown type, else
// `addr` (its length is addr.Size()).
struct AddrPrefix {
  size_t need = 0;
  Error err;
  Addr addr;
};
AddrPrefix ParseAddrPrefix(std::span<const uint8_t> b);

// "host:port" -> Addr; empty on any failure (no port, port outside 0..65535
// or signed, a name longer than 255 bytes). IPv4 and IPv4-mapped literals give
// type 1, other IP literals type 4 (a literal with a zone is a name).
Addr ParseAddr(std::string_view text);
// The SOCKS form of an IP address and port: IPv4 (also IPv4-mapped) as type 1.
Addr AddrFromAddrPort(const AddrPort& ap);
// A name (or IP literal text) and port.
Addr AddrFromHostPort(std::string_view host, uint16_t port);

}  // namespace core::transport::socks5
