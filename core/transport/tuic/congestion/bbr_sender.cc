/*
 * Decides how many bytes may be in flight and when the next packet may leave. A send charges the
 * pacer and stores a record in the sampler; its acknowledgement turns that record into bandwidth,
 * RTT and aggregation figures, then steps the mode machine, and last recomputes rate and window so
 * that they see the new mode. A loss runs the mode and window steps without a sample. The mode
 * checks rely on the in-flight count saved by the sending calls, since acknowledgements and losses
 * do not update it.
 */
#include "core/transport/tuic/congestion/bbr_sender.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "core/transport/tuic/congestion/cubic_sender.h"

namespace core::transport::tuic::congestion {

namespace {

constexpr double kHighGain = 2.77;
constexpr double kDerivedHighCwndGain = 2.77;
constexpr double kCongestionWindowGainConst = 2.0;
constexpr int kGainCycleLength = 8;
// One phase above the estimate, one below it to empty the queue the first built, then six level
// ones; the gains average exactly 1.
constexpr double kPacingGain[kGainCycleLength] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr int64_t kBandwidthWindowSize = kGainCycleLength + 2;  // round trips
constexpr double kStartupGrowthTarget = 1.25;
constexpr int64_t kRoundTripsWithoutGrowthBeforeExitingStartup = 3;
constexpr Duration kMinRttExpiry = std::chrono::seconds(10);
constexpr Duration kProbeRttTime = std::chrono::milliseconds(200);
constexpr Duration kDefaultMinRtt = std::chrono::milliseconds(100);
constexpr int64_t kNsPerSecond = 1'000'000'000;

int64_t SatFromBandwidth(Bandwidth b) {
  // The filters hold signed values, and an unbounded bandwidth would turn negative in a plain
  // cast.
  return b > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                        : static_cast<int64_t>(b);
}

// A byte count from a floating-point product, saturated.
ByteCount TruncateBytes(double v) {
  // Written as a negation so that NaN saturates too; 9.2e18 lies just below 2^63, which keeps the
  // cast in range.
  if (!(v < 9.2e18)) return std::numeric_limits<int64_t>::max();
  if (v <= 0) return 0;
  return static_cast<ByteCount>(v);
}

}  // namespace

BBRSender::BBRSender(const quic::Clock* clock, ByteCount initial_max_datagram_size,
                     ByteCount initial_congestion_window, ByteCount initial_max_congestion_window, uint64_t seed)
    : clock_(clock),
      max_bandwidth_(kBandwidthWindowSize, 0, 0),
      max_ack_height_(kBandwidthWindowSize, 0, 0),
      congestion_window_(initial_congestion_window),
      initial_congestion_window_(initial_congestion_window),
      high_gain_(kHighGain),
      high_cwnd_gain_(kDerivedHighCwndGain),
      drain_gain_(1.0 / kDerivedHighCwndGain),
      congestion_window_gain_const_(kCongestionWindowGainConst),
      num_startup_rtts_(kRoundTripsWithoutGrowthBeforeExitingStartup),
      recovery_window_(initial_max_congestion_window),
      max_datagram_size_(initial_max_datagram_size),
      random_state_(seed != 0 ? seed : (static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}()) {
  pacer_.SetMaxDatagramSize(quic::Pacer::kInitialMaxDatagramSize);
}

std::unique_ptr<BBRSender> NewBBRSender(const quic::Clock* clock, ByteCount initial_max_datagram_size,
                                        ByteCount initial_congestion_window,
                                        ByteCount initial_max_congestion_window) {
  return std::make_unique<BBRSender>(clock, initial_max_datagram_size, initial_congestion_window,
                                     initial_max_congestion_window);
}

// The same nonzero seed gives the same sequence of phases.
uint64_t BBRSender::NextRandom() {
  // splitmix64: fast, and good enough to pick a phase.
  uint64_t z = (random_state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Follows the window in use, so it drops during ProbeRtt. A window of 40,000 bytes and a smoothed
// RTT of 50 ms give 800,000 bytes per second, or 6.4 Mbit/s.
Bandwidth BBRSender::BandwidthEstimate() const {
  if (rtt_stats_ == nullptr) return quic::kInfiniteBandwidth;
  int64_t srtt = rtt_stats_->SmoothedRTT().count();
  if (srtt <= 0) return quic::kInfiniteBandwidth;
  uint64_t bytes_per_second = static_cast<uint64_t>(quic::MulDivSat(
      static_cast<uint64_t>(GetCongestionWindow()), kNsPerSecond, static_cast<uint64_t>(srtt)));
  return static_cast<uint64_t>(quic::MulDivSat(bytes_per_second, 8, 1));
}

Duration BBRSender::GetMinRtt() const { return min_rtt_.count() > 0 ? min_rtt_ : kDefaultMinRtt; }

uint64_t BBRSender::PacerRate() const { return AdjustedPacingRate(BandwidthEstimate()); }

ByteCount BBRSender::GetCongestionWindow() const {
  // congestion_window_ itself is left alone, so the earlier window is back as soon as the mode
  // ends.
  if (mode_ == BbrMode::ProbeRtt) return MinCongestionWindow();
  return congestion_window_;
}

bool BBRSender::CanSend(ByteCount bytes_in_flight) {
  // Saved for the Drain, gain cycle and ProbeRtt checks, which run later without a fresh count.
  bytes_in_flight_ = bytes_in_flight;
  return bytes_in_flight < GetCongestionWindow();
}

// Asks for room for a full datagram, even if the next packet is smaller.
bool BBRSender::HasPacingBudget(Time now) const { return pacer_.Budget(now, PacerRate()) >= max_datagram_size_; }

Time BBRSender::TimeUntilSend(ByteCount bytes_in_flight) {
  bytes_in_flight_ = bytes_in_flight;
  return pacer_.TimeUntilSend(PacerRate());
}

void BBRSender::OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                             bool is_retransmittable) {
  pacer_.SentPacket(sent_time, bytes, PacerRate());
  last_send_packet_ = number;
  bytes_in_flight_ = bytes_in_flight;
  // Sending resumes after an idle spell. The minimum RTT may have expired merely because nothing
  // was sent, so the next ProbeRtt check must not act on that.
  if (bytes_in_flight == 0 && sampler_.isAppLimited) exiting_quiescence_ = true;
  if (quic::IsZero(aggregation_epoch_start_time_)) aggregation_epoch_start_time_ = sent_time;
  sampler_.OnPacketSent(sent_time, number, bytes, bytes_in_flight, is_retransmittable);
}

void BBRSender::OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount, Time event_time) {
  // The difference taken below is what the sampler really credited: zero for a packet without a
  // record, such as one already declared lost, whatever acked_bytes says.
  ByteCount total_acked_before = sampler_.totalBytesAcked;
  // Must come first, because the filter updates below are stamped with the round count.
  bool is_round_start = UpdateRoundTripCounter(number);
  bool min_rtt_expired = UpdateBandwidthAndMinRtt(event_time, number, acked_bytes);
  end_recovery_at_ = last_send_packet_;
  ByteCount bytes_acked = sampler_.totalBytesAcked - total_acked_before;
  ByteCount excess_acked = UpdateAckAggregationBytes(event_time, bytes_acked);
  // Tested once per round, since the limit it counts towards is in rounds.
  if (is_round_start && !is_at_full_bandwidth_) CheckIfFullBandwidthReached();
  MaybeExitStartupOrDrain(event_time);
  MaybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired);
  CalculatePacingRate();
  CalculateCongestionWindow(bytes_acked, excess_acked);
}

void BBRSender::OnPacketLost(PacketNumber number, ByteCount, ByteCount prior_in_flight) {
  // The sender's own clock, the scale every other time here is on.
  Time now = clock_->Now();
  sampler_.OnPacketLost(number);
  // Passing true lets a phase with gain above 1 end before it has filled its target.
  if (mode_ == BbrMode::ProbeBandwidth) UpdateGainCyclePhase(now, prior_in_flight, true);
  MaybeExitStartupOrDrain(now);
  MaybeEnterOrExitProbeRtt(now, false, false);
  CalculatePacingRate();
  // With no bytes acknowledged the window cannot grow, but at full bandwidth it can still fall to
  // its target.
  CalculateCongestionWindow(0, 0);
}

bool BBRSender::UpdateRoundTripCounter(PacketNumber last_acked) {
  // A round trip ends when a packet sent after the previous round's end is
  // acknowledged; the next round ends with the last packet sent so far.
  if (current_round_trip_end_ == 0 || last_acked > current_round_trip_end_) {
    // With the end at 40 and packet 90 the last one sent, an acknowledgement of 40 changes
    // nothing, while 41 counts a round and moves the end to 90.
    current_round_trip_end_ = last_send_packet_;
    ++round_trip_count_;
    return true;
  }
  return false;
}

bool BBRSender::UpdateBandwidthAndMinRtt(Time now, PacketNumber number, ByteCount acked) {
  if (acked == 0) return false;
  BandwidthSample sample = sampler_.OnPacketAcked(now, number);
  last_sample_is_app_limited_ = sample.stateAtSend.isAppLimited;
  if (!sample.stateAtSend.isAppLimited) has_no_app_limited_sample_ = true;
  // A sample taken while the application had too little to send understates the path, so it counts
  // only when it beats the estimate.
  if (!sample.stateAtSend.isAppLimited || sample.bandwidth > BandwidthEstimate()) {
    max_bandwidth_.Update(SatFromBandwidth(sample.bandwidth), round_trip_count_);
  }
  // No usable RTT: the packet had no record or the sample could not be formed. The minimum and its
  // timestamp stay.
  Duration sample_rtt = sample.rtt.count() > 0 ? sample.rtt : kInfiniteRTT;
  if (sample_rtt == kInfiniteRTT) return false;
  min_rtt_since_last_probe_rtt_ = std::min(min_rtt_since_last_probe_rtt_, sample_rtt);
  bool expired = min_rtt_.count() > 0 && now > min_rtt_timestamp_ + kMinRttExpiry;
  // An expired minimum is replaced even by a larger RTT, so the value can follow a path that
  // became slower.
  if (expired || sample_rtt < min_rtt_ || min_rtt_.count() == 0) {
    min_rtt_ = sample_rtt;
    min_rtt_timestamp_ = now;
    min_rtt_since_last_probe_rtt_ = kInfiniteRTT;
    app_limited_since_last_probe_rtt_ = false;
  }
  return expired;
}

ByteCount BBRSender::UpdateAckAggregationBytes(Time now, ByteCount newly_acked) {
  // Bytes the best bandwidth would have delivered since the epoch began
  // (bits per second times nanoseconds, in bytes).
  int64_t elapsed = (now - aggregation_epoch_start_time_).count();
  int64_t best = max_bandwidth_.GetBest();
  // At a best of 8 Mbit/s, 10 ms should deliver 10,000 bytes. If the epoch already holds 12,000
  // and 1,200 more arrive, the excess is 3,200.
  ByteCount expected = elapsed <= 0 || best <= 0
                           ? 0
                           : quic::MulDivSat(static_cast<uint64_t>(best), static_cast<uint64_t>(elapsed),
                                             uint64_t{8} * kNsPerSecond);
  // Acknowledgements are no longer ahead of the expected rate, so a new epoch starts with this
  // one.
  if (aggregation_epoch_bytes_ <= expected) {
    aggregation_epoch_bytes_ = newly_acked;
    aggregation_epoch_start_time_ = now;
    return 0;
  }
  aggregation_epoch_bytes_ += newly_acked;
  max_ack_height_.Update(aggregation_epoch_bytes_ - expected, round_trip_count_);
  return aggregation_epoch_bytes_ - expected;
}

void BBRSender::CheckIfFullBandwidthReached() {
  // Missing growth proves nothing when the application was the limit.
  if (last_sample_is_app_limited_) return;
  double scaled = static_cast<double>(bandwidth_at_last_round_) * kStartupGrowthTarget;
  // Converting a double of 2^64 or more to an unsigned integer is undefined, hence the cap.
  Bandwidth target = scaled >= 18446744073709551615.0 ? quic::kInfiniteBandwidth : static_cast<Bandwidth>(scaled);
  Bandwidth estimate = BandwidthEstimate();
  // The baseline moves only on enough growth. From 8 Mbit/s the target is 10: an estimate of 9
  // counts as a round without gain and keeps 8, so slow growth over several rounds can still reach
  // 10 and reset the count.
  if (estimate >= target) {
    bandwidth_at_last_round_ = estimate;
    rounds_without_bandwidth_gain_ = 0;
    return;
  }
  ++rounds_without_bandwidth_gain_;
  if (rounds_without_bandwidth_gain_ >= num_startup_rtts_) is_at_full_bandwidth_ = true;
}

void BBRSender::MaybeExitStartupOrDrain(Time now) {
  if (mode_ == BbrMode::Startup && is_at_full_bandwidth_) {
    mode_ = BbrMode::Drain;
    pacing_gain_ = drain_gain_;
    congestion_window_gain_ = high_cwnd_gain_;
  }
  // Not an else branch: when little is in flight, one call can pass from Startup through Drain
  // into ProbeBandwidth.
  if (mode_ == BbrMode::Drain && bytes_in_flight_ <= GetTargetCongestionWindow(1)) EnterProbeBandwidthMode(now);
}

void BBRSender::EnterProbeBandwidthMode(Time now) {
  mode_ = BbrMode::ProbeBandwidth;
  congestion_window_gain_ = congestion_window_gain_const_;
  // Any phase but the draining 0.75 one.
  int offset = static_cast<int>((NextRandom() >> 1) % (kGainCycleLength - 1));
  // The remainder is 0 to 6; 0 stays, and 1 to 6 become 2 to 7, which leaves out index 1.
  if (offset >= 1) ++offset;
  cycle_current_offset_ = offset;
  last_cycle_start_ = now;
  pacing_gain_ = kPacingGain[offset];
}

void BBRSender::EnterStartupMode() {
  mode_ = BbrMode::Startup;
  pacing_gain_ = high_gain_;
  congestion_window_gain_ = high_cwnd_gain_;
}

void BBRSender::UpdateGainCyclePhase(Time now, ByteCount prior_in_flight, bool has_losses) {
  // A phase normally lasts a little over one minimum RTT.
  bool should_advance = now - last_cycle_start_ > GetMinRtt();
  if (pacing_gain_ > 1 && !has_losses && prior_in_flight < GetTargetCongestionWindow(pacing_gain_)) {
    should_advance = false;
  }
  // The draining phase has done its work once no more than the bandwidth-delay product is in
  // flight, so it may end early.
  if (pacing_gain_ < 1 && bytes_in_flight_ <= GetTargetCongestionWindow(1)) should_advance = true;
  if (should_advance) {
    cycle_current_offset_ = (cycle_current_offset_ + 1) % kGainCycleLength;
    last_cycle_start_ = now;
    pacing_gain_ = kPacingGain[cycle_current_offset_];
  }
}

void BBRSender::MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != BbrMode::ProbeRtt) {
    mode_ = BbrMode::ProbeRtt;
    pacing_gain_ = 1;
    // Zero marks that the pipe is still draining and the hold time has not begun.
    exit_probe_rtt_at_ = quic::kZeroTime;
  }
  if (mode_ == BbrMode::ProbeRtt) {
    // The small window holds back sending here, so these packets must not pass for proof of low
    // bandwidth.
    sampler_.OnAppLimited();
    if (quic::IsZero(exit_probe_rtt_at_)) {
      // The 200 ms hold starts only when the data in flight has fallen to about the minimum
      // window; otherwise the RTT would still include queueing.
      if (bytes_in_flight_ < MinCongestionWindow() + max_datagram_size_) {
        exit_probe_rtt_at_ = now + kProbeRttTime;
        probe_rtt_round_passed_ = false;
      }
    } else {
      // A round that starts with the acknowledgement that set the timer does not count; a later
      // one is needed.
      if (is_round_start) probe_rtt_round_passed_ = true;
      if (now >= exit_probe_rtt_at_ && probe_rtt_round_passed_) {
        // Gives the minimum RTT a full ten seconds from here before the next probe.
        min_rtt_timestamp_ = now;
        if (is_at_full_bandwidth_) {
          EnterProbeBandwidthMode(now);
        } else {
          EnterStartupMode();
        }
      }
    }
  }
  // Cleared on every call, so the exemption covers just the first acknowledgement or loss after
  // the idle spell.
  exiting_quiescence_ = false;
}

void BBRSender::CalculatePacingRate() {
  Bandwidth estimate = BandwidthEstimate();
  if (estimate == 0) return;
  double scaled = pacing_gain_ * static_cast<double>(estimate);
  Bandwidth target = scaled >= 18446744073709551615.0 ? quic::kInfiniteBandwidth : static_cast<Bandwidth>(scaled);
  if (is_at_full_bandwidth_) {
    pacing_rate_ = target;
    return;
  }
  // Until full bandwidth is reached the rate may only rise, so one low estimate does not slow the
  // ramp-up.
  pacing_rate_ = std::max(pacing_rate_, target);
}

ByteCount BBRSender::GetTargetCongestionWindow(double gain) const {
  // The bandwidth-delay product in bytes; none while the estimate is
  // unbounded (no smoothed RTT yet).
  Bandwidth bw = BandwidthEstimate();
  ByteCount bdp = 0;
  if (bw != quic::kInfiniteBandwidth) {
    // At 6.4 Mbit/s and a minimum RTT of 40 ms the product is 32,000 bytes; a gain of 2 makes the
    // window 64,000.
    bdp = quic::MulDivSat(static_cast<uint64_t>(GetMinRtt().count()), bw, uint64_t{8} * kNsPerSecond);
  }
  ByteCount window = TruncateBytes(gain * static_cast<double>(bdp));
  // Without a product the initial window stands in for it.
  if (window == 0) window = TruncateBytes(gain * static_cast<double>(initial_congestion_window_));
  return std::max(window, MinCongestionWindow());
}

void BBRSender::CalculateCongestionWindow(ByteCount bytes_acked, ByteCount) {
  if (mode_ == BbrMode::ProbeRtt) return;
  ByteCount target = GetTargetCongestionWindow(congestion_window_gain_);
  if (is_at_full_bandwidth_) {
    // Acknowledgements that come in bursts need extra data in flight, or sending would stall
    // between them.
    ByteCount height = max_ack_height_.GetBest();
    target = height > std::numeric_limits<int64_t>::max() - target ? std::numeric_limits<int64_t>::max()
                                                                      : target + height;
    // Growth is limited to the bytes just acknowledged, but a lower target takes effect at once.
    congestion_window_ = std::min(target, congestion_window_ + bytes_acked);
  } else if (congestion_window_ < target || sampler_.totalBytesAcked < initial_congestion_window_) {
    // Adding every acknowledged byte doubles the window when a full window is acknowledged in a
    // round. It does not shrink on this path.
    congestion_window_ += bytes_acked;
  }
  congestion_window_ = std::max(congestion_window_, MinCongestionWindow());
  // Applied last, so the maximum wins if the two limits cross.
  congestion_window_ = std::min(congestion_window_, MaxCongestionWindow());
}

void BBRSender::SetMaxDatagramSize(ByteCount size) {
  // A smaller size is only reported; the stored size and the pacer's stay as they are.
  if (size < max_datagram_size_) {
    ReportDecreasedDatagramSize(max_datagram_size_, size);
    return;
  }
  // The minimum window is the initial window in bytes, whatever the
  // datagram size, so a window at the minimum stays there.
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace core::transport::tuic::congestion
