// The redirect listener: a port that the system's redirect rules send
// connections to. Finding a connection's real destination is not available
// on this platform, so every connection it accepts is closed at once;
// nothing reaches the tunnel and nothing is logged.
#pragma once

#include <memory>

#include "core/adapter/inbound/inbound.h"
#include "core/common/error.h"
#include "core/constant/inbound.h"

namespace core::listener::redir {

class Listener : public adapter::inbound::TCPListener {
 public:
  // Listens on addr (plain TCP, no Fast Open). A listen error is returned
  // as it came. tcpIn and additions (default: inbound name "DEFAULT-REDIR")
  // would carry connections whose destination is known; none is here.
  static Result<std::unique_ptr<Listener>> New(adapter::inbound::ListenAddress addr, constant::TCPQueue tcpIn,
                                               adapter::inbound::Additions additions = {});
};

}  // namespace core::listener::redir
