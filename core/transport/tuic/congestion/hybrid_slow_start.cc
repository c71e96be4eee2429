/*
 * Judges from RTT samples grouped into rounds whether slow start should end. The first
 * ShouldExitSlowStart call after a round has closed opens the next, ending at the last packet sent
 * so far; an ack beyond that packet closes it. A positive finding outlives its round and lasts
 * until Restart.
 */
#include "core/transport/tuic/congestion/hybrid_slow_start.h"

#include <algorithm>

namespace core::transport::tuic::congestion {

namespace {
constexpr uint32_t kMinSamples = 8;
constexpr int64_t kLowWindow = 16;  // datagrams
constexpr int64_t kMinDelayThresholdUs = 4000;
constexpr int64_t kMaxDelayThresholdUs = 16000;
}  // namespace

void HybridSlowStart::StartReceiveRound(quic::PacketNumber last_sent) {
  end_packet_number_ = last_sent;
  // Zero stands for no sample yet, so the first RTT replaces it.
  current_min_rtt_ = quic::Duration(0);
  rtt_sample_count_ = 0;
  started_ = true;
}

bool HybridSlowStart::ShouldExitSlowStart(quic::Duration latest_rtt, quic::Duration min_rtt,
                                          int64_t window_in_packets) {
  if (!started_) StartReceiveRound(last_sent_packet_number_);
  // A finding of an earlier round holds, but never below the low window.
  if (hystart_found_) return window_in_packets >= kLowWindow;
  ++rtt_sample_count_;
  if (rtt_sample_count_ <= kMinSamples) {
    if (current_min_rtt_.count() == 0 || current_min_rtt_ > latest_rtt) current_min_rtt_ = latest_rtt;
  }
  // Equality runs the test once per round. A 10 ms minimum gives 1.25 ms, raised to 4 ms.
  if (rtt_sample_count_ == kMinSamples) {
    int64_t threshold_us = std::chrono::duration_cast<std::chrono::microseconds>(min_rtt).count() / 8;
    threshold_us = std::clamp(threshold_us, kMinDelayThresholdUs, kMaxDelayThresholdUs);
    if (current_min_rtt_ > min_rtt + std::chrono::microseconds(threshold_us)) hystart_found_ = true;
  }
  return window_in_packets >= kLowWindow && hystart_found_;
}

}  // namespace core::transport::tuic::congestion
