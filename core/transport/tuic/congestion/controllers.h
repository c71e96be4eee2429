// Choosing a TUIC connection's congestion controller by its configured name,
// and the datagram size a connection starts with.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/common/net/addr.h"
#include "core/transport/quic/congestion.h"

namespace core::transport::tuic::congestion {

// 1252 for a UDP address with an IPv4 address (also in its IPv4-mapped IPv6
// form), 1232 for any other UDP address, 1200 for any other kind of address.
quic::ByteCount GetInitialPacketSize(const net::Addr& addr);

// The controller for name, compared exactly: "cubic" and "new_reno" (32
// datagrams of the remote's initial size, at most 20000), "bbr" (cwnd
// datagrams of 1252 bytes, at most 12,520,000 bytes; a cwnd below 1 counts
// as 32). Any other name gives
// null: the connection keeps its transport's own controller. clock null: the
// steady clock.
std::unique_ptr<quic::CongestionController> NewCongestionController(std::string_view name,
                                                                    const net::Addr& remote, int64_t cwnd,
                                                                    const quic::Clock* clock = nullptr);

// The process-wide steady clock every sender gets by default.
const quic::Clock* SystemClock();

}  // namespace core::transport::tuic::congestion
