// The version 5 server handler: one per accepted QUIC connection. It
// authenticates the client, hands Connect streams and whole UDP packets to
// the listener's callbacks and sends the replies back as Packet commands.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/adapter/inbound/inbound.h"
#include "core/common/clock.h"
#include "core/common/socks5_addr.h"
#include "core/common/utils/uuid.h"
#include "core/constant/inbound.h"
#include "core/transport/quic/quic.h"
#include "core/transport/tuic/common/common.h"

namespace core::transport::tuic::v5 {

// A relayed TCP stream for the listener (which owns it on success), its
// target in SOCKS form and the inbound additions.
using TcpHandler = std::function<Task<Error>(net::ConnPtr conn, socks5::Addr target,
                                             adapter::inbound::Additions additions)>;
// One whole UDP packet for the listener.
using UdpHandler = std::function<Task<Error>(socks5::Addr target, std::shared_ptr<constant::UDPPacket> packet,
                                             adapter::inbound::Additions additions)>;

struct ServerOption {
  TcpHandler HandleTcpFn;
  UdpHandler HandleUdpFn;
  std::map<std::array<uint8_t, 16>, std::string> Users;
  // Fragment size of replies sent as datagrams.
  int64_t MaxUdpRelayPacketSize = 1252;
};

// "tuic: unsupported address type": a Connect or Packet whose address has
// no SOCKS form.
extern const Error ErrUnsupportedAddress;

// clock: the reassembler's ages (null: the real clock).
ServerHandlerPtr NewServerHandler(std::shared_ptr<const ServerOption> option, quic::ConnectionPtr conn,
                                  utils::UUID uuid, TimeSourcePtr clock = nullptr);

}  // namespace core::transport::tuic::v5
