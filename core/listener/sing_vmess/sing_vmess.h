// The VMess server port: VMess clients on one or more TCP addresses. Our
// VMess service (core/transport/vmess/server.h) authenticates each accepted
// connection and decodes its request; what it hands over (a connection, a
// UDP flow carried inside the connection, or a multiplexed stream for the
// bridge's multiplexer) goes through the server bridge to the tunnel, with
// the authenticated user's name as the inbound user.
//
// The service runs with header protection off: a connection that fails
// authentication is closed at once. Its clock is the network-corrected one
// (ntp::NetworkTime), which tests replace through SetClockHook.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter/inbound/inbound.h"
#include "core/common/clock.h"
#include "core/common/error.h"
#include "core/common/net/acceptor.h"
#include "core/common/net/addr.h"
#include "core/constant/inbound.h"
#include "core/listener/config/config.h"
#include "core/listener/sing/sing.h"
#include "core/transport/vmess/server.h"

namespace core::listener::sing_vmess {

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Stops accepting on every address, then stops the service (its refresh
  // task has ended when this returns). Connections already handed to the
  // tunnel go on. Returns the last failure of the listeners, or none.
  Task<Error> Close();
  // The record as JSON text (compared by the registry).
  std::string Config() const { return config_.String(); }
  // The bound addresses of the TCP listeners, in address order.
  std::vector<net::Addr> AddrList() const;
  // Serves one accepted connection (keep-alive already set).
  Task<void> HandleConn(net::ConnPtr conn) const;

  // The service (tests).
  const std::shared_ptr<transport::vmess::Service>& Service() const { return service_; }

 private:
  friend Task<Result<std::unique_ptr<Listener>>> New(config::VmessServer config, constant::TCPQueue tcpIn,
                                                     constant::UDPQueue udpIn, adapter::inbound::Additions additions);
  Listener() = default;

  bool closed_ = false;
  config::VmessServer config_;
  std::vector<std::unique_ptr<net::Acceptor>> listeners_;
  std::shared_ptr<transport::vmess::Service> service_;
};

// Starts the service with the record's users and listens on every address
// of its Listen (split at commas). Without additions the connections are
// named "DEFAULT-VMESS". A bad user, or an address that cannot be listened
// on, fails: what was opened is closed again and no listener remains.
Task<Result<std::unique_ptr<Listener>>> New(config::VmessServer config, constant::TCPQueue tcpIn,
                                            constant::UDPQueue udpIn, adapter::inbound::Additions additions = {});

// The listen address (the URL's host and port), user name and password of a
// vmess-config URL; both empty when the URL has no user part. A text that
// does not parse fails with the parser's error.
struct VmessURL {
  std::string addr;
  std::string username;
  std::string password;
};
Result<VmessURL> ParseVmessURL(std::string_view text);

// The clock of services started from now on; null restores the network
// time. For tests.
void SetClockHook(TimeSourcePtr clock);

}  // namespace core::listener::sing_vmess
