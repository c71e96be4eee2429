// Internal to core/transport/quic, for its tests and benchmarks: how the
// packets of an endpoint left.
#pragma once

#include <cstdint>
#include <vector>

#include "core/transport/quic/quic.h"

namespace core::transport::quic::detail {

struct TxCounters {
  bool gso = false;            // segmentation offload still on for this socket
  uint64_t gso_sends = 0;      // sendmmsg messages carrying several packets
  uint64_t mmsg_packets = 0;   // packets sent by sendmmsg (with or without offload)
  uint64_t writes = 0;         // packets through the packet connection's WriteTo
  uint64_t gso_fallbacks = 0;  // times the kernel refused the offload (it is then off)
};

// Read on the connection's executor.
TxCounters SendCounters(const Connection& c);

// Sends the packets (at most a batch: 64000 bytes, 1500 each) to `to` the
// way a connection's send loop does, through a fresh endpoint over pc, on
// pc's executor; returns that endpoint's counters.
Task<TxCounters> SendAsBatch(net::PacketConnPtr pc, std::vector<std::vector<uint8_t>> packets, net::Addr to);

}  // namespace core::transport::quic::detail
