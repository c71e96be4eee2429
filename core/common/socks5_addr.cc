/*
 * Converts target addresses between text, IP values and SOCKS5 bytes. Text passes from ParseAddr
 * to AddrFromHostPort, which sends IP literals on to AddrFromAddrPort and names straight to
 * MakeAddr. Received bytes are measured by AddrLen or ParseAddrPrefix and stored by
 * Addr::FromBytes. The accessors read the stored bytes by fixed offsets, so they depend on those
 * two writers leaving a complete layout.
 */
#include "core/common/socks5_addr.h"

#include <charconv>
#include <cstring>

#include "core/common/hostport.h"

namespace core::transport::socks5 {
namespace {

struct ReplyErrors {
  std::array<Error, 256> errors;
  ReplyErrors() {
    for (int i = 0; i < 256; ++i) errors[i] = Error::New("SOCKS error: " + std::to_string(i));
  }
};

}  // namespace

Error ReplyError(uint8_t code) {
  // Built once, on the first call, even when threads race to it. A uint8_t cannot index past the
  // 256 entries.
  static const ReplyErrors table;
  return table.errors[code];
}

// The caller must pass a host that fits the type: 4 bytes for IPv4, 16 for IPv6, at most 255 for a
// name. Nothing is checked here, and a 255-byte name fills the array exactly: 1 + 1 + 255 + 2 =
// 259.
Addr MakeAddr(uint8_t type, std::span<const uint8_t> host, uint16_t port) {
  Addr a;
  size_t i = 0;
  a.bytes_[i++] = type;
  if (type == kAtypDomainName) a.bytes_[i++] = static_cast<uint8_t>(host.size());
  std::memcpy(a.bytes_.data() + i, host.data(), host.size());
  i += host.size();
  a.bytes_[i++] = static_cast<uint8_t>(port >> 8);
  a.bytes_[i++] = static_cast<uint8_t>(port);
  a.len_ = static_cast<uint16_t>(i);
  return a;
}

Result<size_t> AddrLen(std::span<const uint8_t> b) {
  if (b.empty()) return size_t{0};
  switch (b[0]) {
    case kAtypIPv4: return b.size() >= 7 ? size_t{7} : size_t{0};
    case kAtypIPv6: return b.size() >= 19 ? size_t{19} : size_t{0};
    case kAtypDomainName: {
      if (b.size() < 2) return size_t{0};
      // The type, the length byte and the two port bytes add 4 to the name, so a length of 12
      // needs 16 bytes.
      const size_t need = size_t{b[1]} + 4;
      return b.size() >= need ? need : size_t{0};
    }
    default: return ReplyError(kErrAddressNotSupported);
  }
}

Addr SplitAddr(std::span<const uint8_t> b) {
  auto n = AddrLen(b);
  if (!n.ok() || *n == 0) return Addr();
  return Addr::FromBytes(b.first(*n));
}

// The caller reads `need` more bytes, appends them and calls again with everything so far. For a
// 12-byte name the needs are 1 (type), 1 (length), then 16 - 2 = 14, so no byte after the address
// is consumed.
AddrPrefix ParseAddrPrefix(std::span<const uint8_t> b) {
  AddrPrefix r;
  if (b.empty()) {
    r.need = 1;
    return r;
  }
  size_t total = 0;
  switch (b[0]) {
    case kAtypIPv4: total = 7; break;
    case kAtypIPv6: total = 19; break;
    case kAtypDomainName:
      if (b.size() < 2) {
        r.need = 1;
        return r;
      }
      total = size_t{b[1]} + 4;
      break;
    default: r.err = ReplyError(kErrAddressNotSupported); return r;
  }
  if (b.size() < total) {
    r.need = total - b.size();
    return r;
  }
  r.addr = Addr::FromBytes(b.first(total));
  return r;
}

Addr Addr::FromBytes(std::span<const uint8_t> b) {
  auto n = AddrLen(b);
  // The length must match exactly: 8 bytes that begin with an IPv4 address give an empty result
  // here, while SplitAddr would take the first 7.
  if (!n.ok() || *n == 0 || *n != b.size()) return Addr();
  Addr a;
  std::memcpy(a.bytes_.data(), b.data(), b.size());
  a.len_ = static_cast<uint16_t>(b.size());
  return a;
}

Addr AddrFromAddrPort(const AddrPort& ap) {
  const IPAddr ip = ap.Addr().Unmap();
  if (ip.Is4()) {
    auto b = ip.As4();
    return MakeAddr(kAtypIPv4, b, ap.Port());
  }
  if (!ip.IsValid()) return Addr();
  auto b = ip.As16();
  return MakeAddr(kAtypIPv6, b, ap.Port());
}

Addr AddrFromHostPort(std::string_view host, uint16_t port) {
  // A zone makes the text a name, not an IP literal.
  if (host.find('%') == std::string_view::npos) {
    if (auto ip = IPAddr::Parse(host); ip.ok()) return AddrFromAddrPort(AddrPort(*ip, port));
  }
  // The length travels in one byte; 256 would wrap to 0 in MakeAddr. An empty name is accepted.
  if (host.size() > 255) return Addr();
  return MakeAddr(kAtypDomainName,
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(host.data()), host.size()), port);
}

Addr ParseAddr(std::string_view text) {
  auto hp = SplitHostPort(text);
  if (!hp.ok()) return Addr();
  const std::string& port_text = hp->second;
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars takes no sign for an unsigned value, and the end check refuses trailing text such
  // as "80x". A number too big for unsigned sets ec; 65536 is caught by the range test.
  if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535) {
    return Addr();
  }
  return AddrFromHostPort(hp->first, static_cast<uint16_t>(port));
}

uint16_t Addr::Port() const {
  if (len_ < 2) return 0;
  // The port is the last two bytes whatever the type, so no host length is needed.
  return static_cast<uint16_t>((bytes_[len_ - 2] << 8) | bytes_[len_ - 1]);
}

std::string_view Addr::Host() const {
  if (Type() != kAtypDomainName) return {};
  // The view points into this Addr and must not be used after it is gone or reassigned.
  return {reinterpret_cast<const char*>(bytes_.data() + 2), bytes_[1]};
}

std::optional<AddrPort> Addr::UDPAddr() const {
  if (Type() == kAtypIPv4) return AddrPort(IPAddr::FromBytes(bytes_.data() + 1, 4), Port());
  if (Type() == kAtypIPv6) return AddrPort(IPAddr::FromBytes(bytes_.data() + 1, 16), Port());
  return std::nullopt;
}

std::string Addr::String() const {
  std::string host;
  switch (Type()) {
    case kAtypIPv4:
    // UDPAddr() has a value for both of these types, so it can be dereferenced directly.
    case kAtypIPv6: host = UDPAddr()->Addr().Unmap().String(); break;
    case kAtypDomainName: host = std::string(Host()); break;
    default: return {};
  }
  return JoinHostPort(host, Port());
}

}  // namespace core::transport::socks5
