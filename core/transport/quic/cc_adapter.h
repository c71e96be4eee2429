// The congestion-controller hook: a CongestionController driven by the
// library's per-packet callbacks.
#pragma once

#include <ngtcp2/ngtcp2_cc.h>

#include <memory>
#include <type_traits>
#include <vector>

#include "core/transport/quic/engine.h"

namespace core::transport::quic::detail {

// The connection's RTT statistics as the library keeps them; zero until the
// first sample.
class CstatRtt final : public RTTStats {
 public:
  const ngtcp2_conn_stat* cstat = nullptr;
  Duration LatestRTT() const override { return Sample(cstat ? cstat->latest_rtt : 0); }
  Duration MinRTT() const override { return Sample(cstat ? cstat->min_rtt : 0); }
  Duration SmoothedRTT() const override {
    return Sample(cstat && cstat->min_rtt != UINT64_MAX ? cstat->smoothed_rtt : 0);
  }

 private:
  static Duration Sample(uint64_t v) { return Duration(v == UINT64_MAX ? 0 : static_cast<int64_t>(v)); }
};

// Installed into the library through the patched ngtcp2_conn_set_cc: turns
// its per-packet callbacks into the controller's operations and keeps the
// library's window in step with GetCongestionWindow. base must come first:
// the library hands the table's ccb back.
struct CcAdapter {
  ngtcp2_cc_base base{};
  std::shared_ptr<CongestionController> ctl;
  ngtcp2_conn* conn = nullptr;
  CstatRtt rtt;
  ngtcp2_conn_stat* cstat = nullptr;
  size_t datagram_size = 0;
  struct Acked {
    PacketNumber number;
    ByteCount bytes;
    Time time;
  };
  std::vector<Acked> acked;  // of the ACK being processed

  static CcAdapter* From(ngtcp2_cc* cc) { return reinterpret_cast<CcAdapter*>(cc->ccb); }
  static Time At(ngtcp2_tstamp ts) { return Time(Duration(static_cast<int64_t>(ts))); }

  // Called at the top of every callback.
  void See(ngtcp2_conn_stat* cs) {
    cstat = cs;
    rtt.cstat = cs;
    size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    if (path > datagram_size) {
      datagram_size = path;
      ctl->SetMaxDatagramSize(static_cast<ByteCount>(datagram_size));
    }
  }
  // Called at the end: the library gates on cwnd and paces on its own
  // rate; the send loop paces with the controller instead.
  void Sync() {
    ByteCount w = ctl->GetCongestionWindow();
    cstat->cwnd = w > 0 ? static_cast<uint64_t>(w) : 0;
    cstat->pacing_rate = 1e18;  // bytes per nanosecond: no gap of the library's own
  }

  static void OnPktAcked(ngtcp2_cc* cc, ngtcp2_conn_stat* cs, const ngtcp2_cc_pkt* pkt, ngtcp2_tstamp ts) {
    auto* a = From(cc);
    a->See(cs);
    a->acked.push_back({pkt->pkt_num, static_cast<ByteCount>(pkt->pktlen), At(ts)});
  }
  static void OnAckRecv(ngtcp2_cc* cc, ngtcp2_conn_stat* cs, const ngtcp2_cc_ack* ack, ngtcp2_tstamp) {
    auto* a = From(cc);
    a->See(cs);
    // Every packet of one ACK saw the same bytes in flight before it: what
    // is still out, plus what this ACK acknowledged or declared lost (this
    // library version leaves ack->prior_bytes_in_flight unset).
    uint64_t prior = cs->bytes_in_flight + ack->bytes_lost;
    for (const auto& p : a->acked) prior += static_cast<uint64_t>(p.bytes);
    for (const auto& p : a->acked) {
      a->ctl->OnPacketAcked(p.number, p.bytes, static_cast<ByteCount>(prior), p.time);
    }
    a->acked.clear();
    a->Sync();
  }
  static void OnPktLost(ngtcp2_cc* cc, ngtcp2_conn_stat* cs, const ngtcp2_cc_pkt* pkt, ngtcp2_tstamp) {
    auto* a = From(cc);
    a->See(cs);
    a->ctl->OnPacketLost(pkt->pkt_num, static_cast<ByteCount>(pkt->pktlen),
                         static_cast<ByteCount>(cs->bytes_in_flight + pkt->pktlen));
    a->Sync();
  }
  static void OnPktSent(ngtcp2_cc* cc, ngtcp2_conn_stat* cs, const ngtcp2_cc_pkt* pkt) {
    auto* a = From(cc);
    a->See(cs);
    // The library counts the packet in flight before it calls us.
    uint64_t before = cs->bytes_in_flight >= pkt->pktlen ? cs->bytes_in_flight - pkt->pktlen : 0;
    a->ctl->OnPacketSent(At(pkt->sent_ts), static_cast<ByteCount>(before), pkt->pkt_num,
                         static_cast<ByteCount>(pkt->pktlen), true);
    a->Sync();
  }
  static void OnNewRttSample(ngtcp2_cc* cc, ngtcp2_conn_stat* cs, ngtcp2_tstamp) {
    auto* a = From(cc);
    a->See(cs);
    a->ctl->MaybeExitSlowStart();
    a->Sync();
  }
  static void OnPersistentCongestion(ngtcp2_cc* cc, ngtcp2_conn_stat* cs, ngtcp2_tstamp) {
    auto* a = From(cc);
    a->See(cs);
    a->ctl->OnRetransmissionTimeout(true);
    a->Sync();
  }
  // Losses reach the controller packet by packet; it decides on recovery.
  static void OnCongestionEvent(ngtcp2_cc* cc, ngtcp2_conn_stat* cs, ngtcp2_tstamp, ngtcp2_tstamp) {
    From(cc)->See(cs);
  }
  static void OnReset(ngtcp2_cc* cc, ngtcp2_conn_stat* cs, ngtcp2_tstamp) {
    auto* a = From(cc);
    a->See(cs);
    a->Sync();
  }

  ngtcp2_cc Table() {
    ngtcp2_cc t{};
    t.ccb = &base;
    t.on_pkt_acked = OnPktAcked;
    t.on_pkt_lost = OnPktLost;
    t.congestion_event = OnCongestionEvent;
    t.on_persistent_congestion = OnPersistentCongestion;
    t.on_ack_recv = OnAckRecv;
    t.on_pkt_sent = OnPktSent;
    t.new_rtt_sample = OnNewRttSample;
    t.reset = OnReset;
    return t;
  }
};
static_assert(std::is_standard_layout_v<ngtcp2_cc_base>);

}  // namespace core::transport::quic::detail
