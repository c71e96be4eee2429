/*
 * Wraps an adapter so that its connections become streams of a shared multiplex client. A call
 * first installs a dialer made from its options, then asks the client for a stream. When the
 * client needs an underlying connection, it calls back into the mux dialer, which goes through the
 * wrapped adapter with the dialer installed last. Returned streams hold a reference to the
 * wrapper, so the client is not reset while they are in use. Calls that bring their own dialer
 * bypass all of this.
 */
#include "core/adapter/outbound/singmux.h"

#include "core/common/net/packet/packet.h"
#include "core/common/net/ref_conn.h"
#include "core/component/dialer/dialer.h"
#include "core/component/proxydialer/proxydialer.h"

namespace core::adapter::outbound {

void SingMuxOption::Describe(structure::Fields<SingMuxOption>& f) {
  f.Field("Enabled", &SingMuxOption::Enabled, {{"proxy", "enabled,omitempty"}});
  f.Field("Protocol", &SingMuxOption::Protocol, {{"proxy", "protocol,omitempty"}});
  f.Field("MaxConnections", &SingMuxOption::MaxConnections, {{"proxy", "max-connections,omitempty"}});
  f.Field("MinStreams", &SingMuxOption::MinStreams, {{"proxy", "min-streams,omitempty"}});
  f.Field("MaxStreams", &SingMuxOption::MaxStreams, {{"proxy", "max-streams,omitempty"}});
  f.Field("Padding", &SingMuxOption::Padding, {{"proxy", "padding,omitempty"}});
  f.Field("Statistic", &SingMuxOption::Statistic, {{"proxy", "statistic,omitempty"}});
  f.Field("OnlyTcp", &SingMuxOption::OnlyTcp, {{"proxy", "only-tcp,omitempty"}});
}

muxSingDialer::muxSingDialer(constant::DialerPtr dialer, constant::ProxyAdapterPtr proxy, bool statistic)
    : dialer_(std::move(dialer)), proxy_(std::move(proxy)), statistic_(statistic) {}

void muxSingDialer::SetDialer(constant::DialerPtr d) {
  std::lock_guard lk(mu_);
  dialer_.swap(d);
}  // the previous dialer goes here, outside the lock

// Returns its own reference, taken under the lock, so the dialer stays alive for the caller even
// if SetDialer replaces it a moment later.
constant::DialerPtr muxSingDialer::CurrentDialer() const {
  std::lock_guard lk(mu_);
  return dialer_;
}

Task<Result<net::ConnPtr>> muxSingDialer::DialContext(ContextPtr ctx, std::string network, std::string address) {
  // The proxy dialer is built anew for each connection, so a change made by SetDialer takes effect
  // from the next one.
  constant::DialerPtr pd = proxydialer::New(proxy_, CurrentDialer(), statistic_);
  Task<Result<net::ConnPtr>> dial = pd->DialContext(ctx, std::move(network), std::move(address));
  co_return co_await std::move(dial);
}

Task<Result<net::PacketConnPtr>> muxSingDialer::ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                             AddrPort rAddrPort) {
  (void)network;
  constant::DialerPtr pd = proxydialer::New(proxy_, CurrentDialer(), statistic_);
  // The requested network is not used: the proxy dialer is asked for "udp" whatever the client
  // passed.
  std::string udp = "udp";
  Task<Result<net::PacketConnPtr>> listen = pd->ListenPacket(ctx, std::move(udp), std::move(address), rAddrPort);
  co_return co_await std::move(listen);
}

SingMux::SingMux(Private, constant::ProxyAdapterPtr adapter, std::shared_ptr<ProxyBase> base,
                 std::shared_ptr<transport::mux::Client> client, std::shared_ptr<muxSingDialer> dialer, bool onlyTcp)
    : ProxyAdapter_(std::move(adapter)),
      base_(std::move(base)),
      client_(std::move(client)),
      dialer_(std::move(dialer)),
      onlyTcp_(onlyTcp) {}

// Reset has to be awaited, which a destructor cannot do. The task therefore gets its own reference
// to the client and keeps it alive after the wrapper is gone. It must not capture this.
SingMux::~SingMux() {
  std::shared_ptr<transport::mux::Client> c = client_;
  const Executor ex = Runtime::Default().NextExecutor();
  SpawnFn(ex, [c]() -> Task<void> { co_await c->Reset(); });
}

// Has to run before the client is asked for a stream, because the client may open a connection
// during that request and takes the dialer then. The slot is shared by the whole wrapper, so with
// overlapping calls the last one to get here decides.
void SingMux::useOptions(std::vector<dialer::Option> opts) {
  if (base_) opts = base_->DialOptions(std::move(opts));
  dialer_->SetDialer(dialer::NewDialer(opts));
}

Task<Result<constant::ConnPtr>> SingMux::DialContext(ContextPtr ctx, MetadataPtr metadata,
                                                     std::vector<dialer::Option> opts) {
  useOptions(std::move(opts));
  const transport::socks5::Addr dest = transport::socks5::ParseAddr(metadata->RemoteAddress());
  if (dest.Empty()) co_return Error::New("mux: bad destination " + metadata->RemoteAddress());
  Task<Result<net::ConnPtr>> dial = client_->DialContext(ctx, "tcp", dest);
  Result<net::ConnPtr> s = co_await std::move(dial);
  if (!s.ok()) co_return s.error();
  // The reference to the wrapper travels with the stream. Without it, dropping the wrapper would
  // run the destructor and reset the client under an open stream. The connection is reported under
  // the wrapped adapter, not under the wrapper.
  co_return NewConn(net::NewRefConn(*s, shared_from_this()), *ProxyAdapter_);
}

Task<Result<constant::PacketConnPtr>> SingMux::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                                   std::vector<dialer::Option> opts) {
  // This is decided before useOptions, so plain UDP calls leave the mux dialer as it is. The
  // options are passed on unmerged.
  if (onlyTcp_) {
    Task<Result<constant::PacketConnPtr>> listen = ProxyAdapter_->ListenPacketContext(ctx, metadata, std::move(opts));
    co_return co_await std::move(listen);
  }
  useOptions(std::move(opts));
  // The client is given an IP destination for packets, so a host name has to be resolved first. A
  // failure ends the call before a stream is opened.
  Task<Error> resolve = resolveDstIP(ctx, metadata);
  Error err = co_await std::move(resolve);
  if (err) co_return err;
  const std::optional<AddrPort> ap = metadata->UDPAddr();
  const transport::socks5::Addr dest =
      ap ? transport::socks5::AddrFromAddrPort(*ap) : transport::socks5::AddrFromAddrPort(metadata->AddrPort());
  Task<Result<net::PacketConnPtr>> listen = client_->ListenPacket(ctx, dest);
  Result<net::PacketConnPtr> pc = co_await std::move(listen);
  if (!pc.ok()) co_return pc.error();
  // A successful result may still hold a null pointer, which has to be caught before the wrappers
  // below are put around it.
  if (!*pc) co_return Error::New("packetConn is nil");
  net::PacketConnPtr safe = net::packet::NewThreadSafePacketConn(*pc);
  // The reference wrapper goes outside the thread-safe one, so the object handed out is what keeps
  // this adapter alive.
  co_return newPacketConn(net::packet::NewRefPacketConn(safe, shared_from_this()), *ProxyAdapter_);
}

// Neither the client nor the mux dialer is touched here, so the caller's dialer serves this one
// connection and does not affect later streams.
Task<Result<constant::ConnPtr>> SingMux::DialContextWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                               MetadataPtr metadata) {
  Task<Result<constant::ConnPtr>> dial = ProxyAdapter_->DialContextWithDialer(ctx, dialer, metadata);
  co_return co_await std::move(dial);
}

Task<Result<constant::PacketConnPtr>> SingMux::ListenPacketWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                                      MetadataPtr metadata) {
  Task<Result<constant::PacketConnPtr>> listen = ProxyAdapter_->ListenPacketWithDialer(ctx, dialer, metadata);
  co_return co_await std::move(listen);
}

Task<Result<net::ConnPtr>> SingMux::StreamConnContext(ContextPtr ctx, net::ConnPtr conn, MetadataPtr metadata) {
  Task<Result<net::ConnPtr>> stream = ProxyAdapter_->StreamConnContext(ctx, conn, metadata);
  co_return co_await std::move(stream);
}

Result<constant::ProxyAdapterPtr> NewSingMux(const SingMuxOption& option, constant::ProxyAdapterPtr adapter,
                                             std::shared_ptr<ProxyBase> base) {
  // The adapter is copied here because it is moved into the wrapper at the end. The dialer refers
  // to the adapter and not to the wrapper, so client, dialer and wrapper form no ownership cycle.
  // It starts with a default dialer, so there is one even before the first call.
  auto dialer = std::make_shared<muxSingDialer>(dialer::NewDialer({}), adapter, option.Statistic);
  transport::mux::ClientOptions o;
  // The client and the wrapper share this one object, which is how options set by useOptions reach
  // the connections the client opens.
  o.Dialer = dialer;
  o.Protocol = option.Protocol;
  o.MaxConnections = option.MaxConnections;
  o.MinStreams = option.MinStreams;
  o.MaxStreams = option.MaxStreams;
  o.Padding = option.Padding;
  Result<std::shared_ptr<transport::mux::Client>> client = transport::mux::Client::New(std::move(o));
  if (!client.ok()) return client.error();
  // The wrapper must be owned by a shared_ptr, since its multiplexed dial and listen paths call
  // shared_from_this().
  return constant::ProxyAdapterPtr(std::make_shared<SingMux>(SingMux::Private{}, std::move(adapter), std::move(base),
                                                             *client, std::move(dialer), option.OnlyTcp));
}

}  // namespace core::adapter::outbound
