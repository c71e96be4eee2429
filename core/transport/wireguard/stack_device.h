// The WireGuard device's interface as a userspace TCP/IP stack: a netif of
// the process's lwIP instance holding the tunnel's local addresses. The
// WireGuard device reads the netif's outgoing IP packets (ReadPacket) and
// hands it the packets of the tunnel (WritePacket); callers open TCP
// connections and UDP sockets inside the tunnel from the local address of
// the destination's family. Replies come to the netif's own address, so
// lwIP takes them without any rewriting.
#pragma once

#include <memory>
#include <vector>

#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/netip.h"
#include "core/transport/wireguard/tun.h"

namespace core::transport::wireguard {

class StackDevice : public TunDevice {
 public:
  // A TCP connection to dst (an IPv4 or IPv6 address and port), established.
  virtual Task<Result<net::ConnPtr>> DialTcp(AddrPort dst) = 0;
  // A UDP socket on the local address of the family of `family_of`; it may
  // send to any address of that family.
  virtual Result<net::PacketConnPtr> ListenUdp(const IPAddr& family_of) = 0;
  // Adds the netif (once); later calls return the first result.
  virtual Error Start() = 0;
};

// From the local prefixes (at most one per family is used: the first) and
// the MTU. Fails without a prefix.
Result<std::shared_ptr<StackDevice>> NewStackDevice(const std::vector<IPPrefix>& prefixes, size_t mtu);

}  // namespace core::transport::wireguard
