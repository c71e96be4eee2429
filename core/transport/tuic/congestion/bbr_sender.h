// BBR (version 1 structure: startup, drain, probe bandwidth, probe RTT) with
// this sender's own choices: the bandwidth estimate that drives pacing and
// the window targets is window / smoothed RTT, windows are byte counts with
// the initial window as the minimum, and losses never enter recovery.
#pragma once

#include <cstdint>
#include <memory>

#include "core/transport/quic/congestion.h"
#include "core/transport/quic/pacer.h"
#include "core/transport/tuic/congestion/bandwidth_sampler.h"
#include "core/transport/tuic/congestion/windowed_filter.h"

namespace core::transport::tuic::congestion {

// Startup leads to Drain and then ProbeBandwidth. ProbeRtt can interrupt any of them and returns
// to ProbeBandwidth once full bandwidth has been seen, otherwise to Startup.
enum class BbrMode : int { Startup = 0, Drain = 1, ProbeBandwidth = 2, ProbeRtt = 3 };

// Holds no lock although its callbacks and queries share plain fields, so calls must not overlap.
// Sends must be reported before their acknowledgements or losses, because those look up the record
// that the send stored.
class BBRSender final : public quic::CongestionController {
 public:
  // clock must outlive the sender; seed picks the first probe-bandwidth
  // phase (0: from the system's random source).
  BBRSender(const quic::Clock* clock, ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
            ByteCount initial_max_congestion_window, uint64_t seed = 0);

  bool CanSend(ByteCount bytes_in_flight) override;
  ByteCount GetCongestionWindow() const override;
  bool HasPacingBudget(Time now) const override;
  bool InRecovery() const override { return recovery_state_ != 0; }
  bool InSlowStart() const override { return mode_ == BbrMode::Startup; }
  // Nothing to do: leaving Startup is decided by bandwidth growth and RTT expiry as
  // acknowledgements and losses come in.
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount prior_in_flight,
                     Time event_time) override;
  void OnPacketLost(PacketNumber number, ByteCount lost_bytes, ByteCount prior_in_flight) override;
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                    bool is_retransmittable) override;
  // A timeout by itself changes neither mode nor window; packets declared lost arrive through
  // OnPacketLost.
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  // The pointer is borrowed and must stay valid while the sender uses it. While it is null the
  // estimate is unbounded and window targets fall back to the initial window.
  void SetRTTStatsProvider(const quic::RTTStats* stats) override { rtt_stats_ = stats; }
  Time TimeUntilSend(ByteCount bytes_in_flight) override;

  // window / smoothed RTT in bits per second; unbounded before the first
  // smoothed RTT.
  Bandwidth BandwidthEstimate() const;
  ByteCount GetBytesInFlight() const { return bytes_in_flight_; }
  Duration GetMinRtt() const;

  // For tests and diagnostics.
  BbrMode Mode() const { return mode_; }
  double PacingGain() const { return pacing_gain_; }
  double CongestionWindowGain() const { return congestion_window_gain_; }
  int CycleOffset() const { return cycle_current_offset_; }
  bool IsAtFullBandwidth() const { return is_at_full_bandwidth_; }
  int64_t RoundTripCount() const { return round_trip_count_; }
  ByteCount RecoveryWindow() const { return recovery_window_; }
  ByteCount MinCongestionWindow() const { return initial_congestion_window_; }
  // Moves with the datagram size: 1200 bytes allow 12,000,000 bytes in flight.
  ByteCount MaxCongestionWindow() const { return 10000 * max_datagram_size_; }
  const WindowedFilter& MaxBandwidthFilter() const { return max_bandwidth_; }
  const WindowedFilter& MaxAckHeightFilter() const { return max_ack_height_; }
  const BandwidthSampler& Sampler() const { return sampler_; }
  Bandwidth PacingRate() const { return pacing_rate_; }
  ByteCount GetTargetCongestionWindow(double gain) const;

 private:
  bool UpdateRoundTripCounter(PacketNumber last_acked);
  bool UpdateBandwidthAndMinRtt(Time now, PacketNumber number, ByteCount acked);
  ByteCount UpdateAckAggregationBytes(Time now, ByteCount newly_acked);
  void CheckIfFullBandwidthReached();
  void MaybeExitStartupOrDrain(Time now);
  void EnterProbeBandwidthMode(Time now);
  void EnterStartupMode();
  void UpdateGainCyclePhase(Time now, ByteCount prior_in_flight, bool has_losses);
  void MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired);
  void CalculatePacingRate();
  void CalculateCongestionWindow(ByteCount bytes_acked, ByteCount excess_acked);
  uint64_t PacerRate() const;
  uint64_t NextRandom();

  BbrMode mode_ = BbrMode::Startup;
  const quic::Clock* clock_;
  const quic::RTTStats* rtt_stats_ = nullptr;
  // The count given by the latest CanSend, TimeUntilSend or OnPacketSent, not reduced as packets
  // are acknowledged.
  ByteCount bytes_in_flight_ = 0;
  BandwidthSampler sampler_;
  // Also the clock of both filters below, whose windows are measured in rounds rather than in
  // time.
  int64_t round_trip_count_ = 0;
  PacketNumber last_send_packet_ = 0;
  // Zero until the first acknowledgement, which therefore opens a round.
  PacketNumber current_round_trip_end_ = 0;
  WindowedFilter max_bandwidth_;
  // Bytes acknowledged beyond what the best bandwidth explains; added to the window target at full
  // bandwidth.
  WindowedFilter max_ack_height_;
  Time aggregation_epoch_start_time_{};
  ByteCount aggregation_epoch_bytes_ = 0;
  // Zero means no sample yet, and GetMinRtt then answers 100 ms.
  Duration min_rtt_{0};
  Time min_rtt_timestamp_{};
  // The window outside ProbeRtt, kept unchanged during that mode.
  ByteCount congestion_window_;
  ByteCount initial_congestion_window_;
  double high_gain_;
  double high_cwnd_gain_;
  double drain_gain_;
  Bandwidth pacing_rate_ = 0;
  double pacing_gain_ = 1;
  double congestion_window_gain_ = 1;
  double congestion_window_gain_const_ = 2.0;
  int64_t num_startup_rtts_ = 3;
  int cycle_current_offset_ = 0;
  Time last_cycle_start_{};
  // Set once and not cleared again, so later ProbeRtt exits skip Startup.
  bool is_at_full_bandwidth_ = false;
  int64_t rounds_without_bandwidth_gain_ = 0;
  // The estimate at the last sufficient growth, which can be several rounds old.
  Bandwidth bandwidth_at_last_round_ = 0;
  bool exiting_quiescence_ = false;
  // Zero while ProbeRtt waits for the data in flight to drain, then the earliest time to leave.
  Time exit_probe_rtt_at_{};
  bool probe_rtt_round_passed_ = false;
  bool last_sample_is_app_limited_ = false;
  bool has_no_app_limited_sample_ = false;
  int recovery_state_ = 0;
  PacketNumber end_recovery_at_ = 0;
  ByteCount recovery_window_;
  bool app_limited_since_last_probe_rtt_ = false;
  Duration min_rtt_since_last_probe_rtt_ = kInfiniteRTT;
  quic::Pacer pacer_;
  ByteCount max_datagram_size_;
  uint64_t random_state_;
};

// Takes no seed, so the first probe phase differs from one sender to the next.
std::unique_ptr<BBRSender> NewBBRSender(const quic::Clock* clock, ByteCount initial_max_datagram_size,
                                        ByteCount initial_congestion_window,
                                        ByteCount initial_max_congestion_window);

}  // namespace core::transport::tuic::congestion
