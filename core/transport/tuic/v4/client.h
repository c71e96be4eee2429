// The version 4 client: TCP relays and UDP associations to one TUIC server
// over one QUIC connection, made on first use through the pool's dial
// function and kept until a network error or the client's close drops it.
// The connection is authenticated by a token sent beside the first streams;
// each relay's Connect is answered by a Response from the server.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/common/clock.h"
#include "core/component/tls/config.h"
#include "core/constant/adapters.h"
#include "core/transport/quic/quic.h"
#include "core/transport/tuic/common/common.h"

namespace core::transport::tuic::v4 {

struct ClientOption {
  std::shared_ptr<const tls::Config> TlsConfig;
  quic::Config QuicConfig;
  // GenTKN of the token text.
  std::array<uint8_t, 32> Token{};
  tuic::UdpRelayMode UdpRelayMode = tuic::UdpRelayMode::NATIVE;
  std::string CongestionController;
  bool ReduceRtt = false;
  // The read deadline for a Connect's Response; none when not positive.
  std::chrono::nanoseconds RequestTimeout{0};
  // Largest UDP payload of one datagram (mode NATIVE; nothing is fragmented).
  int64_t MaxUdpRelayPacketSize = 1500;
  // Hand a relay out before its Response arrived (its first read awaits it).
  bool FastOpen = false;
  // A client carries at most MaxOpenStreams - 1 relays and associations.
  int64_t MaxOpenStreams = 100;
  int64_t CWND = 32;
};

// "connect failed": the server answered a Connect with a failure.
extern const Error ErrConnectFailed;

// How long a closed relay or association stays counted.
inline constexpr std::chrono::seconds kReleaseDelay{5};

// A new client (udp: it carries UDP associations). Dropping the last
// reference closes its QUIC connection. clock: what the releases sleep on
// (null: the real clock).
std::shared_ptr<tuic::Client> NewClient(std::shared_ptr<const ClientOption> option, bool udp,
                                        constant::DialerPtr dialerRef, TimeSourcePtr clock = nullptr);

}  // namespace core::transport::tuic::v4
