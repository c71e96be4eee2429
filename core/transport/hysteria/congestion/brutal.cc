/*
 * Tallies acknowledgements and losses in per-second slots and recomputes the ack rate on each such
 * event. The window and the pacing rate are worked out on demand as the target rate divided by
 * that ack rate, so a change shows at the next query. These are plain members without a lock:
 * calls must not overlap.
 */
#include "core/transport/hysteria/congestion/brutal.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace core::transport::hysteria::congestion {

namespace {

constexpr uint64_t kMinSampleCount = 50;
constexpr double kMinAckRate = 0.8;
constexpr double kCongestionWindowMultiplier = 1.5;
constexpr ByteCount kInitialCongestionWindow = 10240;

const quic::Clock* SteadyClock() {
  static const quic::DefaultClock clock;
  return &clock;
}

int64_t WholeSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

BrutalSender::BrutalSender(ByteCount bps, const quic::Clock* clock)
    : bps_(bps), clock_(clock != nullptr ? clock : SteadyClock()) {}

std::unique_ptr<BrutalSender> NewBrutalSender(ByteCount bps, const quic::Clock* clock) {
  return std::make_unique<BrutalSender>(bps, clock);
}

uint64_t BrutalSender::PacingRate() const {
  // UpdateAckRate keeps the divisor between 0.8 and 1, so it is never zero and the rate grows to
  // at most 1.25 times bps_.
  double rate = static_cast<double>(bps_) / ack_rate_;
  if (!(rate > 0)) return 0;
  if (rate >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max() - 1;
  return static_cast<uint64_t>(rate);
}

ByteCount BrutalSender::GetCongestionWindow() const {
  if (rtt_stats_ == nullptr) return kInitialCongestionWindow;
  quic::Duration rtt = std::max(rtt_stats_->LatestRTT(), rtt_stats_->SmoothedRTT());
  if (rtt.count() <= 0) return kInitialCongestionWindow;
  int64_t ns = rtt.count();
  double seconds = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  // 12,500,000 bytes/s at 100 ms and ack rate 0.8: 1,250,000 * 1.5 / 0.8 = 2,343,750 bytes.
  double window = static_cast<double>(bps_) * seconds * kCongestionWindowMultiplier / ack_rate_;
  if (!(window > 0)) return 0;
  if (window >= 9.2e18) return std::numeric_limits<ByteCount>::max();
  return static_cast<ByteCount>(window);
}

void BrutalSender::OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time event_time) {
  Count(WholeSeconds(event_time), true);
}

void BrutalSender::OnPacketLost(PacketNumber, ByteCount, ByteCount) {
  // Losses carry no time: the sender's clock, on the scale of the event
  // times acknowledgements carry.
  Count(WholeSeconds(clock_->Now()), false);
}

void BrutalSender::Count(int64_t second, bool ack) {
  // The second modulo keeps the index in range for negative seconds: -1 gives 3.
  pktInfo& slot = pkt_info_slots_[((second % kPktInfoSlotCount) + kPktInfoSlotCount) % kPktInfoSlotCount];
  if (slot.Timestamp == second) {
    (ack ? slot.AckCount : slot.LossCount) += 1;
  } else {
    slot.Timestamp = second;
    slot.AckCount = ack ? 1 : 0;
    slot.LossCount = ack ? 0 : 1;
  }
  UpdateAckRate(second);
}

void BrutalSender::UpdateAckRate(int64_t second) {
  // For second 10 this is 6, but second 6 shared the slot Count has just given to 10, so four
  // seconds count, not five.
  int64_t min_second = second - kPktInfoSlotCount;
  uint64_t acks = 0;
  uint64_t losses = 0;
  for (const pktInfo& slot : pkt_info_slots_) {
    if (slot.Timestamp < min_second) continue;
    acks += slot.AckCount;
    losses += slot.LossCount;
  }
  // Too few samples say nothing: 49 losses alone still leave the rate at 1.
  if (acks + losses < kMinSampleCount) {
    ack_rate_ = 1.0;
    return;
  }
  double rate = static_cast<double>(acks) / static_cast<double>(acks + losses);
  ack_rate_ = rate < kMinAckRate ? kMinAckRate : rate;
}

void BrutalSender::SetMaxDatagramSize(ByteCount size) {
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace core::transport::hysteria::congestion
