/*
 * Turns a dial or listen request into an option record and carries it out. A dial settles the
 * network, splits and resolves the host, then hands the address list to a serial or concurrent
 * strategy, single or dual stack. A listen instead chains socket hooks onto a fresh configuration
 * and opens the socket through it. The strategy pair is shared by the whole process behind a
 * mutex, while the default interface and mark are read when a record is built.
 */
#include "core/component/dialer/dialer.h"

#include <mutex>

#include "core/common/hostport.h"
#include "core/component/dialer/bind.h"

namespace core::dialer {

const Error ErrNoIPAddress = Error::New("no ip address");
const Error ErrInvalidNetwork = Error::New("invalided network stack");

atomic::TypedValue<std::string> DefaultInterface;
atomic::Int32 DefaultRoutingMark;

namespace {

// Guards both pointers below, so a reader never sees one serial and one concurrent strategy.
std::mutex strategy_mu;
dialFunc singleStackDial = &serialSingleStackDialContext;
dialFunc dualStackDial = &serialDualStackDialContext;

// From process start the system resolver opens its sockets through us.
[[maybe_unused]] const bool resolver_hook_installed = (resolver::SetSystemSocketHook(&resolverDialContext), true);

std::pair<dialFunc, dialFunc> Strategies() {
  std::lock_guard lk(strategy_mu);
  return {singleStackDial, dualStackDial};
}

}  // namespace

Option WithInterface(std::string name) {
  return [name = std::move(name)](option& o) { o.interfaceName = name; };
}
Option WithAddrReuse(bool reuse) {
  return [reuse](option& o) { o.addrReuse = reuse; };
}
Option WithRoutingMark(int32_t mark) {
  return [mark](option& o) { o.routingMark = mark; };
}
Option WithResolver(resolver::ResolverPtr r) {
  return [r = std::move(r)](option& o) { o.resolver = r; };
}
// A family other than 4 or 6 is ignored and leaves an earlier preference in place.
Option WithPreferredStack(int family) {
  return [family](option& o) {
    if (family == 4 || family == 6) o.prefer = family;
  };
}
Option WithOnlySingleStack(bool isIPv4) {
  return [isIPv4](option& o) { o.network = isIPv4 ? 4 : 6; };
}
Option WithTFO(bool tfo) {
  return [tfo](option& o) { o.tfo = tfo; };
}
Option WithMPTCP(bool mptcp) {
  return [mptcp](option& o) { o.mpTcp = mptcp; };
}
Option WithNetDialer(NetDialerPtr d) {
  return [d = std::move(d)](option& o) { o.netDialer = d; };
}
Option WithClock(TimeSourcePtr clock) {
  return [clock = std::move(clock)](option& o) { o.clock = clock; };
}
// Replaces the entire record, defaults included, so options placed before it are lost and only
// later ones still count.
Option WithOption(option opt) {
  return [opt = std::move(opt)](option& o) { o = opt; };
}

// Defaults go in first so that options can override them, even with an empty value:
// WithInterface("") clears a default interface. When two options set the same field, the later one
// wins.
option applyOptions(const std::vector<Option>& options) {
  option o;
  o.interfaceName = DefaultInterface.Load();
  o.routingMark = DefaultRoutingMark.Load();
  for (const Option& f : options) {
    if (f) f(o);
  }
  return o;
}

// Both pointers change under one lock. A dial that has already fetched its pair finishes with the
// old strategies.
void SetTcpConcurrent(bool concurrent) {
  std::lock_guard lk(strategy_mu);
  singleStackDial = concurrent ? &concurrentSingleStackDialContext : &serialSingleStackDialContext;
  dualStackDial = concurrent ? &concurrentDualStackDialContext : &serialDualStackDialContext;
}

Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address,
                                       std::vector<Option> options) {
  if (!ctx) ctx = Context::Background();
  const option opt = applyOptions(options);
  // A forced family overrides the suffix the caller gave: "tcp6" with WithOnlySingleStack(true)
  // becomes "tcp4", which also selects the IPv4 lookup below.
  if (opt.network == 4 || opt.network == 6) {
    network = (network.find("tcp") != std::string::npos ? "tcp" : "udp") + std::to_string(opt.network);
  }

  auto hp = SplitHostPort(address);
  if (!hp.ok()) co_return hp.error();
  const std::string host = hp->first;
  const std::string port = hp->second;
  // A host that is a literal or in the hosts table never reaches a name server.
  // No co_await inside ?: (g++ 12): pick the lookup first, then await it.
  using Lookup = Task<Result<resolver::IPList>> (*)(ContextPtr, std::string, resolver::ResolverPtr);
  Lookup lookup = &resolver::LookupIPWithResolver;
  if (network == "tcp4" || network == "udp4") {
    lookup = &resolver::LookupIPv4WithResolver;
  } else if (network == "tcp6" || network == "udp6") {
    lookup = &resolver::LookupIPv6WithResolver;
  }
  // Without a resolver of its own the dial uses the proxy-server resolver.
  resolver::ResolverPtr r = opt.resolver;
  if (!r) r = resolver::ProxyServerHostResolver.Load();
  if (!r) r = resolver::DefaultResolver.Load();
  Result<resolver::IPList> ips = co_await lookup(ctx, host, r);
  if (!ips.ok()) co_return Error::Wrap("dns resolve failed: %w", ips.error());
  resolver::IPList list = *ips;  // our own copy: the hosts table's list stays as it is
  for (IPAddr& ip : list) ip = ip.Unmap();

  // Taken after the lookup, so a mode switch made while the name was resolving already applies to
  // this dial.
  auto [single, dual] = Strategies();
  if (network == "tcp" || network == "udp") co_return co_await dual(ctx, network, std::move(list), port, opt);
  if (network == "tcp4" || network == "tcp6" || network == "udp4" || network == "udp6") {
    co_return co_await single(ctx, network, std::move(list), port, opt);
  }
  co_return ErrInvalidNetwork;
}

Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                              std::vector<Option> options) {
  if (!ctx) ctx = Context::Background();
  const option opt = applyOptions(options);
  ListenConfig lc;
  // Hooks run in the order chained here: interface, reuse, mark. An unknown interface ends the
  // call before a socket is opened.
  if (!opt.interfaceName.empty()) {
    Error e = co_await bindIfaceToListenConfig(opt.interfaceName, &lc);
    if (e) co_return e;
  }
  if (opt.addrReuse) addrReuseToListenConfig(&lc);
  if (opt.routingMark != 0) bindMarkToListenConfig(opt.routingMark, &lc);
  co_return co_await lc.ListenPacket(ctx, network, address);
}

// applyOptions still loads the current defaults, but WithOption then overwrites them with Opt, so
// later changes to the defaults do not reach this dialer.
Task<Result<net::ConnPtr>> Dialer::DialContext(ContextPtr ctx, std::string network, std::string address) {
  return dialer::DialContext(std::move(ctx), std::move(network), std::move(address), {WithOption(Opt)});
}

Task<Result<net::PacketConnPtr>> Dialer::ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                      AddrPort rAddrPort) {
  // Replies to a loopback peer must not be bound off the loopback device.
  Option only = rAddrPort.Addr().Unmap().IsLoopback() ? WithInterface("") : WithOption(Opt);
  return dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address), {std::move(only)});
}

// The defaults are captured here, once, and stay fixed in the dialer's Opt.
std::shared_ptr<Dialer> NewDialer(const std::vector<Option>& options) {
  return std::make_shared<Dialer>(applyOptions(options));
}

}  // namespace core::dialer
