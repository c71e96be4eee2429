// The system resolver's socket step: in TUN mode the core's own DNS must
// leave through the physical interface, not loop back into the TUN device.
#include "core/component/dialer/bind.h"
#include "core/component/dialer/dialer.h"

namespace core::dialer {

Task<resolver::SocketHook> resolverDialContext(ContextPtr ctx) {
  std::string name = DefaultInterface.Load();
  if (name.empty()) co_return resolver::SocketHook();
  SysDialer d;
  // An interface that cannot be found leaves the sockets unbound.
  Error err = co_await bindIfaceToDialer(name, &d);
  if (err) co_return resolver::SocketHook();
  co_return [ctx, control = std::move(d.Control)](const std::string& network, const std::string& address,
                                                  int fd) -> Error {
    // Name servers are IP literals; loopback and link-local ones stay unbound
    // (bindControl), and a refused binding leaves the socket as it is.
    if (!AddrPort::Parse(address).ok()) return {};
    (void)control(ctx, network, address, fd);  // a refused binding leaves the socket unbound (above)
    return {};
  };
}

}  // namespace core::dialer
