/*
 * Builds and tests the two address rules: a prefix compares the high-order bits of the address, a
 * suffix the low-order ones, whole bytes first and then the leftover bits. Both factories parse
 * the payload as an address and length and return ErrPayloadRule when that fails, so Match needs
 * no parsing. An unset address, or one of the other family, matches neither rule.
 */
#include "core/rules/common/ip.h"

#include <cstring>

namespace core::rules::common {

// IPCIDR names this struct as a friend, which lets the option lambdas below set its private flags.
struct IPCIDROptionAccess {
  static void SetSource(IPCIDR& r, bool b) { r.isSourceIP_ = b; }
  static void SetNoResolve(IPCIDR& r, bool b) { r.noResolveIP_ = b; }
};

IPCIDROption WithIPCIDRSourceIP(bool b) {
  return [b](IPCIDR& r) { IPCIDROptionAccess::SetSource(r, b); };
}

IPCIDROption WithIPCIDRNoResolve(bool b) {
  return [b](IPCIDR& r) { IPCIDROptionAccess::SetNoResolve(r, b); };
}

// masked_ is computed from the member ipnet_, not the moved-from parameter, so ipnet_ must stay
// declared before masked_.
IPCIDR::IPCIDR(IPPrefix ipnet, std::string adapter)
    : ipnet_(std::move(ipnet)), masked_(ipnet_.Masked().Addr().Bytes()), adapter_(std::move(adapter)) {}

std::pair<bool, std::string> IPCIDR::Match(const constant::Metadata& metadata) const {
  const IPAddr& ip = isSourceIP_ ? metadata.SrcIP : metadata.DstIP;
  // Same family only: an IPv4-mapped address is IPv6 here.
  if (!ip.IsValid() || ip.Is4() != ipnet_.Addr().Is4()) return {false, std::string()};
  const int bits = ipnet_.Bits();
  const uint8_t* b = ip.Bytes().data();
  const size_t whole = static_cast<size_t>(bits / 8);
  if (std::memcmp(b, masked_.data(), whole) != 0) return {false, std::string()};
  if (const int rest = bits % 8; rest != 0) {
    // The cast keeps the low byte, with its top `rest` bits set: for a /20, rest is 4, 0xff00 >> 4
    // is 0x0ff0 and the mask 0xf0. With rest 0 this byte must not be read: a /128 would put it
    // past the end.
    const uint8_t mask = static_cast<uint8_t>(0xff00 >> rest);
    if ((b[whole] & mask) != masked_[whole]) return {false, std::string()};
  }
  return {true, adapter_};
}

Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view s, std::string_view adapter,
                                          const std::vector<IPCIDROption>& opts) {
  auto prefix = IPPrefix::Parse(s);
  if (!prefix.ok()) return ErrPayloadRule;
  auto rule = std::make_shared<IPCIDR>(*prefix, std::string(adapter));
  // Options run in list order, so the last one to set a flag wins; with none, the rule tests the
  // destination.
  for (const auto& o : opts) o(*rule);
  return rule;
}

IPSuffix::IPSuffix(IPAddr ip, int bits, std::string payload, std::string adapter, bool isSrc, bool noResolve)
    : size_(ip.BitLen() / 8),
      bits_(bits),
      payload_(std::move(payload)),
      adapter_(std::move(adapter)),
      isSourceIP_(isSrc),
      noResolveIP_(noResolve) {
  std::memcpy(ipBytes_.data(), ip.Bytes().data(), size_);
}

std::pair<bool, std::string> IPSuffix::Match(const constant::Metadata& metadata) const {
  const IPAddr& ip = isSourceIP_ ? metadata.SrcIP : metadata.DstIP;
  const size_t size = static_cast<size_t>(ip.BitLen() / 8);
  if (size == 0 || size != size_) return {false, ""};
  const uint8_t* b = ip.Bytes().data();
  const size_t whole = static_cast<size_t>(bits_ / 8);
  if (std::memcmp(b + size - whole, ipBytes_.data() + size_ - whole, whole) != 0) return {false, ""};
  if (const int rest = bits_ % 8; rest != 0) {
    // For an IPv4 /20, whole is 2 and rest 4: bytes 2 and 3 were compared above, and byte 1 is
    // compared under mask 0x0f. ipBytes_ is stored unmasked, so both sides need the mask.
    const uint8_t mask = static_cast<uint8_t>((1u << rest) - 1);
    const size_t at = size - whole - 1;
    if ((b[at] & mask) != (ipBytes_[at] & mask)) return {false, ""};
  }
  return Matched(true, adapter_);
}

Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view payload, std::string_view adapter, bool isSrc,
                                              bool noResolve) {
  auto prefix = IPPrefix::Parse(payload);
  if (!prefix.ok()) return ErrPayloadRule;
  return std::make_shared<IPSuffix>(prefix->Addr(), prefix->Bits(), std::string(payload), std::string(adapter), isSrc,
                                    noResolve);
}

}  // namespace core::rules::common
