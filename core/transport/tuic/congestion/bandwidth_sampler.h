// Per-packet delivery-rate samples for BBR: each acknowledged packet yields
// the smaller of the rate it was sent at and the rate acknowledgements
// arrived at since the packet acknowledged before its sending.
#pragma once

#include <cstdint>
#include <vector>

#include "core/transport/quic/congestion.h"

namespace core::transport::tuic::congestion {

using quic::Bandwidth;
using quic::ByteCount;
using quic::Duration;
using quic::PacketNumber;
using quic::Time;

inline constexpr Duration kInfiniteRTT{std::numeric_limits<int64_t>::max()};

struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  ByteCount totalBytesSent = 0;
  ByteCount totalBytesAcked = 0;
  ByteCount totalBytesLost = 0;
};

struct ConnectionStateOnSentPacket {
  PacketNumber packetNumber = quic::kInvalidPacketNumber;
  Time sendTime{};
  ByteCount size = 0;
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  Time lastAckedPacketSentTime{};
  Time lastAckedPacketAckTime{};
  SendTimeState sendTimeState;
};

// The records of packets in flight, by packet number. Packet numbers rise, so
// the records live in a ring indexed by number: no allocation once the ring
// has grown to the largest number of packets in flight.
class ConnectionStates {
 public:
  // Only when no record of that number exists; false otherwise (also for a
  // number below every record kept).
  bool Insert(const ConnectionStateOnSentPacket& state);
  const ConnectionStateOnSentPacket* Get(PacketNumber number) const;
  // Removes the record; false when there was none.
  bool Remove(PacketNumber number, ConnectionStateOnSentPacket* removed);
  size_t Size() const { return count_; }

 private:
  struct Slot {
    bool present = false;
    ConnectionStateOnSentPacket state;
  };
  Slot& At(PacketNumber number) { return slots_[static_cast<size_t>(number) & (slots_.size() - 1)]; }
  const Slot& At(PacketNumber number) const {
    return slots_[static_cast<size_t>(number) & (slots_.size() - 1)];
  }
  void Grow(PacketNumber needed_end);

  std::vector<Slot> slots_;  // power-of-two size
  PacketNumber first_ = 0;   // lowest number the ring may hold
  PacketNumber end_ = 0;     // one past the highest number inserted
  size_t count_ = 0;
};

struct BandwidthSample {
  Bandwidth bandwidth = 0;
  Duration rtt = kInfiniteRTT;
  SendTimeState stateAtSend;
};

class BandwidthSampler {
 public:
  void OnPacketSent(Time sent_time, PacketNumber number, ByteCount bytes, ByteCount bytes_in_flight,
                    bool is_retransmittable);
  BandwidthSample OnPacketAcked(Time now, PacketNumber number);
  void OnPacketLost(PacketNumber number);
  void OnAppLimited() {
    isAppLimited = true;
    endOfAppLimitedPhase = lastSendPacket;
  }

  ByteCount totalBytesSent = 0;
  ByteCount totalBytesAcked = 0;
  ByteCount totalBytesLost = 0;
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  Time lastAckedPacketSentTime{};
  Time lastAckedPacketAckTime{};
  PacketNumber lastSendPacket = 0;
  bool isAppLimited = false;
  PacketNumber endOfAppLimitedPhase = 0;
  ConnectionStates connectionStats;
};

}  // namespace core::transport::tuic::congestion
