/*
 * Computes the CUBIC window in integer arithmetic, with time in units of 1/1024 s. A loss records
 * the window it happened at and ends the epoch; the next acknowledgement starts a new epoch and
 * works out when the curve should regain that window. Later acknowledgements read the curve at
 * their own time and return the larger of it and a Reno-like estimate. A zero epoch_ means that no
 * epoch is running.
 */
#include "core/transport/tuic/congestion/cubic.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace core::transport::tuic::congestion {

namespace {

constexpr int kCubeScale = 40;
constexpr int64_t kCubeCongestionWindowScale = 410;
constexpr int64_t kSegment = 1252;
// 2^40 / 410 / 1252: turns a window gap in bytes into (1/1024 s)^3.
constexpr int64_t kCubeFactor = (int64_t{1} << kCubeScale) / kCubeCongestionWindowScale / kSegment;
constexpr float kBeta = 0.7f;
constexpr float kBetaLastMax = 0.85f;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

}  // namespace

float Cubic::Beta() const {
  return (static_cast<float>(num_connections_ - 1) + kBeta) / static_cast<float>(num_connections_);
}

float Cubic::BetaLastMax() const {
  return (static_cast<float>(num_connections_ - 1) + kBetaLastMax) / static_cast<float>(num_connections_);
}

// Growth factor of the Reno-like estimate, matched to Beta(): with one connection, 3 * 0.3 / 1.7,
// or about 0.53.
float Cubic::Alpha() const {
  float b = Beta();
  float n = static_cast<float>(num_connections_);
  return 3 * n * n * (1 - b) / (1 + b);
}

void Cubic::Reset() {
  epoch_ = quic::kZeroTime;
  last_max_congestion_window_ = 0;
  acked_bytes_count_ = 0;
  estimated_tcp_congestion_window_ = 0;
  origin_point_congestion_window_ = 0;
  time_to_origin_point_ = 0;
  last_target_congestion_window_ = 0;
}

// Returns the reduced window; the caller applies its own minimum. With an old maximum of 120,000,
// a loss at 100,000 records about 85,000 as the new maximum and returns about 70,000.
ByteCount Cubic::CongestionWindowAfterPacketLoss(ByteCount current) {
  if (current + kSegment < last_max_congestion_window_) {
    // Fast convergence: a flow that lost before reaching its old maximum
    // gives way to newer flows.
    last_max_congestion_window_ = static_cast<ByteCount>(BetaLastMax() * static_cast<float>(current));
  } else {
    last_max_congestion_window_ = current;
  }
  epoch_ = quic::kZeroTime;
  return static_cast<ByteCount>(static_cast<float>(current) * Beta());
}

ByteCount Cubic::CongestionWindowAfterAck(ByteCount acked, ByteCount current, Duration delay_min,
                                          Time event_time) {
  acked_bytes_count_ += acked;
  if (quic::IsZero(epoch_)) {
    epoch_ = event_time;
    acked_bytes_count_ = acked;
    estimated_tcp_congestion_window_ = current;
    if (current < last_max_congestion_window_) {
      // A gap of 30,000 bytes gives 4005 units, so the curve is back at the old maximum after
      // about 3.9 s.
      time_to_origin_point_ = static_cast<uint32_t>(
          std::cbrt(static_cast<double>(kCubeFactor * (last_max_congestion_window_ - current))));
      origin_point_congestion_window_ = last_max_congestion_window_;
    } else {
      time_to_origin_point_ = 0;
      origin_point_congestion_window_ = current;
    }
  }

  // Adding the minimum RTT reads the curve one round trip ahead of the acknowledgement.
  int64_t elapsed_us =
      std::chrono::duration_cast<std::chrono::microseconds>(event_time + delay_min - epoch_).count();
  int64_t elapsed = elapsed_us * 1024 / 1'000'000;  // 1/1024 s

  // Subtracted as signed values because elapsed passes the origin point in a long epoch; the sign
  // dropped here is recovered by the comparison below.
  int64_t offset = static_cast<int64_t>(time_to_origin_point_) - elapsed;
  if (offset < 0) offset = -offset;
  // 410 * 1252 * offset^3 >> 40 overflows 64 bits after about 25 s of one
  // epoch; saturate (the target is capped by current + acked / 2 below).
  unsigned __int128 cube = static_cast<unsigned __int128>(offset) * static_cast<unsigned __int128>(offset) *
                           static_cast<unsigned __int128>(offset);
  unsigned __int128 delta128 = (cube * (kCubeCongestionWindowScale * kSegment)) >> kCubeScale;
  int64_t delta = delta128 > static_cast<unsigned __int128>(kInt64Max) ? kInt64Max : static_cast<int64_t>(delta128);

  ByteCount target;
  // Past the origin the curve climbs away from the old maximum; before it, the window is still
  // below by delta. The check against the remaining room keeps the sum from overflowing.
  if (elapsed > static_cast<int64_t>(time_to_origin_point_)) {
    target = delta > kInt64Max - origin_point_congestion_window_ ? kInt64Max : origin_point_congestion_window_ + delta;
  } else {
    target = origin_point_congestion_window_ - delta;
  }
  // Grow at most half a datagram per acknowledged datagram, as slow start
  // would double.
  target = std::min(target, current + acked_bytes_count_ / 2);

  // Acknowledging one full window adds about 0.53 * 1252 = 662 bytes with one connection. The
  // divisor was seeded from the current window when the epoch began, so Reset() may leave it at
  // zero.
  estimated_tcp_congestion_window_ += static_cast<ByteCount>(
      static_cast<float>(acked_bytes_count_) * Alpha() * static_cast<float>(kSegment) /
      static_cast<float>(estimated_tcp_congestion_window_));
  acked_bytes_count_ = 0;

  last_target_congestion_window_ = target;
  return std::max(target, estimated_tcp_congestion_window_);
}

}  // namespace core::transport::tuic::congestion
