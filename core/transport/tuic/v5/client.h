// The version 5 client: TCP relays and UDP associations to one TUIC server
// over one QUIC connection, made on first use through the pool's dial
// function and kept until a network error or the client's close drops it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/common/clock.h"
#include "core/component/tls/config.h"
#include "core/constant/adapters.h"
#include "core/transport/quic/quic.h"
#include "core/transport/tuic/common/common.h"

namespace core::transport::tuic::v5 {

struct ClientOption {
  std::shared_ptr<const tls::Config> TlsConfig;
  quic::Config QuicConfig;
  std::array<uint8_t, 16> Uuid{};
  std::string Password;
  tuic::UdpRelayMode UdpRelayMode = tuic::UdpRelayMode::NATIVE;
  std::string CongestionController;
  bool ReduceRtt = false;
  // Largest DATA of one datagram-borne Packet before fragmentation.
  int64_t MaxUdpRelayPacketSize = 1252;
  // A client carries at most MaxOpenStreams - 1 relays and associations.
  int64_t MaxOpenStreams = 100;
  int64_t CWND = 32;
};

// How long a closed relay or association stays counted.
inline constexpr std::chrono::seconds kReleaseDelay{5};

// A new client (udp: it carries UDP associations). Dropping the last
// reference closes its QUIC connection. clock: what the releases sleep on
// (null: the real clock).
std::shared_ptr<tuic::Client> NewClient(std::shared_ptr<const ClientOption> option, bool udp,
                                        constant::DialerPtr dialerRef, TimeSourcePtr clock = nullptr);

}  // namespace core::transport::tuic::v5
