/*
 * Paces sends from two stored values, the bytes left after the last send and that send's time.
 * Budget works out the refill since then on demand, and SentPacket settles that refill before
 * charging the packet. TimeUntilSend looks only at the stored balance, so the time it returns may
 * already have passed.
 */
#include "core/transport/quic/pacer.h"

#include <algorithm>
#include <cmath>

namespace core::transport::quic {

namespace {
constexpr int64_t kMinPacingDelayNs = 1'000'000;
}

ByteCount Pacer::MaxBurstSize(uint64_t rate) const {
  ByteCount floor = 10 * max_datagram_size_;
  if (rate == kUnboundedRate) return floor;
  // Two milliseconds at the rate.
  return std::max(MulDivSat(rate, 2'000'000, 1'000'000'000), floor);
}

ByteCount Pacer::Budget(Time now, uint64_t rate) const {
  ByteCount burst = MaxBurstSize(rate);
  if (IsZero(last_sent_time_)) return burst;
  int64_t elapsed = (now - last_sent_time_).count();
  if (elapsed <= 0) return std::min(burst, budget_at_last_sent_);
  if (rate == kUnboundedRate) return burst;
  int64_t refill = MulDivSat(rate, static_cast<uint64_t>(elapsed), 1'000'000'000);
  // Compared by subtraction because a saturated refill plus the old balance would overflow. If the
  // rate fell since the last send, the balance can exceed the burst; the difference is then
  // negative and the burst caps it.
  if (refill >= burst - budget_at_last_sent_) return burst;
  return std::min(burst, budget_at_last_sent_ + refill);
}

void Pacer::SentPacket(Time sent_time, ByteCount size, uint64_t rate) {
  ByteCount budget = Budget(sent_time, rate);
  budget_at_last_sent_ = size > budget ? 0 : budget - size;
  last_sent_time_ = sent_time;
}

Time Pacer::TimeUntilSend(uint64_t rate) const {
  if (budget_at_last_sent_ >= max_datagram_size_) return kZeroTime;
  int64_t delay = kMinPacingDelayNs;
  if (rate != kUnboundedRate) {
    // A zero rate never refills: the delay saturates instead of dividing by
    // zero.
    double d = rate == 0 ? INFINITY
                         : std::ceil(static_cast<double>(max_datagram_size_ - budget_at_last_sent_) * 1e9 /
                                     static_cast<double>(rate));
    int64_t room = std::numeric_limits<int64_t>::max() - last_sent_time_.time_since_epoch().count();
    // Catches infinity and any delay that would overflow the sum below, before the cast to an
    // integer, which is undefined for out-of-range doubles.
    if (!(d < static_cast<double>(room))) return Time(Duration(std::numeric_limits<int64_t>::max()));
    delay = std::max(delay, static_cast<int64_t>(d));
  }
  return last_sent_time_ + Duration(delay);
}

}  // namespace core::transport::quic
