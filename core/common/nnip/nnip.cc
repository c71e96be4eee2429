#include "core/common/nnip/nnip.h"

namespace core::nnip {

IPAddr IpToAddr(std::span<const uint8_t> ip) {
  if (ip.size() == 4) return IPAddr::FromBytes(ip.data(), 4);
  if (ip.size() == 16) return IPAddr::FromBytes(ip.data(), 16).Unmap();
  return IPAddr();
}

IPAddr UnMasked(const IPPrefix& prefix) {
  if (!prefix.IsValid()) return IPAddr();
  const IPAddr& addr = prefix.Addr();
  // Work in the 16-byte form; an IPv4 prefix length counts after the 96 bits
  // of the ::ffff:0:0/96 mapping.
  std::array<uint8_t, 16> b = addr.As16();
  const int bits = prefix.Bits() + (addr.Is4() ? 96 : 0);
  for (int i = 0; i < 16; ++i) {
    const int keep = bits - i * 8;
    if (keep >= 8) continue;
    b[i] |= keep <= 0 ? 0xff : static_cast<uint8_t>(0xff >> keep);
  }
  const IPAddr last = IPAddr::From16(b);
  return addr.Is4() ? last.Unmap() : last;
}

}  // namespace core::nnip
