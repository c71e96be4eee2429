// The key of a datagram's UDP flow in the tunnel's flow table.
#pragma once

#include <string>

namespace core::constant {

// Offered by datagrams whose source alone does not tell their flow apart:
// several UDP sessions multiplexed over one client connection share the
// connection's source, and each session gives a key of its own so that
// replies reach the session that asked. Datagrams without it are keyed by
// their source (LocalAddr).
class UDPPacketFlowKey {
 public:
  virtual ~UDPPacketFlowKey() = default;
  virtual std::string FlowKey() const = 0;
};

}  // namespace core::constant
