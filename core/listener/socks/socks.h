// The SOCKS server: a TCP listener for SOCKS4/4a and SOCKS5 clients, the two
// protocol handlers (which the mixed port calls too) and the SOCKS5 UDP
// relay, whose datagrams enter the tunnel with replies going back to their
// sender under a SOCKS5 UDP header.
//
// A listener's accept or read loop belongs to it and ends when it closes;
// connections it accepted go on as tasks of the process-wide group and end
// on their own.
#pragma once

#include <memory>
#include <string>

#include "core/adapter/inbound/inbound.h"
#include "core/common/error.h"
#include "core/common/net/acceptor.h"
#include "core/common/net/conn.h"
#include "core/common/task_group.h"
#include "core/constant/inbound.h"

namespace core::listener::socks {

using adapter::inbound::AdditionsPtr;

class Listener : public adapter::inbound::TCPListener {
 public:
  // Listens on addr ("host:port") and hands each CONNECT to tcpIn. Empty
  // additions: inbound name "DEFAULT-SOCKS". A listen error is returned as
  // it came.
  static Result<std::unique_ptr<Listener>> New(adapter::inbound::ListenAddress addr, constant::TCPQueue tcpIn,
                                               adapter::inbound::Additions additions = {});
};

// One SOCKS4/4a handshake on the caller's task (DefaultAuthenticator checks
// the user id); a granted CONNECT goes to tcpIn as inbound type Socks4,
// anything else closes conn.
Task<void> HandleSocks4(net::ConnPtr conn, constant::TCPQueue tcpIn, AdditionsPtr additions);
// One SOCKS5 handshake on the caller's task. CONNECT goes to tcpIn as
// inbound type Socks5; UDP ASSOCIATE holds the connection, discarding what
// the client sends, until the client ends it; failures close conn.
Task<void> HandleSocks5(net::ConnPtr conn, constant::TCPQueue tcpIn, AdditionsPtr additions);

class UDPListener : public adapter::inbound::PacketListener {
 public:
  // A UDP relay on addr ("host:port"; an empty host: every address; a name:
  // each of its addresses, see ListenAddress). Empty additions: inbound name
  // "DEFAULT-SOCKS".
  static Result<std::unique_ptr<UDPListener>> NewUDP(adapter::inbound::ListenAddress addr, constant::UDPQueue udpIn,
                                                     adapter::inbound::Additions additions = {});
};

// The connection handler of the SOCKS port: keep-alive on, one byte peeked,
// 4 or 5 to its handler, anything else closes conn.
Task<void> handleSocks(net::ConnPtr conn, constant::TCPQueue tcpIn, AdditionsPtr additions);

}  // namespace core::listener::socks
