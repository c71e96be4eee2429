/*
 * Maps a configured name to a new congestion controller and derives the starting datagram size
 * from the remote address. NewCongestionController fills in a missing clock and sizes the datagram
 * before it compares names, then hands the caller ownership of the sender. The CUBIC and Reno
 * branches ignore cwnd; it sizes the BBR window alone.
 */
#include "core/transport/tuic/congestion/controllers.h"

#include "core/transport/tuic/congestion/bbr_sender.h"
#include "core/transport/tuic/congestion/cubic_sender.h"

namespace core::transport::tuic::congestion {

namespace {
constexpr quic::ByteCount kBBRPacketSize = 1252;
constexpr quic::ByteCount kBBRMaxCongestionWindow = 10000 * kBBRPacketSize;
}  // namespace

const quic::Clock* SystemClock() {
  static const quic::DefaultClock clock;
  return &clock;
}

quic::ByteCount GetInitialPacketSize(const net::Addr& addr) {
  // The kind of address is settled before its IP is looked at, so a custom address gets 1200 even
  // when its network is "udp".
  if (addr.IsCustom() || addr.IsDomain() || addr.Network() != "udp" || !addr.AddrPortValue().IsValid()) {
    return 1200;
  }
  const IPAddr& ip = addr.AddrPortValue().Addr();
  return ip.Is4() || ip.Is4In6() ? 1252 : 1232;
}

std::unique_ptr<quic::CongestionController> NewCongestionController(std::string_view name,
                                                                    const net::Addr& remote, int64_t cwnd,
                                                                    const quic::Clock* clock) {
  if (clock == nullptr) clock = SystemClock();
  quic::ByteCount size = GetInitialPacketSize(remote);
  if (name == "cubic") return NewCubicSender(clock, size, false);
  if (name == "new_reno") return NewCubicSender(clock, size, true);
  if (name == "bbr") {
    // Callers turn an unset window into 32; a window that is not positive
    // would never let a packet out, so it gets the same default.
    if (cwnd <= 0) cwnd = 32;
    // Comparing against the limit divided by the packet size keeps the product from overflowing; a
    // cwnd of 7 gives 8,764 bytes.
    quic::ByteCount window = cwnd > quic::kMaxByteCount / kBBRPacketSize ? quic::kMaxByteCount : cwnd * kBBRPacketSize;
    return NewBBRSender(clock, size, window, kBBRMaxCongestionWindow);
  }
  return nullptr;
}

}  // namespace core::transport::tuic::congestion
