// The auto-redirect listener: a port that a traffic-control redirect program
// sends connections to, with a lookup function (set by its creator) that
// gives each connection's real destination from the client's address. The
// registry never creates one on this platform, since the program cannot be
// attached.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "core/adapter/inbound/inbound.h"
#include "core/common/error.h"
#include "core/common/netip.h"
#include "core/common/socks5_addr.h"
#include "core/constant/inbound.h"

namespace core::listener::autoredir {

// The real destination of the connection from the client's IP address and
// port. Called on the connection's worker: it must not block.
using LookupFunc = std::function<Result<transport::socks5::Addr>(const AddrPort& client)>;

class Listener : public adapter::inbound::TCPListener {
 public:
  // Listens on addr (plain TCP, no Fast Open) and hands each connection
  // whose destination the lookup function gives to tcpIn as inbound type
  // Redir; the others are closed after a log line. Empty additions: inbound
  // name "DEFAULT-REDIR" and no sub-rules.
  static Result<std::unique_ptr<Listener>> New(adapter::inbound::ListenAddress addr, constant::TCPQueue tcpIn,
                                               adapter::inbound::Additions additions = {});

  // The bound address as IP address and port.
  AddrPort TCPAddr() const;
  // Any time; connections accepted afterwards use it.
  void SetLookupFunc(LookupFunc f);

 private:
  // Shared with the connections' tasks, which may outlive the listener.
  struct LookupSlot {
    std::mutex mu;
    LookupFunc f;
  };
  std::shared_ptr<LookupSlot> lookup_ = std::make_shared<LookupSlot>();
};

}  // namespace core::listener::autoredir
