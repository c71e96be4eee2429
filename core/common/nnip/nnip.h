// Address helpers over core::IPAddr and core::IPPrefix. Bad input gives the
// unset (invalid) address; callers test IsValid().
#pragma once

#include <cstdint>
#include <span>

#include "core/common/netip.h"

namespace core::nnip {

// 4 bytes give IPv4; 16 bytes give IPv4 when IPv4-mapped (::ffff:a.b.c.d),
// else IPv6 without zone; any other length gives the unset address.
IPAddr IpToAddr(std::span<const uint8_t> ip);

// The last address of prefix: every host bit set. IPv4 in, IPv4 out; IPv6 in,
// IPv6 without zone out. An invalid prefix gives the unset address.
IPAddr UnMasked(const IPPrefix& prefix);

}  // namespace core::nnip
