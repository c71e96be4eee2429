// The dialer: every outbound socket of the core.
//
// A dial builds its option record from the process-wide defaults and the
// caller's options, resolves the host (hosts table, IP literal, resolver,
// system resolver), and tries the addresses with a strategy chosen by the
// network and SetTcpConcurrent: one after another, all at once, or IPv4
// against IPv6 with a 300 ms preference tick. Each single attempt opens a
// system socket (bound to the chosen interface, with the routing mark,
// optionally with lazy TCP Fast Open) or hands the attempt to a NetDialer.
// The context carries the caller's deadline and cancellation; the dialer adds
// no time limit of its own. Any task may dial at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/atomic/atomic.h"
#include "core/common/atomic/typed_value.h"
#include "core/common/context.h"
#include "core/common/net/conn.h"
#include "core/common/net/dialer.h"
#include "core/component/resolver/resolver.h"
#include "core/component/resolver/system.h"
#include "core/component/dialer/option.h"

namespace core::dialer {

extern const Error ErrNoIPAddress;       // "no ip address"
extern const Error ErrInvalidNetwork;    // "invalided network stack"

// The interface every dial binds to unless an option says otherwise ("" none),
// and the routing mark (0 none). Written by the configuration loader and the
// TUN inbound; read once when an option record is built.
extern atomic::TypedValue<std::string> DefaultInterface;
extern atomic::Int32 DefaultRoutingMark;

Option WithInterface(std::string name);
Option WithAddrReuse(bool reuse);
Option WithRoutingMark(int32_t mark);
Option WithResolver(resolver::ResolverPtr r);
Option WithPreferredStack(int family);  // 4 or 6
Option WithOnlySingleStack(bool isIPv4);
Option WithTFO(bool tfo);
Option WithMPTCP(bool mptcp);
Option WithNetDialer(NetDialerPtr d);
Option WithClock(TimeSourcePtr clock);
Option WithOption(option o);

// A record with the current defaults, then each option in order.
option applyOptions(const std::vector<Option>& options);

// network: "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"; address "host:port".
// A UDP result is a connected datagram socket.
Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address,
                                       std::vector<Option> options = {});
// An unconnected datagram socket on the local address (may be empty).
Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                              std::vector<Option> options = {});

// Serial strategies (false, the start) or concurrent ones (true) for every
// later dial.
void SetTcpConcurrent(bool concurrent);

// An immutable dialer: its defaults are those current when it was made.
class Dialer final : public net::Dialer {
 public:
  explicit Dialer(option opt) : Opt(std::move(opt)) {}

  Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override;
  // Loopback peers get a socket without any of Opt's settings.
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                AddrPort rAddrPort) override;

  const option Opt;
};

std::shared_ptr<Dialer> NewDialer(const std::vector<Option>& options);

// The system resolver's socket step (installed at start-up, see
// resolver/system.h): while DefaultInterface is set, each socket the system
// resolver opens to a name server is bound to it, as a dial would be. A
// binding that fails leaves the socket unbound. Read once per lookup.
Task<resolver::SocketHook> resolverDialContext(ContextPtr ctx);

// --- strategies, exposed for tests ---

// One racer's report.
struct dialResult {
  IPAddr ip;
  net::ConnPtr Conn;
  Error error;
  bool isPrimary = false;
};

using dialFunc = Task<Result<net::ConnPtr>> (*)(ContextPtr ctx, std::string network, resolver::IPList ips,
                                               std::string port, option opt);

Task<Result<net::ConnPtr>> serialSingleStackDialContext(ContextPtr ctx, std::string network,
                                                       resolver::IPList ips, std::string port, option opt);
Task<Result<net::ConnPtr>> serialDualStackDialContext(ContextPtr ctx, std::string network, resolver::IPList ips,
                                                     std::string port, option opt);
Task<Result<net::ConnPtr>> concurrentSingleStackDialContext(ContextPtr ctx, std::string network,
                                                           resolver::IPList ips, std::string port, option opt);
Task<Result<net::ConnPtr>> concurrentDualStackDialContext(ContextPtr ctx, std::string network,
                                                         resolver::IPList ips, std::string port, option opt);

// The preference tick of the dual-stack race.
inline constexpr std::chrono::milliseconds kFallbackTick{300};

}  // namespace core::dialer
