// HyStart's delay-increase test: slow start ends once the smallest RTT of a
// round (its first eight samples) exceeds the connection's minimum RTT by an
// eighth of it, clamped to 4..16 ms. Never below a window of 16 datagrams.
#pragma once

#include <cstdint>

#include "core/transport/quic/congestion.h"

namespace core::transport::tuic::congestion {

class HybridSlowStart {
 public:
  void StartReceiveRound(quic::PacketNumber last_sent);
  bool IsEndOfRound(quic::PacketNumber acked) const { return end_packet_number_ < acked; }
  bool ShouldExitSlowStart(quic::Duration latest_rtt, quic::Duration min_rtt, int64_t window_in_packets);
  void OnPacketSent(quic::PacketNumber n) { last_sent_packet_number_ = n; }
  void OnPacketAcked(quic::PacketNumber n) {
    if (IsEndOfRound(n)) started_ = false;
  }
  bool Started() const { return started_; }
  void Restart() {
    started_ = false;
    hystart_found_ = false;
  }

 private:
  quic::PacketNumber end_packet_number_ = 0;
  quic::PacketNumber last_sent_packet_number_ = 0;
  bool started_ = false;
  quic::Duration current_min_rtt_{0};
  uint32_t rtt_sample_count_ = 0;
  bool hystart_found_ = false;
};

}  // namespace core::transport::tuic::congestion
