/*
 * Runs a connection's congestion window by CUBIC or Reno rules and paces packets at 5/4 of the
 * window per smoothed RTT. Sent packets feed the pacer and record the largest number sent;
 * acknowledgements grow the window, and a loss cuts it and remembers that largest number. Until a
 * later packet is acknowledged the sender counts as in recovery and the window holds still. Slow
 * start, the cut and the growth path share the window and the threshold, so the order in which
 * they are read and written matters.
 */
#include "core/transport/tuic/congestion/cubic_sender.h"

#include <algorithm>
#include <memory>

#include "core/log/log.h"

namespace core::transport::tuic::congestion {

namespace {
constexpr int64_t kInitialWindowPackets = 32;
constexpr int64_t kMaxWindowPackets = 20000;
constexpr int64_t kMaxBurstPackets = 3;
constexpr double kRenoBeta = 0.7;
}  // namespace

// Converts bits to bytes before adding the quarter: 3,205,120 bit/s is 400,640 bytes/s, paced at
// 500,800. The infinite estimate is mapped first, so it means no pacing limit instead of a scaled
// number.
uint64_t AdjustedPacingRate(Bandwidth estimate) {
  if (estimate == quic::kInfiniteBandwidth) return quic::kUnboundedRate;
  return static_cast<uint64_t>(quic::MulDivSat(estimate / 8, 5, 4));
}

void ReportDecreasedDatagramSize(ByteCount from, ByteCount to) {
  log::Errorln("congestion BUG: decreased max datagram size from {} to {}", from, to);
}

CubicSender::CubicSender(const quic::Clock* clock, bool reno, ByteCount initial_max_datagram_size,
                         ByteCount initial_congestion_window, ByteCount initial_max_congestion_window,
                         CongestionStateTracer* tracer)
    : cubic_(clock),
      clock_(clock),
      reno_(reno),
      congestion_window_(initial_congestion_window),
      initial_congestion_window_(initial_congestion_window),
      initial_max_congestion_window_(initial_max_congestion_window),
      max_datagram_size_(initial_max_datagram_size),
      tracer_(tracer) {
  // Gives the tracer its starting state; later reports are made on changes alone.
  if (tracer_ != nullptr) tracer_->UpdatedCongestionState(last_state_);
}

std::unique_ptr<CubicSender> NewCubicSender(const quic::Clock* clock, ByteCount initial_max_datagram_size,
                                            bool reno, CongestionStateTracer* tracer) {
  return std::make_unique<CubicSender>(clock, reno, initial_max_datagram_size,
                                       kInitialWindowPackets * initial_max_datagram_size,
                                       kMaxWindowPackets * initial_max_datagram_size, tracer);
}

// One window per smoothed RTT, in bits per second: 40,064 bytes over 100 ms give 3,205,120.
// Without RTT statistics or a smoothed RTT the estimate is infinite, which leaves pacing
// unbounded.
Bandwidth CubicSender::BandwidthEstimate() const {
  if (rtt_stats_ == nullptr) return quic::kInfiniteBandwidth;
  int64_t srtt = rtt_stats_->SmoothedRTT().count();
  if (srtt <= 0) return quic::kInfiniteBandwidth;
  uint64_t bytes_per_second =
      static_cast<uint64_t>(quic::MulDivSat(static_cast<uint64_t>(congestion_window_), 1'000'000'000,
                                            static_cast<uint64_t>(srtt)));
  return static_cast<uint64_t>(quic::MulDivSat(bytes_per_second, 8, 1));
}

uint64_t CubicSender::PacingRate() const { return AdjustedPacingRate(BandwidthEstimate()); }

bool CubicSender::HasPacingBudget(Time now) const {
  // Requires room for a full datagram, even if the next packet is smaller.
  return pacer_.Budget(now, PacingRate()) >= max_datagram_size_;
}

Time CubicSender::TimeUntilSend(ByteCount) { return pacer_.TimeUntilSend(PacingRate()); }

bool CubicSender::InRecovery() const {
  return largest_acked_packet_number_ != quic::kInvalidPacketNumber &&
         largest_acked_packet_number_ <= largest_sent_at_last_cutback_;
}

void CubicSender::OnPacketSent(Time sent_time, ByteCount, PacketNumber number, ByteCount bytes,
                               bool is_retransmittable) {
  // Charged before the early return, so packets that are not retransmittable use pacing budget
  // too, though they leave the largest sent number alone.
  pacer_.SentPacket(sent_time, bytes, PacingRate());
  if (!is_retransmittable) return;
  largest_sent_packet_number_ = number;
  hybrid_slow_start_.OnPacketSent(number);
}

void CubicSender::MaybeExitSlowStart() {
  if (!InSlowStart() || rtt_stats_ == nullptr) return;
  // The window is passed in datagrams, not bytes.
  if (hybrid_slow_start_.ShouldExitSlowStart(rtt_stats_->LatestRTT(), rtt_stats_->MinRTT(),
                                             congestion_window_ / max_datagram_size_)) {
    slow_start_threshold_ = congestion_window_;
    MaybeTraceStateChange(CongestionState::CongestionAvoidance);
  }
}

void CubicSender::OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount prior_in_flight,
                                Time event_time) {
  // Updated before the recovery test, so the acknowledgement that ends recovery can itself grow
  // the window. After a cut with packet 20 as the largest sent, acknowledging 20 changes nothing,
  // while 21 resumes growth.
  largest_acked_packet_number_ = std::max(number, largest_acked_packet_number_);
  if (InRecovery()) return;
  MaybeIncreaseCwnd(acked_bytes, prior_in_flight, event_time);
  if (InSlowStart()) hybrid_slow_start_.OnPacketAcked(number);
}

void CubicSender::OnPacketLost(PacketNumber number, ByteCount, ByteCount) {
  // Losses of packets sent before the last cut belong to the same loss event.
  if (number <= largest_sent_at_last_cutback_) return;
  // Has to be read before the window and threshold change below, as both are overwritten by the
  // cut.
  last_cutback_exited_slowstart_ = InSlowStart();
  MaybeTraceStateChange(CongestionState::Recovery);
  if (reno_) {
    congestion_window_ = static_cast<ByteCount>(static_cast<double>(congestion_window_) * kRenoBeta);
  } else {
    congestion_window_ = cubic_.CongestionWindowAfterPacketLoss(congestion_window_);
  }
  congestion_window_ = std::max(congestion_window_, MinCongestionWindow());
  slow_start_threshold_ = congestion_window_;
  // Marks where this loss event ends: with packet 20 the largest sent, a later report that 9 was
  // lost is ignored, while losing 21 cuts again.
  largest_sent_at_last_cutback_ = largest_sent_packet_number_;
  num_acked_packets_ = 0;
}

// With a window of 40,064 and 1252-byte datagrams, 36,308 bytes in flight count as limited, since
// at most three datagrams still fit. In slow start anything above half the window, 20,032, is
// enough.
bool CubicSender::IsCwndLimited(ByteCount bytes_in_flight) const {
  ByteCount window = congestion_window_;
  if (bytes_in_flight >= window) return true;
  ByteCount available = window - bytes_in_flight;
  bool slow_start_limited = InSlowStart() && bytes_in_flight > window / 2;
  return slow_start_limited || available <= kMaxBurstPackets * max_datagram_size_;
}

void CubicSender::MaybeIncreaseCwnd(ByteCount acked_bytes, ByteCount prior_in_flight, Time event_time) {
  // Growth only while the window is what limits sending.
  if (!IsCwndLimited(prior_in_flight)) {
    // Ending the epoch keeps time spent with an underused window from counting as growth time on
    // the cubic curve.
    cubic_.OnApplicationLimited();
    MaybeTraceStateChange(CongestionState::ApplicationLimited);
    return;
  }
  if (congestion_window_ >= MaxCongestionWindow()) return;
  if (InSlowStart()) {
    // One datagram per acknowledged packet, whatever its size.
    congestion_window_ += max_datagram_size_;
    MaybeTraceStateChange(CongestionState::SlowStart);
    return;
  }
  MaybeTraceStateChange(CongestionState::CongestionAvoidance);
  if (reno_) {
    // Adds one datagram per window's worth of acknowledged packets: 32 of them at 40,064 bytes.
    ++num_acked_packets_;
    if (num_acked_packets_ >= static_cast<uint64_t>(congestion_window_ / max_datagram_size_)) {
      congestion_window_ += max_datagram_size_;
      num_acked_packets_ = 0;
    }
  } else {
    // Without RTT statistics the curve is read at the acknowledgement's own time, with no
    // look-ahead.
    Duration min_rtt = rtt_stats_ != nullptr ? rtt_stats_->MinRTT() : Duration(0);
    congestion_window_ = std::min(MaxCongestionWindow(),
                                  cubic_.CongestionWindowAfterAck(acked_bytes, congestion_window_, min_rtt,
                                                                  event_time));
  }
}

void CubicSender::OnRetransmissionTimeout(bool packets_retransmitted) {
  // The mark of the last cut is dropped even when nothing was retransmitted; window and threshold
  // are touched only when something was.
  largest_sent_at_last_cutback_ = quic::kInvalidPacketNumber;
  if (!packets_retransmitted) return;
  hybrid_slow_start_.Restart();
  cubic_.Reset();
  // Taken from the old window, so it must come before the collapse to the minimum: 40,064 leaves a
  // threshold of 20,032.
  slow_start_threshold_ = congestion_window_ / 2;
  congestion_window_ = MinCongestionWindow();
}

// Starts the new path with the window and threshold given at construction. Those are byte counts,
// so a datagram size raised since then does not scale them. The pacer and the datagram size are
// kept.
void CubicSender::OnConnectionMigration() {
  hybrid_slow_start_.Restart();
  largest_sent_packet_number_ = quic::kInvalidPacketNumber;
  largest_acked_packet_number_ = quic::kInvalidPacketNumber;
  largest_sent_at_last_cutback_ = quic::kInvalidPacketNumber;
  last_cutback_exited_slowstart_ = false;
  cubic_.Reset();
  num_acked_packets_ = 0;
  congestion_window_ = initial_congestion_window_;
  slow_start_threshold_ = initial_max_congestion_window_;
}

void CubicSender::SetMaxDatagramSize(ByteCount size) {
  if (size < max_datagram_size_) {
    // The transport only raises it; keep the connection going on the old
    // size rather than ending the process.
    ReportDecreasedDatagramSize(max_datagram_size_, size);
    return;
  }
  // Compared before the size changes, because the minimum is recomputed for the new size. A window
  // sitting at the minimum moves with it; any other keeps its byte count.
  bool at_min_window = congestion_window_ == MinCongestionWindow();
  max_datagram_size_ = size;
  if (at_min_window) congestion_window_ = MinCongestionWindow();
  pacer_.SetMaxDatagramSize(size);
}

void CubicSender::MaybeTraceStateChange(CongestionState state) {
  // Repeated states are dropped here, so callers can report on each acknowledgement without
  // flooding the tracer.
  if (tracer_ == nullptr || state == last_state_) return;
  last_state_ = state;
  tracer_->UpdatedCongestionState(state);
}

}  // namespace core::transport::tuic::congestion
