// The TUIC server port: TUIC clients over QUIC on one or more UDP
// addresses. The record's options become the TLS and QUIC settings of one
// TUIC server (core/transport/tuic/server.h) per UDP socket; each relayed
// TCP stream becomes a connection context on the tunnel's TCP queue and each
// relayed UDP packet a packet adapter on its UDP queue, as inbound type Tuic
// with the listener's additions (by default the inbound name
// "DEFAULT-TUIC") followed by the server's (a version 5 client's UUID as
// the inbound user; a version 4 client has none). Tokens serve version 4,
// users version 5. Streams to the server bridge's reserved names (UDP over
// TCP, the stream multiplexer) are served by the bridge, each on a task of
// its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/inbound/inbound.h"
#include "core/common/clock.h"
#include "core/common/error.h"
#include "core/common/net/addr.h"
#include "core/common/net/conn.h"
#include "core/common/task_group.h"
#include "core/constant/inbound.h"
#include "core/listener/config/config.h"
#include "core/transport/tuic/server.h"

namespace core::listener::tuic {

class Listener final : public constant::MultiAddrListener {
 public:
  ~Listener() override;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The local address of each UDP socket, in address order.
  std::vector<net::Addr> AddrList() const override;
  // Closes every server (its QUIC listener and the connections it
  // accepted), then every UDP socket; returns once the serving tasks have
  // ended. The last failure, or none.
  Task<Error> Close() override;
  // The record as JSON text, with cwnd and max-udp-relay-packet-size as in
  // use (compared by the registry).
  std::string Config() const override { return config_.String(); }
  // The record as in use.
  const config::TuicServer& Record() const { return config_; }
  // What every server was started with (tests).
  const std::shared_ptr<const transport::tuic::ServerOption>& ServerOption() const { return option_; }

  struct Private {};
  explicit Listener(Private) {}

 private:
  friend Task<Result<std::unique_ptr<Listener>>> New(config::TuicServer config, constant::TCPQueue tcpIn,
                                                     constant::UDPQueue udpIn, adapter::inbound::Additions additions,
                                                     TimeSourcePtr clock);

  std::atomic<bool> closed_{false};
  config::TuicServer config_;
  std::vector<net::PacketConnPtr> udpListeners_;
  std::vector<std::shared_ptr<transport::tuic::Server>> servers_;
  std::shared_ptr<const transport::tuic::ServerOption> option_;
  TaskGroup tasks_{"tuic listener"};  // one Serve task per server
};

// Loads the certificate and key, builds the settings and, for every address
// of config.Listen split at commas in order, opens a UDP socket and starts a
// server on it. A certificate that does not load, a negative cwnd or
// max-udp-relay-packet-size, an address that cannot be opened or a server
// that cannot be made fails it; what was opened before is closed again.
// Without additions the traffic is named "DEFAULT-TUIC". clock: the servers'
// authentication timers (null: the real clock).
Task<Result<std::unique_ptr<Listener>>> New(config::TuicServer config, constant::TCPQueue tcpIn,
                                            constant::UDPQueue udpIn, adapter::inbound::Additions additions = {},
                                            TimeSourcePtr clock = nullptr);

}  // namespace core::listener::tuic
