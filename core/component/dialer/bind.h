// The socket layer of the dialer: control hooks run on each new socket before
// it connects or binds, the system dialer and listen configuration that run
// them, binding to a named interface, routing marks and address reuse.
//
// Control hooks run on the task that dials or listens, with the socket's
// network label ("tcp4", "tcp6", "udp4", "udp6"), the address text (remote
// for a dial, local for a listen; ":port" for a listen without an IP) and the
// file descriptor. An error aborts the dial or listen with that error.
#pragma once

#include <functional>
#include <string>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/netip.h"
#include "core/common/runtime.h"

namespace core::dialer {

using ControlFn = std::function<Error(const ContextPtr& ctx, const std::string& network, const std::string& address, int fd)>;

// The system dialer record: opens one socket, runs Control on it, connects.
struct SysDialer {
  ControlFn Control;
  bool FastOpen = false;  // TCP only: connect lazily, the first write carries the SYN

  // network "tcp*" or "udp*"; address an IP literal with port. A UDP result
  // is a connected datagram socket. With FastOpen, early_data is written as
  // the connection's first bytes (ordinary connect and write where the kernel
  // refuses Fast Open). The context bounds the connect.
  Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address,
                                         std::span<const uint8_t> early_data = {}) const;
};

// The listen configuration record.
struct ListenConfig {
  ControlFn Control;

  // An unconnected UDP socket on address ("" or ":port" or "ip:port"; the
  // host must be an IP literal). "udp" without an IP listens dual-stack, or
  // on IPv4 alone where the system has no IPv6.
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address) const;
};

// A hook that binds the socket to the interface (SO_BINDTOIFINDEX, falling
// back to SO_BINDTODEVICE by name), except for sockets whose address is an IP
// that is not global unicast (loopback, link-local, multicast, broadcast,
// unspecified), which stay unbound. Errors read "bind4: ..." / "bind6: ...".
ControlFn bindControl(int ifindex, std::string ifname);

// Look the interface up (ResolveInterface) and chain bindControl; the lookup's
// error is returned unchanged and the record is left as it was.
Task<Error> bindIfaceToDialer(std::string ifaceName, SysDialer* dialer);
Task<Error> bindIfaceToListenConfig(std::string ifaceName, ListenConfig* lc);

// Chain hook after the record's existing one: hooks run in the order added and
// the first failure stops the chain.
void addControlToDialer(SysDialer* d, ControlFn hook);
void addControlToListenConfig(ListenConfig* lc, ControlFn hook);

// SO_REUSEADDR on; a refusal of the option is ignored.
void addrReuseToListenConfig(ListenConfig* lc);

// SO_MARK for policy routing; a refusal (it needs CAP_NET_ADMIN) fails the
// dial or listen with "set routing mark: <system error>".
void bindMarkToDialer(int32_t mark, SysDialer* d);
void bindMarkToListenConfig(int32_t mark, ListenConfig* lc);

}  // namespace core::dialer
