// The mixed port: HTTP proxy, SOCKS4/4a and SOCKS5 clients on one TCP port,
// told apart by the first byte a client sends.
#pragma once

#include <memory>
#include <string>

#include "core/adapter/inbound/inbound.h"
#include "core/common/net/acceptor.h"
#include "core/constant/inbound.h"
#include "core/listener/http/http.h"

namespace core::listener::mixed {

class Listener : public adapter::inbound::TCPListener {
 public:
  // Listens on addr ("host:port"). Empty additions: inbound name
  // "DEFAULT-MIXED". HTTP requests are checked against DefaultAuthenticator
  // through this listener's 30-second cache; SOCKS handshakes directly.
  static Result<std::unique_ptr<Listener>> New(adapter::inbound::ListenAddress addr, constant::TCPQueue tcpIn,
                                               adapter::inbound::Additions additions = {});
};

// One accepted connection: keep-alive on, one byte peeked, 4 -> SOCKS4,
// 5 -> SOCKS5, anything else -> HTTP; a failed peek closes it.
Task<void> handleConn(net::ConnPtr conn, constant::TCPQueue tcpIn, http::AuthCachePtr cache,
                      adapter::inbound::AdditionsPtr additions);

}  // namespace core::listener::mixed
