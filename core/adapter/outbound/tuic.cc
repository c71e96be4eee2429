/*
 * Turns a proxy entry into an adapter that reaches its targets through a TUIC server. NewTuic
 * settles defaults and limits in its option copy, derives one TLS and one QUIC configuration from
 * it, and gives both to a version 4 or version 5 client pool. A later dial goes to that pool
 * together with a dial function, which the pool uses to get a transport towards the server; that
 * function and dialWithDialer both end in DialTransport. UDP takes the pool's packet path or is
 * framed on top of an ordinary stream dial.
 */
#include "core/adapter/outbound/tuic.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/common/hostport.h"
#include "core/common/net/packet/packet.h"
#include "core/common/net/udp_conn.h"
#include "core/common/utils/uuid.h"
#include "core/component/dialer/dialer.h"
#include "core/component/proxydialer/proxydialer.h"
#include "core/component/tls/config.h"
#include "core/transport/tuic/v4/protocol.h"
#include "core/transport/uot/uot.h"

namespace core::adapter::outbound {

namespace quic = transport::quic;
namespace tuic = transport::tuic;

// Ties each member to its key under the "proxy" tag; a member added to the struct needs a line
// here, or its key in an entry does not reach it. Defaults are not set here: NewTuic replaces the
// initial values, for example a cwnd of 0 by 32.
void TuicOption::Describe(structure::Fields<TuicOption>& f) {
  f.Embed("BasicOption", &TuicOption::Basic);
  f.Field("Name", &TuicOption::Name, {{"proxy", "name"}});
  f.Field("Server", &TuicOption::Server, {{"proxy", "server"}});
  f.Field("Port", &TuicOption::Port, {{"proxy", "port"}});
  f.Field("Token", &TuicOption::Token, {{"proxy", "token,omitempty"}});
  f.Field("UUID", &TuicOption::UUID, {{"proxy", "uuid,omitempty"}});
  f.Field("Password", &TuicOption::Password, {{"proxy", "password,omitempty"}});
  f.Field("Ip", &TuicOption::Ip, {{"proxy", "ip,omitempty"}});
  f.Field("HeartbeatInterval", &TuicOption::HeartbeatInterval, {{"proxy", "heartbeat-interval,omitempty"}});
  f.Field("ALPN", &TuicOption::ALPN, {{"proxy", "alpn,omitempty"}});
  f.Field("ReduceRtt", &TuicOption::ReduceRtt, {{"proxy", "reduce-rtt,omitempty"}});
  f.Field("RequestTimeout", &TuicOption::RequestTimeout, {{"proxy", "request-timeout,omitempty"}});
  f.Field("UdpRelayMode", &TuicOption::UdpRelayMode, {{"proxy", "udp-relay-mode,omitempty"}});
  f.Field("CongestionController", &TuicOption::CongestionController,
          {{"proxy", "congestion-controller,omitempty"}});
  f.Field("DisableSni", &TuicOption::DisableSni, {{"proxy", "disable-sni,omitempty"}});
  f.Field("MaxUdpRelayPacketSize", &TuicOption::MaxUdpRelayPacketSize,
          {{"proxy", "max-udp-relay-packet-size,omitempty"}});
  f.Field("FastOpen", &TuicOption::FastOpen, {{"proxy", "fast-open,omitempty"}});
  f.Field("MaxOpenStreams", &TuicOption::MaxOpenStreams, {{"proxy", "max-open-streams,omitempty"}});
  f.Field("CWND", &TuicOption::CWND, {{"proxy", "cwnd,omitempty"}});
  f.Field("SkipCertVerify", &TuicOption::SkipCertVerify, {{"proxy", "skip-cert-verify,omitempty"}});
  f.Field("Fingerprint", &TuicOption::Fingerprint, {{"proxy", "fingerprint,omitempty"}});
  f.Field("CustomCA", &TuicOption::CustomCA, {{"proxy", "ca,omitempty"}});
  f.Field("CustomCAString", &TuicOption::CustomCAString, {{"proxy", "ca-str,omitempty"}});
  f.Field("ReceiveWindowConn", &TuicOption::ReceiveWindowConn, {{"proxy", "recv-window-conn,omitempty"}});
  f.Field("ReceiveWindow", &TuicOption::ReceiveWindow, {{"proxy", "recv-window,omitempty"}});
  f.Field("DisableMTUDiscovery", &TuicOption::DisableMTUDiscovery, {{"proxy", "disable-mtu-discovery,omitempty"}});
  f.Field("MaxDatagramFrameSize", &TuicOption::MaxDatagramFrameSize,
          {{"proxy", "max-datagram-frame-size,omitempty"}});
  f.Field("SNI", &TuicOption::SNI, {{"proxy", "sni,omitempty"}});
  f.Field("UDPOverStream", &TuicOption::UDPOverStream, {{"proxy", "udp-over-stream,omitempty"}});
  f.Field("UDPOverStreamVersion", &TuicOption::UDPOverStreamVersion,
          {{"proxy", "udp-over-stream-version,omitempty"}});
}

namespace {

constexpr uint64_t kTuicStreamReceiveWindow = 15728640;      // 15 MB / 1.5 MB initial
constexpr uint64_t kTuicConnectionReceiveWindow = 67108864;  // 64 MB / 6.4 MB initial
constexpr int64_t kTuicMaxDatagramFrameSize = 1400;

// A tenth rounded towards positive infinity, in integers only: 50 gives 5, 2 gives (2 + 9) / 10 =
// 1, and -25 gives -2.
int64_t CeilTenth(int64_t n) { return n > 0 ? (n + 9) / 10 : -((-n) / 10); }

}  // namespace

// Writes each default back into its own option copy, because that copy ends up as the adapter's
// Option(). The order counts: the pin comes before the choice of TLS settings, the datagram sizes
// before the QUIC settings, and the ip replaces the server in addr only after TLS has taken the
// name.
Result<std::shared_ptr<Tuic>> NewTuic(TuicOption option) {
  std::string addr = JoinServerAddr(option.Server, option.Port);

  auto tlsConfig = std::make_shared<tls::Config>();
  tlsConfig->ServerName = option.Server;
  tlsConfig->InsecureSkipVerify = option.SkipCertVerify;
  tlsConfig->MinVersion = tls::VersionTLS13;
  if (!option.SNI.empty()) tlsConfig->ServerName = option.SNI;

  // A configured CA comes back as a fingerprint, so such an entry takes the pinned branch below
  // without naming a fingerprint itself. Storing it in the option lets Option() show the pin in
  // effect.
  Result<std::string> pin = pinFromCA(option.Fingerprint, option.CustomCA, option.CustomCAString, "tuic", addr);
  if (!pin.ok()) return pin.error();
  option.Fingerprint = std::move(*pin);
  if (!option.Fingerprint.empty()) {
    // The result is looked at only for its error: the pin is set on tlsConfig itself, the object
    // shared with the pool later.
    Result<tls::ConfigPtr> pinned = tls::GetSpecifiedFingerprintTLSConfig(tlsConfig, option.Fingerprint);
    if (!pinned.ok()) return pinned.error();
  } else {
    tls::GetGlobalTLSConfig(tlsConfig);
  }
  if (!option.ALPN) option.ALPN = std::vector<std::string>{"h3"};
  tlsConfig->NextProtos = *option.ALPN;

  // Only an exact 0 means the default here, so a timeout of -5 stays -5 ms, while a heartbeat of 0
  // or below becomes 10000 ms.
  if (option.RequestTimeout == 0) option.RequestTimeout = 8000;
  if (option.HeartbeatInterval <= 0) option.HeartbeatInterval = 10000;
  // The comparison is exact, so "QUIC", an empty text or an unknown mode gives NATIVE without an
  // error.
  const tuic::UdpRelayMode relayMode =
      option.UdpRelayMode == "quic" ? tuic::UdpRelayMode::QUIC : tuic::UdpRelayMode::NATIVE;
  if (option.MaxUdpRelayPacketSize == 0) option.MaxUdpRelayPacketSize = 1252;
  if (option.MaxOpenStreams == 0) option.MaxOpenStreams = 100;
  if (option.CWND == 0) option.CWND = 32;

  const int64_t overhead = static_cast<int64_t>(option.Token.empty() ? tuic::PacketOverheadV5 : tuic::PacketOverheadV4);
  // A frame size that is not given is the payload limit plus the version's overhead. With version
  // 4 and a payload of 1500 that is 1500 + 27 = 1527, which the cap cuts to 1400.
  if (option.MaxDatagramFrameSize == 0) option.MaxDatagramFrameSize = overhead + option.MaxUdpRelayPacketSize;
  option.MaxDatagramFrameSize = std::min(option.MaxDatagramFrameSize, kTuicMaxDatagramFrameSize);
  // Recomputed from the final frame size, so a frame size in the entry wins over its payload
  // limit: with version 5, 1200 and 9000 give 1200 - 29 = 1171.
  option.MaxUdpRelayPacketSize = option.MaxDatagramFrameSize - overhead;

  quic::Config q;
  // ReceiveWindowConn sets the windows of a stream, and ReceiveWindow those of the whole
  // connection. A given value is both the initial size and the maximum, so there is no room to
  // grow; without one the window starts at a tenth of its maximum.
  if (option.ReceiveWindowConn > 0) {
    q.InitialStreamReceiveWindow = q.MaxStreamReceiveWindow = static_cast<uint64_t>(option.ReceiveWindowConn);
  } else {
    q.InitialStreamReceiveWindow = kTuicStreamReceiveWindow / 10;
    q.MaxStreamReceiveWindow = kTuicStreamReceiveWindow;
  }
  if (option.ReceiveWindow > 0) {
    q.InitialConnectionReceiveWindow = q.MaxConnectionReceiveWindow = static_cast<uint64_t>(option.ReceiveWindow);
  } else {
    q.InitialConnectionReceiveWindow = kTuicConnectionReceiveWindow / 10;
    q.MaxConnectionReceiveWindow = kTuicConnectionReceiveWindow;
  }
  // A tenth more than the entry names, rounded up: 100 gives 110. Negative results are held at 0,
  // since the unsigned cast would turn them into a huge limit.
  const int64_t incoming = std::max<int64_t>(0, option.MaxOpenStreams + CeilTenth(option.MaxOpenStreams));
  q.MaxIncomingStreams = q.MaxIncomingUniStreams = static_cast<uint64_t>(incoming);
  q.KeepAlivePeriod = std::chrono::milliseconds(option.HeartbeatInterval);
  q.DisablePathMTUDiscovery = option.DisableMTUDiscovery;
  q.EnableDatagrams = true;
  q.MaxDatagramFrameSize = static_cast<uint64_t>(std::max<int64_t>(0, option.MaxDatagramFrameSize));
  // 0-RTT needs a ticket from an earlier connection: one cache per adapter.
  if (option.ReduceRtt) q.SessionCache = quic::NewLRUSessionCache(16);

  // From here on addr is the address to dial, and the one that Addr() returns; the TLS name stays
  // as chosen above.
  if (!option.Ip.empty()) addr = JoinServerAddr(option.Ip, option.Port);
  if (option.DisableSni) {
    // No name is sent; the certificate is still checked against the name
    // (or the pin) unless verification was turned off on its own.
    tlsConfig->OmitServerName = true;
  }

  // Checked even when UDPOverStream is off, so an unknown version fails when the adapter is built
  // and not at the first UDP use.
  if (option.UDPOverStreamVersion == 0) option.UDPOverStreamVersion = transport::uot::LegacyVersion;
  if (option.UDPOverStreamVersion != transport::uot::LegacyVersion &&
      option.UDPOverStreamVersion != transport::uot::Version) {
    return Error::New(
        fmt::format("tuic {} unknown udp over stream protocol version: {}", addr, option.UDPOverStreamVersion));
  }

  // The limit for streams the pool opens, apart from the incoming limit above. Exactly 100, given
  // or by default, becomes 90; 50 stays 50, and a negative value becomes 1.
  int64_t maxOpenStreams = option.MaxOpenStreams;
  if (maxOpenStreams == 100) maxOpenStreams = 100 - CeilTenth(100);
  if (maxOpenStreams <= 0) maxOpenStreams = 1;

  std::shared_ptr<const tls::Config> tlsShared = tlsConfig;
  tuic::PoolClientPtr pool;
  std::shared_ptr<const tuic::v4::ClientOption> v4;
  std::shared_ptr<const tuic::v5::ClientOption> v5;
  if (!option.Token.empty()) {
    tuic::v4::ClientOption o;
    o.TlsConfig = tlsShared;
    o.QuicConfig = q;
    o.Token = tuic::v4::GenTKN(option.Token);
    o.UdpRelayMode = relayMode;
    o.CongestionController = option.CongestionController;
    o.ReduceRtt = option.ReduceRtt;
    o.RequestTimeout = std::chrono::milliseconds(option.RequestTimeout);
    o.MaxUdpRelayPacketSize = option.MaxUdpRelayPacketSize;
    o.FastOpen = option.FastOpen;
    o.MaxOpenStreams = maxOpenStreams;
    o.CWND = option.CWND;
    // Copied before o is moved into the pool, so ClientOptionV4() can show what the pool was
    // given.
    v4 = std::make_shared<const tuic::v4::ClientOption>(o);
    pool = tuic::NewPoolClientV4(std::move(o));
  } else {
    tuic::v5::ClientOption o;
    o.TlsConfig = tlsShared;
    o.QuicConfig = q;
    Result<utils::UUID> id = utils::UUID::FromString(option.UUID);
    if (id.ok()) o.Uuid = id->Bytes();  // a text that is no UUID gives 16 zero bytes
    o.Password = option.Password;
    o.UdpRelayMode = relayMode;
    o.CongestionController = option.CongestionController;
    o.ReduceRtt = option.ReduceRtt;
    o.MaxUdpRelayPacketSize = option.MaxUdpRelayPacketSize;
    o.MaxOpenStreams = maxOpenStreams;
    o.CWND = option.CWND;
    v5 = std::make_shared<const tuic::v5::ClientOption>(o);
    pool = tuic::NewPoolClientV5(std::move(o));
  }

  // Has to be filled before option is moved into the adapter below.
  BaseOption b = ProxyBaseOption(option.Name, addr, AdapterType::Tuic, true, option.Basic);
  b.TFO = option.FastOpen;
  b.MPTCP = false;
  auto t = std::make_shared<Tuic>(std::move(b), std::move(option), std::move(tlsShared), std::move(q), std::move(pool));
  // Set after construction, since the constructor does not take them; the one of the version not
  // in use stays null.
  t->v4_ = std::move(v4);
  t->v5_ = std::move(v5);
  return t;
}

Tuic::Tuic(BaseOption base, TuicOption option, std::shared_ptr<const tls::Config> tlsConfig, quic::Config quicConfig,
           tuic::PoolClientPtr client)
    : Base(std::move(base)),
      option_(std::move(option)),
      tlsConfig_(std::move(tlsConfig)),
      quicConfig_(std::move(quicConfig)),
      client_(std::move(client)) {}

namespace {

// What opening the socket towards the server needs, copied: the pool may
// call it after the adapter is gone.
struct dialSettings {
  std::string dialerProxy;
  std::string addr;
  DNSPrefer prefer;
};

// Takes s by value, so the coroutine frame owns the settings while it is suspended. With a dialer
// proxy the given dialer is wrapped first, and a failure there ends the dial before anything is
// resolved or opened. The server address is resolved on each call.
Task<Result<tuic::DialedTransport>> DialTransport(ContextPtr ctx, constant::DialerPtr dialer, dialSettings s) {
  bool relayed = false;
  if (!s.dialerProxy.empty()) {
    Result<constant::DialerPtr> pd = proxydialer::NewByName(s.dialerProxy, dialer);
    if (!pd.ok()) co_return pd.error();
    dialer = *pd;
    relayed = true;
  }
  Task<Result<net::Addr>> resolve = resolveUDPAddrWithPrefer(ctx, "udp", s.addr, s.prefer);
  Result<net::Addr> server = co_await std::move(resolve);
  if (!server.ok()) co_return server.error();
  Task<Result<net::PacketConnPtr>> listen = dialer->ListenPacket(ctx, "udp", "", server->AddrPortValue());
  Result<net::PacketConnPtr> pc = co_await std::move(listen);
  if (!pc.ok()) co_return pc.error();
  // A conn that came through the dialer proxy does not count as a system socket, even if it is a
  // UdpConn.
  const bool system = !relayed && dynamic_cast<net::UdpConn*>(pc->get()) != nullptr;
  quic::TransportOptions to;
  // The transport takes over the socket, so pc is closed here only when NewTransport fails.
  to.OwnsConn = true;
  to.SingleUse = true;
  Result<quic::TransportPtr> t = quic::NewTransport(*pc, to);
  if (!t.ok()) {
    (void)(*pc)->Close();  // nothing uses it
    co_return t.error();
  }
  co_return tuic::DialedTransport{*t, *server, system};
}

}  // namespace

Task<Result<tuic::DialedTransport>> Tuic::dialWithDialer(ContextPtr ctx, constant::DialerPtr dialer) {
  Task<Result<tuic::DialedTransport>> t = DialTransport(std::move(ctx), std::move(dialer), dialSettings{option_.Basic.DialerProxy, Addr(), Prefer()});
  co_return co_await std::move(t);
}

// Captures the settings and not this, and copies them again into each coroutine, so neither the
// function nor a dial in progress refers to the adapter.
tuic::PoolDialFunc Tuic::DialFunc() const {
  dialSettings s{option_.Basic.DialerProxy, Addr(), Prefer()};
  return [s](ContextPtr ctx, constant::DialerPtr d) { return DialTransport(std::move(ctx), std::move(d), s); };
}

Task<Result<constant::ConnPtr>> Tuic::DialContext(ContextPtr ctx, MetadataPtr metadata,
                                                  std::vector<dialer::Option> opts) {
  constant::DialerPtr d = dialer::NewDialer(DialOptions(std::move(opts)));
  Task<Result<constant::ConnPtr>> dial = DialContextWithDialer(ctx, d, metadata);
  co_return co_await std::move(dial);
}

// The dialer and the dial function go along on each call, as it is the pool that picks an open
// client or makes a new one. The stream it returns is wrapped with this adapter, whose name then
// appears in Chains().
Task<Result<constant::ConnPtr>> Tuic::DialContextWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                            MetadataPtr metadata) {
  Task<Result<net::ConnPtr>> open = client_->DialContextWithDialer(ctx, metadata, dialer, DialFunc());
  Result<net::ConnPtr> c = co_await std::move(open);
  if (!c.ok()) co_return c.error();
  co_return NewConn(*c, *this);
}

Task<Result<constant::PacketConnPtr>> Tuic::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                                std::vector<dialer::Option> opts) {
  constant::DialerPtr d = dialer::NewDialer(DialOptions(std::move(opts)));
  Task<Result<constant::PacketConnPtr>> listen = ListenPacketWithDialer(ctx, d, metadata);
  co_return co_await std::move(listen);
}

Task<Result<constant::PacketConnPtr>> Tuic::ListenPacketWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                                   MetadataPtr metadata) {
  if (option_.UDPOverStream) {
    // A copy, because the caller's metadata must keep the real destination for the request below.
    // The magic host, with no IP and port 0, marks the stream as one that carries UDP in the
    // chosen version.
    auto m = std::make_shared<constant::Metadata>(*metadata);
    m->Host = std::string(transport::uot::MagicAddressFor(static_cast<int>(option_.UDPOverStreamVersion)));
    m->DstIP = IPAddr();
    m->DstPort = 0;
    Task<Result<constant::ConnPtr>> dial = DialContextWithDialer(ctx, dialer, m);
    Result<constant::ConnPtr> c = co_await std::move(dial);
    if (!c.ok()) co_return c.error();
    // Resolves the caller's metadata and not the copy, as the destination below is read from it.
    Error rerr = co_await resolveDstIP(ctx, metadata);
    if (rerr) {
      (void)(*c)->Close();  // no destination for it
      co_return rerr;
    }
    std::optional<AddrPort> dest = metadata->UDPAddr();
    // Falls back to the resolved IP and port, with an IPv4-mapped IPv6 address turned into plain
    // IPv4.
    if (!dest) dest = AddrPort(metadata->DstIP.Unmap(), metadata->DstPort);
    transport::uot::Request request{false, net::Addr::Udp(*dest)};
    net::PacketConnPtr pc = transport::uot::Conn::NewClient(*c, static_cast<int>(option_.UDPOverStreamVersion),
                                                            std::move(request));
    co_return newPacketConn(net::packet::NewThreadSafePacketConn(pc), *this);
  }
  Task<Result<net::PacketConnPtr>> listen = client_->ListenPacketWithDialer(ctx, metadata, dialer, DialFunc());
  Result<net::PacketConnPtr> pc = co_await std::move(listen);
  if (!pc.ok()) co_return pc.error();
  co_return newPacketConn(*pc, *this);
}

}  // namespace core::adapter::outbound
