// The congestion-controller interface the QUIC layer drives, and what it hands
// a controller: RTT statistics and a clock. Kept free of any QUIC or TLS
// library type so controllers stay pure classes that tests drive directly.
//
// Units: byte counts and packet numbers are signed 64-bit (-1 = no packet);
// bandwidths are unsigned bits per second, all ones = unbounded; durations
// and times are signed nanoseconds; a time whose count is zero means "not
// set". Times are on one monotonic scale: the transport's timestamps and
// Clock::Now must agree (DefaultClock is the steady clock).
//
// A controller belongs to one connection and is called only from that
// connection's task, one call at a time; it takes no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace core::transport::quic {

using ByteCount = int64_t;
using PacketNumber = int64_t;
inline constexpr PacketNumber kInvalidPacketNumber = -1;
// The transport's largest byte count, 2^62 - 1.
inline constexpr ByteCount kMaxByteCount = (int64_t{1} << 62) - 1;

using Bandwidth = uint64_t;  // bits per second
inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<uint64_t>::max();

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;
inline constexpr Time kZeroTime{};
inline bool IsZero(Time t) { return t.time_since_epoch().count() == 0; }

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The steady clock, on the scale the transport's timestamps use.
class DefaultClock final : public Clock {
 public:
  Time Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
  }
};

// The connection's round-trip statistics. A value of zero means no sample
// yet.
class RTTStats {
 public:
  virtual ~RTTStats() = default;
  virtual Duration LatestRTT() const = 0;
  virtual Duration MinRTT() const = 0;
  virtual Duration SmoothedRTT() const = 0;
};

// The replaceable controller of one QUIC connection, in the transport's slot
// order. The transport calls SetRTTStatsProvider before any other operation;
// the statistics must outlive the controller (both belong to the connection).
class CongestionController {
 public:
  virtual ~CongestionController() = default;

  // True when another packet may go out with bytes_in_flight outstanding.
  virtual bool CanSend(ByteCount bytes_in_flight) = 0;
  virtual ByteCount GetCongestionWindow() const = 0;
  // True when the pacer allows at least one full datagram at now.
  virtual bool HasPacingBudget(Time now) const = 0;
  virtual bool InRecovery() const = 0;
  virtual bool InSlowStart() const = 0;
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount prior_in_flight,
                             Time event_time) = 0;
  virtual void OnPacketLost(PacketNumber number, ByteCount lost_bytes, ByteCount prior_in_flight) = 0;
  virtual void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                            bool is_retransmittable) = 0;
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;
  // The transport only ever raises the datagram size.
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  virtual void SetRTTStatsProvider(const RTTStats* stats) = 0;
  // When the next packet may go out; the zero time means at once.
  virtual Time TimeUntilSend(ByteCount bytes_in_flight) = 0;
};

}  // namespace core::transport::quic
