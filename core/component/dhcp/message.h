// DHCPv4 messages (RFC 2131, options of RFC 2132) without I/O: the DISCOVER
// a client broadcasts to learn its network's settings, and what a server's
// reply carries that we use (its type, transaction ID and name servers).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/common/error.h"
#include "core/common/netip.h"

namespace core::dhcp {

inline constexpr uint8_t kTypeDiscover = 1;
inline constexpr uint8_t kTypeOffer = 2;
inline constexpr uint8_t kTypeAck = 5;
inline constexpr uint16_t kServerPort = 67;
inline constexpr uint16_t kClientPort = 68;

// A DHCPDISCOVER from hardware address hw (Ethernet: 6 bytes, at most 16)
// with transaction ID xid and the broadcast flag set, asking (option 55) for
// the subnet mask, router, domain name and name servers (1, 3, 15, 6), padded
// to the 300 bytes BOOTP servers expect.
Result<std::vector<uint8_t>> BuildDiscover(std::span<const uint8_t> hw, uint32_t xid);

// What a server's reply says.
struct Reply {
  uint32_t xid = 0;
  uint8_t type = 0;              // option 53; 0 without one
  std::vector<IPAddr> dns;       // option 6, in order (repeated options joined)
};

// A BOOTREPLY with the DHCP magic cookie and well-formed options; anything
// else is an error.
Result<Reply> ParseReply(std::span<const uint8_t> wire);

}  // namespace core::dhcp
