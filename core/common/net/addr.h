// Network addresses as connections report them.
//
// An Addr is one of: empty; an IP address and port on a network ("tcp",
// "udp"); a domain name and port (a destination in SOCKS form that has not
// been resolved); or a custom address that carries its own network name and
// text over a real address underneath (RawAddr). Cheap to copy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/netip.h"

namespace core::net {

class Addr {
 public:
  Addr() = default;
  Addr(std::string network, AddrPort ap) : network_(std::move(network)), ap_(std::move(ap)) {}

  static Addr Tcp(AddrPort ap) { return Addr("tcp", std::move(ap)); }
  static Addr Udp(AddrPort ap) { return Addr("udp", std::move(ap)); }
  // A domain name with a port, not resolved.
  static Addr Domain(std::string network, std::string host, uint16_t port);

  bool IsValid() const { return ap_.IsValid() || !host_.empty() || custom_ != nullptr; }
  bool IsDomain() const { return custom_ == nullptr && !host_.empty(); }
  bool IsCustom() const { return custom_ != nullptr; }

  // "tcp", "udp", or a custom address's own network name.
  const std::string& Network() const;
  // "1.2.3.4:80", "[::1]:53", "example.com:443", or a custom address's text.
  // Empty for the empty address.
  std::string String() const;

  // The IP address and port; for a custom address those of RawAddr(). Unset
  // for domain and empty addresses.
  const AddrPort& AddrPortValue() const;
  // The domain name of a domain address; empty otherwise.
  const std::string& Host() const { return host_; }
  uint16_t Port() const;

  // A custom address's underlying address, followed down to the first
  // non-custom one; the address itself otherwise.
  const Addr& RawAddr() const;

  friend bool operator==(const Addr& a, const Addr& b);

 private:
  struct Custom;
  friend Addr NewCustomAddr(std::string network, std::string text, Addr raw);

  std::string network_;
  AddrPort ap_;
  std::string host_;
  uint16_t port_ = 0;  // domain addresses only
  std::shared_ptr<const Custom> custom_;
};

// A custom address: Network() is `network`, String() is `text`, RawAddr() is
// `raw` (followed further when raw is custom too).
Addr NewCustomAddr(std::string network, std::string text, Addr raw);

}  // namespace core::net
