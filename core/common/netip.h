// IP address, prefix and address-with-port value types. An address is unset,
// IPv4 or IPv6 (with an optional zone); IPv4-mapped IPv6 stays IPv6 until
// Unmap(). Text forms follow RFC 5952 for IPv6.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace core {

class IPAddr {
 public:
  IPAddr() = default;  // unset

  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr From4(const std::array<uint8_t, 4>& b);
  static IPAddr From16(const std::array<uint8_t, 16>& b, std::string zone = {});
  // From 4 or 16 raw bytes; unset for any other length.
  static IPAddr FromBytes(const uint8_t* data, size_t len);
  // Parses dotted IPv4 (no leading zeros), or IPv6 with an optional "%zone".
  static Result<IPAddr> Parse(std::string_view text);
  // Parse, or unset when the text is not an address.
  static IPAddr ParseOrUnset(std::string_view text);

  bool IsValid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  bool Is4In6() const;
  // An IPv4-mapped IPv6 address as plain IPv4; anything else unchanged.
  IPAddr Unmap() const;
  int BitLen() const { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }
  const std::string& Zone() const { return zone_; }
  IPAddr WithZone(std::string zone) const;

  // 4 bytes for IPv4, 16 for IPv6; the first BitLen()/8 bytes of Bytes() are used.
  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }
  std::array<uint8_t, 4> As4() const;    // IPv4 or IPv4-mapped only
  std::array<uint8_t, 16> As16() const;  // IPv4 is mapped into ::ffff:0:0/96
  uint32_t V4Uint() const;               // big-endian value of an IPv4 address

  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool IsPrivate() const;
  bool IsLinkLocalUnicast() const;
  bool IsMulticast() const;
  bool IsGlobalUnicast() const;

  // The address with the bits after the first `bits` cleared.
  IPAddr Masked(int bits) const;
  // Next / previous address in the same family; unset on overflow.
  IPAddr Next() const;
  IPAddr Prev() const;

  // "invalid IP" for the unset address.
  std::string String() const;

  friend bool operator==(const IPAddr& a, const IPAddr& b) = default;
  // Unset < IPv4 < IPv6; then by bytes, then by zone.
  friend std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b);

 private:
  uint8_t family_ = 0;
  std::array<uint8_t, 16> bytes_{};
  std::string zone_;
};

class IPPrefix {
 public:
  IPPrefix() = default;  // invalid
  IPPrefix(IPAddr addr, int bits);

  // "addr/bits"; the address keeps its host bits (use Masked() to clear them).
  static Result<IPPrefix> Parse(std::string_view text);

  bool IsValid() const { return bits_ >= 0; }
  const IPAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  IPPrefix Masked() const;
  bool Contains(const IPAddr& ip) const;
  bool Overlaps(const IPPrefix& other) const;
  // "invalid Prefix" when invalid.
  std::string String() const;

  friend bool operator==(const IPPrefix& a, const IPPrefix& b) = default;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(IPAddr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}

  static Result<AddrPort> Parse(std::string_view text);

  bool IsValid() const { return addr_.IsValid(); }
  const IPAddr& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }
  // "1.2.3.4:80", "[::1]:80", "[fe80::1%eth0]:80"; "invalid AddrPort" when unset.
  std::string String() const;

  friend bool operator==(const AddrPort& a, const AddrPort& b) = default;
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b);

 private:
  IPAddr addr_;
  uint16_t port_ = 0;
};

}  // namespace core

template <>
struct std::hash<core::IPAddr> {
  size_t operator()(const core::IPAddr& a) const noexcept;
};
template <>
struct std::hash<core::AddrPort> {
  size_t operator()(const core::AddrPort& a) const noexcept;
};
