// The version 4 server handler: one per accepted QUIC connection. It checks
// the client's token, hands Connect streams (after answering them) and UDP
// packets to the listener's callbacks and sends the replies back as Packet
// commands in the mode the request came in.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/utils/uuid.h"
#include "core/transport/quic/quic.h"
#include "core/transport/tuic/common/common.h"
#include "core/transport/tuic/v5/server.h"

namespace core::transport::tuic::v4 {

struct ServerOption {
  v5::TcpHandler HandleTcpFn;
  v5::UdpHandler HandleUdpFn;
  // GenTKN of each accepted token text.
  std::vector<std::array<uint8_t, 32>> Tokens;
  // Largest reply payload sent as a datagram.
  int64_t MaxUdpRelayPacketSize = 1500;
};

class ServerHandlerV4 : public ServerHandler {
 public:
  // The QUIC connection ended: commands still waiting for an authentication
  // that was never decided are released (and dropped).
  virtual void HandleConnectionEnd() = 0;
};

std::shared_ptr<ServerHandlerV4> NewServerHandler(std::shared_ptr<const ServerOption> option,
                                                  quic::ConnectionPtr conn, utils::UUID uuid);

}  // namespace core::transport::tuic::v4
