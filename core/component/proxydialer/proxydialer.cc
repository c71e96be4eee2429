/*
 * Turns an outbound proxy into a dialer. Each call builds fresh metadata marked Inner, fills in
 * the target and hands it to the proxy, together with either the plain dialer's options or the
 * dialer itself. Streams take the direct path in DialContext; datagrams, from DialContext with a
 * "udp" network or from ListenPacket, meet in listenPacket. With statistics on, the result is
 * wrapped in a tracker that lists it in the manager.
 */
#include "core/component/proxydialer/proxydialer.h"

#include <fmt/format.h>

#include "core/common/net/bind_packet_conn.h"
#include "core/component/dialer/dialer.h"
#include "core/component/resolver/resolver.h"
#include "core/tunnel/statistic/tracker.h"
#include "core/tunnel/tunnel.h"

namespace core::proxydialer {

namespace {

constant::MetadataPtr InnerMetadata() {
  auto m = std::make_shared<constant::Metadata>();
  m->Type = constant::Type::Inner;
  return m;
}

// The plain dialer's options, carried over as one option, so that a proxy
// that multiplexes keeps using its own dialing path with the same settings.
const dialer::Dialer* Plain(const constant::DialerPtr& d) { return dynamic_cast<const dialer::Dialer*>(d.get()); }

}  // namespace

proxyDialer::proxyDialer(constant::ProxyAdapterPtr proxy, constant::DialerPtr dialer, bool statistic,
                         tunnel::statistic::Manager* manager)
    : proxy_(std::move(proxy)), dialer_(std::move(dialer)), statistic_(statistic), manager_(manager) {}

Task<Result<net::ConnPtr>> proxyDialer::DialContext(ContextPtr ctx, std::string network, std::string address) {
  constant::MetadataPtr metadata = InnerMetadata();
  // Splits "host:port"; a target without a port fails here, before the proxy is asked for
  // anything.
  if (Error err = metadata->SetRemoteAddress(address); err) co_return err;

  // A substring test, so "udp4" and "udp6" take this path as well.
  if (network.find("udp") != std::string::npos) {
    // A literal address has already set DstIP, so only host names are looked up. The resolver's
    // own error is replaced by a fixed text.
    if (!metadata->DstIP.IsValid()) {
      const std::string host = metadata->Host;
      auto resolve = resolver::ResolveIP(ctx, host);
      Result<IPAddr> ip = co_await std::move(resolve);
      if (!ip) co_return Error::New("can't resolve ip");
      metadata->DstIP = *ip;
    }
    auto listen = listenPacket(ctx, metadata);
    Result<constant::PacketConnPtr> pc = co_await std::move(listen);
    if (!pc) co_return pc.error();
    co_return net::ConnPtr(net::NewBindPacketConn(*pc, net::Addr::Udp(*metadata->UDPAddr())));
  }

  // Plain gives null for any other kind of dialer, which is then passed on whole because it has no
  // options to copy.
  Result<constant::ConnPtr> conn;
  if (const dialer::Dialer* plain = Plain(dialer_)) {
    std::vector<dialer::Option> opts{dialer::WithOption(plain->Opt)};
    auto dial = proxy_->DialContext(ctx, metadata, std::move(opts));
    conn = co_await std::move(dial);
  } else {
    auto dial = proxy_->DialContextWithDialer(ctx, dialer_, metadata);
    conn = co_await std::move(dial);
  }
  if (!conn) co_return conn.error();
  if (statistic_) {
    co_return net::ConnPtr(tunnel::statistic::NewTCPTracker(*conn, manager_, metadata, nullptr, 0, 0, false));
  }
  co_return net::ConnPtr(*conn);
}

Task<Result<net::PacketConnPtr>> proxyDialer::ListenPacket(ContextPtr ctx, std::string, std::string,
                                                           AddrPort rAddrPort) {
  constant::MetadataPtr metadata = InnerMetadata();
  // The text is an address literal and port, so unlike DialContext no name lookup is needed.
  if (Error err = metadata->SetRemoteAddress(rAddrPort.String()); err) co_return err;
  auto listen = listenPacket(ctx, metadata);
  Result<constant::PacketConnPtr> pc = co_await std::move(listen);
  if (!pc) co_return pc.error();
  co_return net::PacketConnPtr(*pc);
}

Task<Result<constant::PacketConnPtr>> proxyDialer::listenPacket(ContextPtr ctx, constant::MetadataPtr metadata) {
  // Set here for both callers, and before the proxy or the tracker sees the metadata they share.
  metadata->NetWork = constant::NetWork::UDP;
  Result<constant::PacketConnPtr> pc;
  if (const dialer::Dialer* plain = Plain(dialer_)) {
    std::vector<dialer::Option> opts{dialer::WithOption(plain->Opt)};
    auto listen = proxy_->ListenPacketContext(ctx, metadata, std::move(opts));
    pc = co_await std::move(listen);
  } else {
    auto listen = proxy_->ListenPacketWithDialer(ctx, dialer_, metadata);
    pc = co_await std::move(listen);
  }
  if (!pc) co_return pc.error();
  if (statistic_) {
    co_return constant::PacketConnPtr(tunnel::statistic::NewUDPTracker(*pc, manager_, metadata, nullptr, 0, 0, false));
  }
  co_return pc;
}

constant::DialerPtr New(constant::ProxyAdapterPtr proxy, constant::DialerPtr dialer, bool statistic,
                        tunnel::statistic::Manager* manager) {
  // A null manager is replaced only when statistics are on; otherwise it may stay null, as
  // manager_ is read only behind statistic_.
  if (statistic && manager == nullptr) manager = &tunnel::statistic::DefaultManager();
  return std::make_shared<proxyDialer>(std::move(proxy), std::move(dialer), statistic, manager);
}

Result<constant::DialerPtr> NewByName(const std::string& proxyName, constant::DialerPtr dialer) {
  // The dialer keeps the proxy found now, so a later change of the table does not redirect a
  // dialer already built.
  auto proxies = tunnel::Default().Proxies();
  auto it = proxies->find(proxyName);
  if (it == proxies->end()) return Error::New(fmt::format("proxyName[{}] not found", proxyName));
  return New(it->second, std::move(dialer), true);
}

}  // namespace core::proxydialer
