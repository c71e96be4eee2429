// The TUIC server: a QUIC listener on a packet connection the caller owns,
// one version handler per accepted connection, streams and datagrams routed
// to it by their first byte, and the authentication timeout.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/clock.h"
#include "core/common/task_group.h"
#include "core/component/tls/config.h"
#include "core/transport/quic/quic.h"
#include "core/transport/tuic/common/common.h"
#include "core/transport/tuic/v4/server.h"
#include "core/transport/tuic/v5/server.h"

namespace core::transport::tuic {

struct ServerOption {
  v5::TcpHandler HandleTcpFn;
  v5::UdpHandler HandleUdpFn;
  std::shared_ptr<const tls::Config> TlsConfig;
  quic::Config QuicConfig;
  // Version 4 tokens (hashed); non-empty enables version 4.
  std::vector<std::array<uint8_t, 32>> Tokens;
  // Version 5 users and passwords; non-empty enables version 5.
  std::map<std::array<uint8_t, 16>, std::string> Users;
  std::string CongestionController;
  std::chrono::milliseconds AuthenticationTimeout{1000};
  int64_t MaxUdpRelayPacketSize = 1252;
  int64_t CWND = 32;
};

class Server {
 public:
  // Use NewServer.
  Server(std::shared_ptr<const ServerOption> option, quic::TransportPtr transport, quic::ListenerPtr listener,
         TimeSourcePtr clock);

  // Accepts until the listener fails or is closed; returns that error.
  Task<Error> Serve();
  // Ends the listener and every connection it accepted and waits for their
  // tasks; the packet connection stays open for its owner.
  Task<Error> Close();

  net::Addr Addr() const { return listener_->Addr(); }

 private:
  Task<void> Handle(quic::ConnectionPtr conn, std::shared_ptr<v4::ServerHandlerV4> v4, ServerHandlerPtr v5);

  std::shared_ptr<const ServerOption> option_;
  std::shared_ptr<const v4::ServerOption> optionV4_;
  std::shared_ptr<const v5::ServerOption> optionV5_;
  quic::TransportPtr transport_;
  quic::ListenerPtr listener_;
  TimeSourcePtr clock_;
  TaskGroup tasks_{"tuic server"};
};

// A server on pc (borrowed: closing the server leaves it open). clock: the
// authentication timer (null: the real clock).
Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<const ServerOption> option, net::PacketConnPtr pc,
                                          TimeSourcePtr clock = nullptr);

}  // namespace core::transport::tuic
