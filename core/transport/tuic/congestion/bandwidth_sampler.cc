/*
 * Turns acknowledgements into bandwidth and RTT samples. Sending a retransmittable packet stores a
 * snapshot of the running byte totals in a ring indexed by packet number. An acknowledgement takes
 * that snapshot out and compares it with the totals of now, while a loss takes it out and only
 * counts its bytes. Either way a number yields its record once, so a late or repeated report
 * changes nothing.
 */
#include "core/transport/tuic/congestion/bandwidth_sampler.h"

#include <algorithm>

#include "core/transport/quic/pacer.h"

namespace core::transport::tuic::congestion {

namespace {
// A jump in packet numbers beyond this many drops the older records instead
// of growing the ring further.
constexpr size_t kMaxSlots = size_t{1} << 20;
}  // namespace

bool ConnectionStates::Insert(const ConnectionStateOnSentPacket& state) {
  PacketNumber n = state.packetNumber;
  if (n < 0) return false;
  if (count_ == 0) {
    // An empty ring starts afresh at any number, even one below those held earlier.
    first_ = n;
    end_ = n;
  }
  if (n < first_) return false;
  if (n < end_) {
    Slot& slot = At(n);
    if (slot.present) return false;
    slot = Slot{true, state};
    ++count_;
    return true;
  }
  // Live numbers must span no more than the ring size, or two would share a slot. An empty ring
  // passes this test too (0 >= 0), so At is not reached without slots.
  if (static_cast<uint64_t>(n - first_) >= slots_.size()) Grow(n + 1);
  for (PacketNumber k = end_; k < n; ++k) At(k).present = false;
  At(n) = Slot{true, state};
  end_ = n + 1;
  ++count_;
  return true;
}

void ConnectionStates::Grow(PacketNumber needed_end) {
  // Drop leading numbers already removed before deciding to grow.
  while (count_ > 0 && first_ < end_ && !At(first_).present) ++first_;
  if (count_ == 0) first_ = needed_end - 1;
  uint64_t span = static_cast<uint64_t>(needed_end - first_);
  // Skipping removed numbers may have made enough room already.
  if (span <= slots_.size()) return;
  if (span > kMaxSlots) {
    // Far ahead of the oldest record: forget the old ones.
    for (Slot& s : slots_) s.present = false;
    count_ = 0;
    first_ = end_ = needed_end - 1;
    if (slots_.empty()) slots_.resize(64);
    return;
  }
  size_t size = std::max<size_t>(slots_.size(), 64);
  while (size < span) size *= 2;
  std::vector<Slot> grown(size);
  // A new size means a new mask, so records are placed again: number 70 sits in slot 6 of 64 but
  // in slot 70 of 128.
  for (PacketNumber k = first_; k < end_; ++k) {
    const Slot& s = At(k);
    if (s.present) grown[static_cast<size_t>(k) & (size - 1)] = s;
  }
  slots_.swap(grown);
}

// The pointer leads into the ring, and an Insert that grows the ring leaves it dangling.
const ConnectionStateOnSentPacket* ConnectionStates::Get(PacketNumber number) const {
  if (count_ == 0 || number < first_ || number >= end_) return nullptr;
  const Slot& slot = At(number);
  return slot.present ? &slot.state : nullptr;
}

bool ConnectionStates::Remove(PacketNumber number, ConnectionStateOnSentPacket* removed) {
  if (count_ == 0 || number < first_ || number >= end_) return false;
  Slot& slot = At(number);
  if (!slot.present) return false;
  if (removed != nullptr) *removed = slot.state;
  slot.present = false;
  --count_;
  while (first_ < end_ && !At(first_).present) ++first_;
  if (count_ == 0) first_ = end_;
  return true;
}

void BandwidthSampler::OnPacketSent(Time sent_time, PacketNumber number, ByteCount bytes,
                                    ByteCount bytes_in_flight, bool is_retransmittable) {
  lastSendPacket = number;
  if (!is_retransmittable) return;
  totalBytesSent += bytes;
  // This packet's own bytes are already in the total, so they do not count towards the rate of the
  // packets after it.
  if (bytes_in_flight == 0) {
    // Nothing in flight: rates start over from this packet.
    lastAckedPacketAckTime = sent_time;
    lastAckedPacketSentTime = sent_time;
    totalBytesSentAtLastAckedPacket = totalBytesSent;
  }
  connectionStats.Insert(ConnectionStateOnSentPacket{
      number, sent_time, bytes, totalBytesSentAtLastAckedPacket, lastAckedPacketSentTime,
      lastAckedPacketAckTime,
      SendTimeState{true, isAppLimited, totalBytesSent, totalBytesAcked, totalBytesLost}});
}

namespace {
// bytes * 8 * 10^9 / ns in bits per second, saturated; 0 for no bytes.
Bandwidth RateOf(ByteCount bytes, int64_t ns) {
  if (bytes <= 0) return 0;
  // For example, 1200 bytes in 1,000,000 ns are 1,200,000 bytes per second, or 9,600,000 bits per
  // second.
  uint64_t per_second = static_cast<uint64_t>(quic::MulDivSat(static_cast<uint64_t>(bytes), 1'000'000'000,
                                                              static_cast<uint64_t>(ns)));
  return static_cast<uint64_t>(quic::MulDivSat(per_second, 8, 1));
}
}  // namespace

BandwidthSample BandwidthSampler::OnPacketAcked(Time now, PacketNumber number) {
  ConnectionStateOnSentPacket rec;
  if (!connectionStats.Remove(number, &rec)) return BandwidthSample{};

  totalBytesAcked += rec.size;
  // Later sends copy these as their reference point; the sample below uses the older one kept in
  // rec.
  totalBytesSentAtLastAckedPacket = rec.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime = rec.sendTime;
  lastAckedPacketAckTime = now;
  // Only a packet sent after the app-limited phase was marked can end it.
  if (isAppLimited && number > endOfAppLimitedPhase) isAppLimited = false;

  if (quic::IsZero(rec.lastAckedPacketSentTime)) return BandwidthSample{};

  Bandwidth send_rate = quic::kInfiniteBandwidth;
  // Packets sent at the same instant give no send interval, so the acknowledgement rate alone
  // decides.
  if (rec.sendTime > rec.lastAckedPacketSentTime) {
    send_rate = RateOf(rec.sendTimeState.totalBytesSent - rec.totalBytesSentAtLastAckedPacket,
                       (rec.sendTime - rec.lastAckedPacketSentTime).count());
  }
  // RateOf divides by this interval, so it must be positive; the totals above are already updated.
  if (now <= rec.lastAckedPacketAckTime) return BandwidthSample{};
  Bandwidth ack_rate = RateOf(totalBytesAcked - rec.sendTimeState.totalBytesAcked,
                              (now - rec.lastAckedPacketAckTime).count());

  // Sending 12,000 bytes in 10 ms gives 9.6 Mbit/s; if they are acknowledged over 12 ms, the 8
  // Mbit/s is reported.
  return BandwidthSample{std::min(send_rate, ack_rate), now - rec.sendTime, rec.sendTimeState};
}

void BandwidthSampler::OnPacketLost(PacketNumber number) {
  ConnectionStateOnSentPacket rec;
  if (connectionStats.Remove(number, &rec)) totalBytesLost += rec.size;
}

}  // namespace core::transport::tuic::congestion
