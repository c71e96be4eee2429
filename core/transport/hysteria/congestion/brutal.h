// Brutal: sends at a fixed target rate (the rate the server granted) and
// never backs off. Loss instead inflates the window and the pacing rate by
// the recent share of acknowledged packets, so what arrives still meets the
// target.
#pragma once

#include <cstdint>
#include <memory>

#include "core/transport/quic/congestion.h"
#include "core/transport/quic/pacer.h"

namespace core::transport::hysteria::congestion {

using quic::ByteCount;
using quic::PacketNumber;
using quic::Time;

struct pktInfo {
  int64_t Timestamp = 0;  // whole seconds of the slot
  uint64_t AckCount = 0;
  uint64_t LossCount = 0;
};

class BrutalSender final : public quic::CongestionController {
 public:
  static constexpr int kPktInfoSlotCount = 4;

  // bps: target rate in bytes per second. clock (null: the steady clock)
  // must outlive the sender; acknowledgements and losses are counted per
  // second of its scale.
  explicit BrutalSender(ByteCount bps, const quic::Clock* clock = nullptr);

  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < GetCongestionWindow(); }
  ByteCount GetCongestionWindow() const override;
  bool HasPacingBudget(Time now) const override { return pacer_.Budget(now, PacingRate()) >= max_datagram_size_; }
  bool InRecovery() const override { return false; }
  bool InSlowStart() const override { return false; }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount prior_in_flight,
                     Time event_time) override;
  void OnPacketLost(PacketNumber number, ByteCount lost_bytes, ByteCount prior_in_flight) override;
  void OnPacketSent(Time sent_time, ByteCount, PacketNumber, ByteCount bytes, bool) override {
    pacer_.SentPacket(sent_time, bytes, PacingRate());
  }
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const quic::RTTStats* stats) override { rtt_stats_ = stats; }
  Time TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(PacingRate()); }

  double AckRate() const { return ack_rate_; }
  // bps / ack rate, whole bytes per second.
  uint64_t PacingRate() const;
  ByteCount Budget(Time now) const { return pacer_.Budget(now, PacingRate()); }

 private:
  void Count(int64_t second, bool ack);
  void UpdateAckRate(int64_t second);

  const quic::RTTStats* rtt_stats_ = nullptr;
  ByteCount bps_;
  ByteCount max_datagram_size_ = quic::Pacer::kInitialMaxDatagramSize;
  quic::Pacer pacer_;
  pktInfo pkt_info_slots_[kPktInfoSlotCount];
  double ack_rate_ = 1.0;
  const quic::Clock* clock_;
};

std::unique_ptr<BrutalSender> NewBrutalSender(ByteCount bps, const quic::Clock* clock = nullptr);

}  // namespace core::transport::hysteria::congestion
