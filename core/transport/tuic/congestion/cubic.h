// CUBIC window growth (RFC 8312) in the fixed-point form QUIC stacks use,
// with the Reno-friendly estimate; factors in 32-bit floating point.
#pragma once

#include <cstdint>

#include "core/transport/quic/congestion.h"

namespace core::transport::tuic::congestion {

using quic::ByteCount;
using quic::Duration;
using quic::Time;

class Cubic {
 public:
  explicit Cubic(const quic::Clock* clock) : clock_(clock) {}

  // Forgets everything but the clock and the number of connections.
  void Reset();
  // Ends the growth epoch: the next acknowledgement starts a new one.
  void OnApplicationLimited() { epoch_ = quic::kZeroTime; }
  ByteCount CongestionWindowAfterPacketLoss(ByteCount current);
  ByteCount CongestionWindowAfterAck(ByteCount acked, ByteCount current, Duration delay_min, Time event_time);
  void SetNumConnections(int n) { num_connections_ = n; }

  ByteCount LastMaxCongestionWindow() const { return last_max_congestion_window_; }

 private:
  float Beta() const;
  float BetaLastMax() const;
  float Alpha() const;

  const quic::Clock* clock_;
  int num_connections_ = 1;
  Time epoch_{};
  ByteCount last_max_congestion_window_ = 0;
  ByteCount acked_bytes_count_ = 0;
  ByteCount estimated_tcp_congestion_window_ = 0;
  ByteCount origin_point_congestion_window_ = 0;
  uint32_t time_to_origin_point_ = 0;  // 1/1024 s
  ByteCount last_target_congestion_window_ = 0;
};

}  // namespace core::transport::tuic::congestion
