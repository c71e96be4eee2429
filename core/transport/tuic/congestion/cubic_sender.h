// The loss-based sender behind "cubic" and "new_reno": slow start with
// HyStart, then CUBIC growth (or NewReno's one datagram per window), a cut to
// 0.7 on loss, and the shared pacer fed by window / smoothed RTT.
#pragma once

#include <cstdint>
#include <memory>

#include "core/transport/quic/congestion.h"
#include "core/transport/quic/pacer.h"
#include "core/transport/tuic/congestion/cubic.h"
#include "core/transport/tuic/congestion/hybrid_slow_start.h"

namespace core::transport::tuic::congestion {

using quic::Bandwidth;
using quic::PacketNumber;

// Congestion states as reported to a tracer.
enum class CongestionState : uint8_t {
  SlowStart = 0,
  CongestionAvoidance = 1,
  Recovery = 2,
  ApplicationLimited = 3,
};

// Told of every change of a sender's congestion state.
class CongestionStateTracer {
 public:
  virtual ~CongestionStateTracer() = default;
  virtual void UpdatedCongestionState(CongestionState state) = 0;
};

class CubicSender final : public quic::CongestionController {
 public:
  // clock and tracer (optional) must outlive the sender.
  CubicSender(const quic::Clock* clock, bool reno, ByteCount initial_max_datagram_size,
              ByteCount initial_congestion_window, ByteCount initial_max_congestion_window,
              CongestionStateTracer* tracer);

  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < congestion_window_; }
  ByteCount GetCongestionWindow() const override { return congestion_window_; }
  bool HasPacingBudget(Time now) const override;
  bool InRecovery() const override;
  bool InSlowStart() const override { return congestion_window_ < slow_start_threshold_; }
  void MaybeExitSlowStart() override;
  void OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount prior_in_flight,
                     Time event_time) override;
  void OnPacketLost(PacketNumber number, ByteCount lost_bytes, ByteCount prior_in_flight) override;
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                    bool is_retransmittable) override;
  void OnRetransmissionTimeout(bool packets_retransmitted) override;
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const quic::RTTStats* stats) override { rtt_stats_ = stats; }
  Time TimeUntilSend(ByteCount bytes_in_flight) override;

  // window / smoothed RTT in bits per second; unbounded before the first
  // smoothed RTT.
  Bandwidth BandwidthEstimate() const;
  void OnConnectionMigration();

  ByteCount SlowStartThreshold() const { return slow_start_threshold_; }
  ByteCount MaxDatagramSize() const { return max_datagram_size_; }
  bool Reno() const { return reno_; }

 private:
  ByteCount MinCongestionWindow() const { return 2 * max_datagram_size_; }
  ByteCount MaxCongestionWindow() const { return 20000 * max_datagram_size_; }
  uint64_t PacingRate() const;
  bool IsCwndLimited(ByteCount bytes_in_flight) const;
  void MaybeIncreaseCwnd(ByteCount acked_bytes, ByteCount prior_in_flight, Time event_time);
  void MaybeTraceStateChange(CongestionState state);

  HybridSlowStart hybrid_slow_start_;
  const quic::RTTStats* rtt_stats_ = nullptr;
  Cubic cubic_;
  quic::Pacer pacer_;
  const quic::Clock* clock_;
  bool reno_;
  PacketNumber largest_sent_packet_number_ = quic::kInvalidPacketNumber;
  PacketNumber largest_acked_packet_number_ = quic::kInvalidPacketNumber;
  PacketNumber largest_sent_at_last_cutback_ = quic::kInvalidPacketNumber;
  bool last_cutback_exited_slowstart_ = false;
  ByteCount congestion_window_;
  ByteCount slow_start_threshold_ = quic::kMaxByteCount;
  uint64_t num_acked_packets_ = 0;
  ByteCount initial_congestion_window_;
  ByteCount initial_max_congestion_window_;
  ByteCount max_datagram_size_;
  CongestionState last_state_ = CongestionState::SlowStart;
  CongestionStateTracer* tracer_;
};

// A sender with an initial window of 32 datagrams and a maximum of 20000.
std::unique_ptr<CubicSender> NewCubicSender(const quic::Clock* clock, ByteCount initial_max_datagram_size,
                                            bool reno, CongestionStateTracer* tracer = nullptr);

// The 1.25-times pacing rate in bytes per second of a bandwidth estimate in
// bits per second; unbounded stays unbounded. Shared with the BBR sender.
uint64_t AdjustedPacingRate(Bandwidth estimate);

// The "congestion BUG" report of a transport that lowered its datagram size.
void ReportDecreasedDatagramSize(ByteCount from, ByteCount to);

}  // namespace core::transport::tuic::congestion
