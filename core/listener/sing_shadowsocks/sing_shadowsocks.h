// The Shadowsocks listener the registry and the named inbound start. The
// methods "none", the AEAD methods and the 2022 methods (matched exactly) run
// on our Shadowsocks service behind the server bridge, as inbound type
// ShadowSocks with the caller's additions (by default the inbound name
// "DEFAULT-SHADOWSOCKS"); any other method goes to the older server, which
// takes no additions.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter/inbound/inbound.h"
#include "core/common/error.h"
#include "core/common/net/acceptor.h"
#include "core/common/task_group.h"
#include "core/constant/inbound.h"
#include "core/listener/config/config.h"
#include "core/transport/shadowsocks/service/service.h"

namespace core::listener::sing_shadowsocks {

class Listener final : public constant::MultiAddrListener {
 public:
  std::vector<net::Addr> AddrList() const override;
  Task<Error> Close() override;
  std::string Config() const override { return config_.String(); }

  // One accepted connection through the service; closed when it fails.
  static Task<void> HandleConn(net::ConnPtr conn, transport::shadowsocks::service::ServicePtr service);

  struct Private {};
  explicit Listener(Private) {}

 private:
  friend Result<std::unique_ptr<constant::MultiAddrListener>> New(config::ShadowsocksServer config,
                                                                   constant::TCPQueue tcpIn,
                                                                   constant::UDPQueue udpIn,
                                                                   adapter::inbound::Additions additions);
  Task<void> ReadLoop(net::PacketConnPtr pc);

  std::atomic<bool> closed_{false};
  config::ShadowsocksServer config_;
  std::vector<std::unique_ptr<net::Acceptor>> listeners_;
  std::vector<net::PacketConnPtr> udpListeners_;
  transport::shadowsocks::service::ServicePtr service_;
  TaskGroup tasks_{"shadowsocks listener"};  // UDP loops and flows
};

// Listens on every comma-separated address of config.Listen (UDP too when
// config.Udp). A socket that cannot be opened fails it and closes the ones
// opened before.
Result<std::unique_ptr<constant::MultiAddrListener>> New(config::ShadowsocksServer config, constant::TCPQueue tcpIn,
                                                          constant::UDPQueue udpIn,
                                                          adapter::inbound::Additions additions = {});

// The listen address (host and port), method (user name) and password of an
// "ss://method:password@host:port" text; method and password are empty when
// it has no user part.
struct SSURL {
  std::string addr, cipher, password;
};
Result<SSURL> ParseSSURL(std::string_view text);

}  // namespace core::listener::sing_shadowsocks
