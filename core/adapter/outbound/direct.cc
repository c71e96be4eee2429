/*
 * Opens outbound connections without any proxy in between, and builds the two built-in adapters
 * plus those read from a config entry. A TCP dial hands the destination to the dialer, name and
 * all, with the default resolver added to its options. A UDP listen has no such step, so it
 * resolves the name itself before opening a local socket. Either way the raw connection is wrapped
 * together with the adapter, and failures come back as error results.
 */
#include "core/adapter/outbound/direct.h"

#include "core/common/net/tcp_conn.h"
#include "core/component/dialer/dialer.h"
#include "core/component/resolver/resolver.h"

namespace core::adapter::outbound {

const Error ErrCantResolveIP = Error::New("can't resolve ip");

void DirectOption::Describe(structure::Fields<DirectOption>& f) {
  f.Embed("BasicOption", &DirectOption::Basic);
  f.Field("Name", &DirectOption::Name, {{"proxy", "name"}});
}

Task<Result<constant::ConnPtr>> Direct::DialContext(ContextPtr ctx, MetadataPtr metadata,
                                                    std::vector<dialer::Option> opts) {
  // Without this the dialer would use the resolver meant for proxy servers.
  opts.push_back(dialer::WithResolver(resolver::DefaultResolver.Load()));
  std::vector<dialer::Option> all = DialOptions(std::move(opts));
  Task<Result<net::ConnPtr>> dial = dialer::DialContext(ctx, "tcp", metadata->RemoteAddress(), std::move(all));
  Result<net::ConnPtr> c = co_await std::move(dial);
  if (!c.ok()) co_return c.error();
  // Keep-alive is set on the raw connection, before NewConn wraps it for the caller.
  net::TCPKeepAlive(*c);
  co_return NewConn(*c, *this);
}

Task<Result<constant::PacketConnPtr>> Direct::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                                  std::vector<dialer::Option> opts) {
  // A valid DstIP is used as it stands and Host is not looked at.
  if (!metadata->DstIP.IsValid()) {
    Task<Result<IPAddr>> resolve =
        resolver::ResolveIPWithResolver(ctx, metadata->Host, resolver::DefaultResolver.Load());
    Result<IPAddr> ip = co_await std::move(resolve);
    // The resolver's own error is replaced by this fixed one, and metadata stays unchanged.
    if (!ip.ok()) co_return ErrCantResolveIP;
    metadata->DstIP = *ip;
  }
  std::vector<dialer::Option> all = DialOptions(std::move(opts));
  Task<Result<net::PacketConnPtr>> listen = dialer::ListenPacket(ctx, "udp", "", std::move(all));
  Result<net::PacketConnPtr> pc = co_await std::move(listen);
  if (!pc.ok()) co_return pc.error();
  co_return newPacketConn(*pc, *this);
}

// Copies the basic options one by one. DialerProxy is not among them, so setting it in the entry
// changes nothing.
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option) {
  BaseOption o = BuiltinOption(option.Name, AdapterType::Direct);
  o.TFO = option.Basic.TFO;
  o.MPTCP = option.Basic.MPTCP;
  o.Interface = option.Basic.Interface;
  o.RoutingMark = option.Basic.RoutingMark;
  o.Prefer = constant::NewDNSPrefer(option.Basic.IPVersion);
  return std::make_shared<Direct>(std::move(o));
}

std::shared_ptr<Direct> NewDirect() { return std::make_shared<Direct>(BuiltinOption("DIRECT", AdapterType::Direct)); }

std::shared_ptr<Direct> NewCompatible() {
  return std::make_shared<Direct>(BuiltinOption("COMPATIBLE", AdapterType::Compatible));
}

}  // namespace core::adapter::outbound
