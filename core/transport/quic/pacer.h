// The token-bucket pacer the congestion controllers share: it lets a burst of
// two milliseconds' worth of the pacing rate (at least ten datagrams) go out
// at once and spaces the rest at the rate, never closer than 1 ms once the
// bucket is empty.
//
// The rate is passed in at every call (bytes per second, read anew by the
// owning controller), so the pacer holds no callback. kUnboundedRate (all
// ones) stands for "no estimate yet": the bucket refills at once, bursts stay
// ten datagrams. Products that would overflow 64 bits saturate.
#pragma once

#include <cstdint>
#include <limits>

#include "core/transport/quic/congestion.h"

namespace core::transport::quic {

inline constexpr uint64_t kUnboundedRate = std::numeric_limits<uint64_t>::max();

// a * b / c in 128 bits, saturated to the largest signed 64-bit value
// (c > 0).
inline int64_t MulDivSat(uint64_t a, uint64_t b, uint64_t c) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b / c;
  return r > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(r);
}

class Pacer {
 public:
  static constexpr ByteCount kInitialMaxDatagramSize = 1252;

  // The bucket starts full: ten datagrams of the initial size.
  Pacer() = default;

  // Bytes that may go out at now.
  ByteCount Budget(Time now, uint64_t rate) const;
  void SentPacket(Time sent_time, ByteCount size, uint64_t rate);
  // The zero time (send at once) while a full datagram is in the bucket;
  // otherwise when the bucket will hold one again, at least 1 ms after the
  // last send.
  Time TimeUntilSend(uint64_t rate) const;
  void SetMaxDatagramSize(ByteCount size) { max_datagram_size_ = size; }

  ByteCount MaxBurstSize(uint64_t rate) const;

 private:
  ByteCount budget_at_last_sent_ = 10 * kInitialMaxDatagramSize;
  ByteCount max_datagram_size_ = kInitialMaxDatagramSize;
  Time last_sent_time_{};
};

}  // namespace core::transport::quic
