/*
 * Carries TCP and UDP traffic to a VMess server. NewVmess settles the options once; each dial then
 * builds up layers: a raw connection, the transport and TLS from streamTransport, and the VMess
 * request from streamConn. For UDP, ListenPacketOnStreamConn chooses the datagram framing to match
 * the command that streamConn put in the request, so the two have to be changed together. With
 * network grpc and no per-call dial options, a stream on the shared transport_ replaces the first
 * two layers.
 */
#include "core/adapter/outbound/vmess.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/common/convert/util.h"
#include "core/common/net/packet/packet.h"
#include "core/component/dialer/dialer.h"
#include "core/component/http/exchange.h"
#include "core/component/tls/fingerprint.h"
#include "core/ntp/service.h"
#include "core/transport/vmess/h2.h"
#include "core/transport/vmess/http.h"
#include "core/transport/vmess/tls.h"
#include "core/transport/vmess/websocket.h"
#include "core/transport/vmess/xudp.h"

namespace core::adapter::outbound {

namespace vm = transport::vmess;

// streamTransport copies the method and path as they are, with no fallback of its own, so the http
// network relies on these defaults when the configuration gives none.
VmessOption VmessOption::WithPresets() {
  VmessOption o;
  o.HTTPOpts.Method = "GET";
  o.HTTPOpts.Path = {"/"};
  return o;
}

// Ties each member to its configuration key. The keys are what users write, so changing one breaks
// existing configurations, while a member can be renamed freely as long as its entry here follows.
void VmessOption::Describe(structure::Fields<VmessOption>& f) {
  f.Embed("BasicOption", &VmessOption::Basic);
  f.Field("Name", &VmessOption::Name, {{"proxy", "name"}});
  f.Field("Server", &VmessOption::Server, {{"proxy", "server"}});
  f.Field("Port", &VmessOption::Port, {{"proxy", "port"}});
  f.Field("UUID", &VmessOption::UUID, {{"proxy", "uuid"}});
  f.Field("AlterID", &VmessOption::AlterID, {{"proxy", "alterId"}});
  f.Field("Cipher", &VmessOption::Cipher, {{"proxy", "cipher"}});
  f.Field("UDP", &VmessOption::UDP, {{"proxy", "udp,omitempty"}});
  f.Field("Network", &VmessOption::Network, {{"proxy", "network,omitempty"}});
  f.Field("TLS", &VmessOption::TLS, {{"proxy", "tls,omitempty"}});
  f.Field("ALPN", &VmessOption::ALPN, {{"proxy", "alpn,omitempty"}});
  f.Field("SkipCertVerify", &VmessOption::SkipCertVerify, {{"proxy", "skip-cert-verify,omitempty"}});
  // Not to be confused with client-fingerprint below: this one pins the server's certificate, that
  // one selects how the client's TLS handshake looks.
  f.Field("Fingerprint", &VmessOption::Fingerprint, {{"proxy", "fingerprint,omitempty"}});
  f.Field("ServerName", &VmessOption::ServerName, {{"proxy", "servername,omitempty"}});
  f.Field("RealityOpts", &VmessOption::RealityOpts, {{"proxy", "reality-opts,omitempty"}});
  f.Field("HTTPOpts", &VmessOption::HTTPOpts, {{"proxy", "http-opts,omitempty"}});
  f.Field("HTTP2Opts", &VmessOption::HTTP2Opts, {{"proxy", "h2-opts,omitempty"}});
  f.Field("GrpcOpts", &VmessOption::GrpcOpts, {{"proxy", "grpc-opts,omitempty"}});
  f.Field("WSOpts", &VmessOption::WSOpts, {{"proxy", "ws-opts,omitempty"}});
  f.Field("PacketAddr", &VmessOption::PacketAddr, {{"proxy", "packet-addr,omitempty"}});
  f.Field("XUDP", &VmessOption::XUDP, {{"proxy", "xudp,omitempty"}});
  f.Field("PacketEncoding", &VmessOption::PacketEncoding, {{"proxy", "packet-encoding,omitempty"}});
  f.Field("GlobalPadding", &VmessOption::GlobalPadding, {{"proxy", "global-padding,omitempty"}});
  f.Field("AuthenticatedLength", &VmessOption::AuthenticatedLength, {{"proxy", "authenticated-length,omitempty"}});
  f.Field("ClientFingerprint", &VmessOption::ClientFingerprint, {{"proxy", "client-fingerprint,omitempty"}});
}

// Takes the options by value because it rewrites some of them. A bad id or cipher is reported by
// the client before anything else is built, and a bad REALITY key or short id at the end.
Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option) {
  // Lets the cipher be written in either case: "AES-128-GCM" reaches the client as "aes-128-gcm".
  // The conversion goes through unsigned char because tolower is undefined for negative values.
  std::string security = option.Cipher;
  std::transform(security.begin(), security.end(), security.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  vm::ClientOptions copts;
  copts.GlobalPadding = option.GlobalPadding;
  copts.AuthenticatedLength = option.AuthenticatedLength;
  // VMess requests depend on the current time, which the server compares with its own. The client
  // therefore gets a function to call, not a time fixed at construction.
  copts.Now = [] { return ntp::Now(); };
  Result<std::shared_ptr<vm::Client>> client =
      vm::Client::NewClient(option.UUID, security, static_cast<int>(option.AlterID), std::move(copts));
  if (!client.ok()) return client.error();

  // The encoding can only switch a mode on; other strings leave the flags as they were.
  if (option.PacketEncoding == "xudp") {
    option.XUDP = true;
  } else if (option.PacketEncoding == "packet" || option.PacketEncoding == "packetaddr") {
    option.PacketAddr = true;
  }
  // XUDP wins if both are set. Encoding "packetaddr" together with xudp: true therefore ends as
  // XUDP, where VLESS would choose packet addresses. If neither is set, both stay off and UDP goes
  // to one fixed destination.
  if (option.XUDP) option.PacketAddr = false;

  // Built before the options are moved away below, as it reads the name, server and port from
  // them.
  BaseOption b = ProxyBaseOption(option.Name, JoinServerAddr(option.Server, option.Port), AdapterType::Vmess,
                                 option.UDP, option.Basic);
  b.XUDP = option.XUDP;

  // The h2 branch of streamTransport passes this list on unchanged, so the default has to be
  // filled in here.
  if (option.Network == "h2" && option.HTTP2Opts.Host.empty()) option.HTTP2Opts.Host = {std::string(kDefaultH2Host)};
  // From here on the local option has been moved from; later steps must read v->option_.
  auto v = std::make_shared<Vmess>(std::move(b), std::move(option), *client);
  // The shared transport is made before REALITY is parsed: it never uses it.
  if (v->option_.Network == "grpc") v->initGrpc();
  Result<std::optional<tls::reality::RealityConfig>> reality = v->option_.RealityOpts.Parse();
  if (!reality.ok()) return reality.error();
  v->realityConfig_ = *reality;
  return v;
}

// Stores the finished parts only. The gRPC transport and the REALITY settings are added by
// NewVmess, so an adapter constructed directly would have neither.
Vmess::Vmess(BaseOption base, VmessOption option, std::shared_ptr<vm::Client> client)
    : Base(std::move(base)), option_(std::move(option)), client_(std::move(client)) {}

// Prepares what all gRPC streams of this adapter share. Must run after construction, since it
// reads option_ and Addr().
void Vmess::initGrpc() {
  gunConfig_.emplace();
  gunConfig_->ServiceName = option_.GrpcOpts.GrpcServiceName;
  // The fallback here includes the port, while the TLS name below falls back to the bare server.
  // For server "a.example" and port 443 that gives "a.example:443" as host and "a.example" as TLS
  // name.
  gunConfig_->Host = option_.ServerName.empty() ? Addr() : option_.ServerName;
  gunConfig_->ClientFingerprint = option_.ClientFingerprint;
  // Without TLS gunTLSConfig_ stays unset, and it is passed on in that state both here and in
  // streamTransport.
  if (option_.TLS) {
    auto config = std::make_shared<tls::Config>();
    config->InsecureSkipVerify = option_.SkipCertVerify;
    config->ServerName = option_.ServerName.empty() ? option_.Server : option_.ServerName;
    gunTLSConfig_ = tls::GetGlobalTLSConfig(config);
  }
  // The dial function is fixed now, with the adapter's own options. A call that brings extra
  // options cannot use this transport, which is why DialContext and ListenPacketContext check for
  // an empty list first.
  transport_ = transport::gun::NewHTTP2Client(NewGrpcDialFunc(DialOptions({}), option_.Basic.DialerProxy, Addr(), false),
                                              gunTLSConfig_, gunConfig_->ClientFingerprint, std::nullopt);
}

// The adapter's own setting comes first and is returned as written. The process-wide default is
// used only when that is empty, and its value "none" becomes an empty string.
std::string Vmess::ClientFingerprint() const {
  if (!option_.ClientFingerprint.empty()) return option_.ClientFingerprint;
  std::string global = tls::DefaultClientFingerprint();
  if (global == "none") return "";
  return global;
}

// Shared by h2, http and plain TCP; the caller decides which protocols are offered. Without a
// configured server name, the host part of the server's address is used.
Task<Result<net::ConnPtr>> Vmess::streamTLSConn(ContextPtr ctx, net::ConnPtr c, std::vector<std::string> alpn) {
  vm::TLSConfig cfg;
  cfg.Host = option_.ServerName;
  if (cfg.Host.empty()) cfg.Host = parseRemoteDestination(Addr());
  cfg.SkipCertVerify = option_.SkipCertVerify;
  // No pin here: `fingerprint` is for ws only.
  cfg.ClientFingerprint = ClientFingerprint();
  cfg.NextProtos = std::move(alpn);
  cfg.Reality = realityConfig_;
  Task<Result<net::ConnPtr>> handshake = vm::StreamTLSConn(ctx, c, cfg);
  co_return co_await std::move(handshake);
}

Task<Result<net::ConnPtr>> Vmess::streamWebsocketConn(ContextPtr ctx, net::ConnPtr c) {
  vm::WebsocketConfig cfg;
  cfg.Host = option_.Server;
  cfg.Port = std::to_string(option_.Port);
  cfg.Path = option_.WSOpts.Path;
  cfg.MaxEarlyData = option_.WSOpts.MaxEarlyData;
  cfg.EarlyDataHeaderName = option_.WSOpts.EarlyDataHeaderName;
  cfg.ClientFingerprint = ClientFingerprint();
  // Canonical keys turn "host" into "Host", which the lookup below depends on. Keys that differ
  // only in case fall together, and the one visited last stays.
  for (const auto& [k, v] : option_.WSOpts.Headers) cfg.Headers[http::CanonicalHeaderKey(k)] = {v};
  if (option_.TLS) {
    auto host_header = cfg.Headers.find("Host");
    cfg.TLS = true;
    auto config = std::make_shared<tls::Config>();
    config->ServerName = option_.Server;
    config->InsecureSkipVerify = option_.SkipCertVerify;
    // The WebSocket upgrade used here is an HTTP/1.1 request, so no other protocol may be
    // negotiated.
    config->NextProtos = {"http/1.1"};
    // With a pin, the config comes from the pinning helper, and an unusable pin ends the dial
    // before the handshake. Otherwise the global TLS settings are applied.
    if (!option_.Fingerprint.empty()) {
      Result<tls::ConfigPtr> pinned = tls::GetSpecifiedFingerprintTLSConfig(config, option_.Fingerprint);
      if (!pinned.ok()) co_return pinned.error();
      config = *pinned;
    } else {
      config = tls::GetGlobalTLSConfig(config);
    }
    if (!option_.ServerName.empty()) {
      config->ServerName = option_.ServerName;
    } else if (host_header != cfg.Headers.end() && !host_header->second.empty()) {
      config->ServerName = host_header->second[0];
    }
    cfg.TLSConfig = config;
  }
  Task<Result<net::ConnPtr>> ws = vm::StreamWebsocketConn(ctx, c, std::move(cfg));
  co_return co_await std::move(ws);
}

// Puts the configured transport on top of c. On failure c is left open, and closing it is up to
// the caller, as ListenPacketWithDialer does.
Task<Result<net::ConnPtr>> Vmess::streamTransport(ContextPtr ctx, net::ConnPtr c) {
  const std::string& network = option_.Network;
  // gunConfig_ is filled exactly when the network is grpc, so it can be dereferenced here. This
  // path serves dials that bypass the shared transport and, unlike that one, uses REALITY.
  if (network == "grpc") co_return transport::gun::StreamGunWithConn(c, gunTLSConfig_, *gunConfig_, realityConfig_);
  if (network == "ws") {
    Task<Result<net::ConnPtr>> ws = streamWebsocketConn(ctx, c);
    co_return co_await std::move(ws);
  }
  if (network == "h2") {
    // Always over TLS, whatever `tls` says.
    Task<Result<net::ConnPtr>> tls_step = streamTLSConn(ctx, c, {"h2"});
    Result<net::ConnPtr> s = co_await std::move(tls_step);
    if (!s.ok()) co_return s.error();
    vm::H2Config cfg;
    cfg.Hosts = option_.HTTP2Opts.Host;
    cfg.Path = option_.HTTP2Opts.Path;
    co_return vm::StreamH2Conn(*s, std::move(cfg));
  }
  // For the remaining networks TLS is optional and goes on first, so an http header is sent inside
  // it. A name that matches no branch, "WS" for instance, ends up as plain TCP with or without
  // TLS.
  net::ConnPtr s = c;
  if (option_.TLS) {
    Task<Result<net::ConnPtr>> tls_step = streamTLSConn(ctx, c, option_.ALPN);
    Result<net::ConnPtr> t = co_await std::move(tls_step);
    if (!t.ok()) co_return t.error();
    s = *t;
  }
  if (network == "http") {
    vm::HTTPConfig cfg;
    cfg.Host = parseRemoteDestination(Addr());
    cfg.Method = option_.HTTPOpts.Method;
    cfg.Path = option_.HTTPOpts.Path;
    cfg.Headers = option_.HTTPOpts.Headers;
    co_return vm::NewHTTPConn(s, std::move(cfg));
  }
  co_return s;
}

// Chooses the VMess command and destination and has the client open the request on s.
Task<Result<net::ConnPtr>> Vmess::streamConn(net::ConnPtr s, const constant::Metadata& m) const {
  // Under WebSocket early data the header rides in the handshake.
  const bool early = net::NeedHandshake(s);
  uint8_t command = vm::kCommandTCP;
  vm::Destination dst;
  if (m.NetWork != constant::NetWork::UDP) {
    dst = vm::Destination::FromHostPort(m.Host.empty() ? m.DstIP.Unmap().String() : m.Host, m.DstPort);
  } else if (SupportXUDP()) {
    // The destination stays empty, since XUDP names it in its own frames.
    command = vm::kCommandMux;
  } else if (option_.PacketAddr) {
    command = vm::kCommandUDP;
    // A fixed marker takes the place of a destination. The real one is written in front of each
    // datagram by PacketAddrConn.
    dst = vm::Destination::FromHostPort(vm::kPacketAddrMagicHost, 443);
  } else {
    command = vm::kCommandUDP;
    // Plain UDP is bound to a single destination for the whole stream. ListenPacketOnStreamConn
    // works it out in the same way, and the two must agree.
    std::optional<AddrPort> to = m.UDPAddr();
    dst = to ? vm::Destination::FromHostPort(to->Addr().Unmap().String(), to->Port())
             : vm::Destination::FromHostPort(m.DstIP.Unmap().String(), m.DstPort);
  }
  Task<Result<std::shared_ptr<vm::Conn>>> dial = client_->DialRequest(std::move(s), command, std::move(dst), early);
  Result<std::shared_ptr<vm::Conn>> c = co_await std::move(dial);
  if (!c.ok()) co_return c.error();
  // The pointer is returned as a general connection but still refers to a vm::Conn, which
  // ListenPacketOnStreamConn later recovers with a cast.
  co_return net::ConnPtr(*c);
}

// Transport first, then the VMess request inside it. An error from either step is returned without
// closing c, which still belongs to the caller.
Task<Result<net::ConnPtr>> Vmess::StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr metadata) {
  Task<Result<net::ConnPtr>> transport_step = streamTransport(ctx, c);
  Result<net::ConnPtr> s = co_await std::move(transport_step);
  if (!s.ok()) co_return s.error();
  Task<Result<net::ConnPtr>> vmess_step = streamConn(*s, *metadata);
  co_return co_await std::move(vmess_step);
}

Task<Result<constant::ConnPtr>> Vmess::DialContext(ContextPtr ctx, MetadataPtr metadata,
                                                   std::vector<dialer::Option> opts) {
  // The shared gRPC transport fits only calls without options of their own, because its dial
  // function was fixed in initGrpc. All other dials open a separate connection.
  if (transport_ && opts.empty()) {
    net::ConnPtr gun = transport::gun::StreamGunWithTransport(transport_, *gunConfig_);
    Task<Result<net::ConnPtr>> vmess_step = streamConn(gun, *metadata);
    Result<net::ConnPtr> s = co_await std::move(vmess_step);
    if (!s.ok()) {
      (void)gun->Close();  // the request could not be written; its error is the answer
      co_return s.error();
    }
    co_return NewConn(*s, *this);
  }
  constant::DialerPtr d = dialer::NewDialer(DialOptions(std::move(opts)));
  Task<Result<constant::ConnPtr>> dial = DialContextWithDialer(ctx, d, metadata);
  co_return co_await std::move(dial);
}

Task<Result<constant::ConnPtr>> Vmess::DialContextWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                             MetadataPtr metadata) {
  // Unlike VLESS, the set-up's own error goes back unwrapped.
  Task<Result<constant::ConnPtr>> dial = dialStream(ctx, std::move(dialer), option_.Basic.DialerProxy, metadata);
  co_return co_await std::move(dial);
}

Task<Result<constant::PacketConnPtr>> Vmess::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                                 std::vector<dialer::Option> opts) {
  // UDP needs an address, not just a name, because streamConn and the packet framing read DstIP. A
  // failed lookup returns before a stream is opened. The other packet functions repeat this step,
  // as each of them can also be the entry point.
  Error rerr = co_await resolveDstIP(ctx, metadata);
  if (rerr) co_return rerr;
  if (transport_ && opts.empty()) {
    net::ConnPtr gun = transport::gun::StreamGunWithTransport(transport_, *gunConfig_);
    Task<Result<net::ConnPtr>> vmess_step = streamConn(gun, *metadata);
    Result<net::ConnPtr> s = co_await std::move(vmess_step);
    if (!s.ok()) {
      (void)gun->Close();
      co_return Error::Wrap("new vmess client error: %w", s.error());
    }
    Task<Result<constant::PacketConnPtr>> on_stream = ListenPacketOnStreamConn(ctx, *s, metadata);
    co_return co_await std::move(on_stream);
  }
  constant::DialerPtr d = dialer::NewDialer(DialOptions(std::move(opts)));
  Task<Result<constant::PacketConnPtr>> listen = ListenPacketWithDialer(ctx, d, metadata);
  co_return co_await std::move(listen);
}

Task<Result<constant::PacketConnPtr>> Vmess::ListenPacketWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                                    MetadataPtr metadata) {
  Error rerr = co_await resolveDstIP(ctx, metadata);
  if (rerr) co_return rerr;
  // A failure to reach the server is returned as it is; only errors from the set-up on top of the
  // connection get the "new vmess client error" prefix.
  Task<Result<net::ConnPtr>> dial = dialProxyServer(ctx, dialer, option_.Basic.DialerProxy, Addr());
  Result<net::ConnPtr> c = co_await std::move(dial);
  if (!c.ok()) co_return c.error();
  Task<Result<net::ConnPtr>> stream = StreamConnContext(ctx, *c, metadata);
  Result<net::ConnPtr> s = co_await std::move(stream);
  if (!s.ok()) {
    // StreamConnContext does not close what it was given, so without this the raw connection would
    // stay open after a failed handshake.
    safeConnClose(*c, s.error());
    co_return Error::Wrap("new vmess client error: %w", s.error());
  }
  Task<Result<constant::PacketConnPtr>> on_stream = ListenPacketOnStreamConn(ctx, *s, metadata);
  co_return co_await std::move(on_stream);
}

Task<Result<constant::PacketConnPtr>> Vmess::ListenPacketOnStreamConn(ContextPtr ctx, net::ConnPtr c,
                                                                      MetadataPtr metadata) {
  Error rerr = co_await resolveDstIP(ctx, metadata);
  if (rerr) co_return rerr;
  // c has to be a stream made by streamConn. Anything else yields an error here instead of a null
  // pointer further down.
  auto request = std::dynamic_pointer_cast<vm::Conn>(c);
  if (!request) co_return Error::New("vmess: not a VMess request stream");
  std::optional<AddrPort> dest = metadata->UDPAddr();
  // When the metadata has no UDP address of its own, the target is built from DstIP and port.
  // Unmapping in the next line covers both sources.
  if (!dest) dest = AddrPort(metadata->DstIP.Unmap(), metadata->DstPort);
  const net::Addr to = net::Addr::Udp(AddrPort(dest->Addr().Unmap(), dest->Port()));
  net::PacketConnPtr pc;
  // Goes by the command already sent, not by the option, so the framing matches what the server
  // has been told to expect.
  if (request->Request().Command == vm::kCommandMux) {
    // Computed from the metadata, so the id belongs to the flow and not to this particular stream.
    const std::array<uint8_t, 8> globalID = xudpGlobalID(*metadata);
    pc = std::make_shared<vm::XUDPConn>(request, to, globalID);
  } else if (option_.PacketAddr) {
    // Every datagram names its own destination in front of its payload.
    pc = std::make_shared<vm::PacketAddrConn>(std::make_shared<vm::PacketConn>(
        request, net::Addr::Domain("udp", std::string(vm::kPacketAddrMagicHost), 443)));
  } else {
    // Neither mode is on: datagrams go out as they are, to the destination named in the request.
    pc = std::make_shared<vm::PacketConn>(request, to);
  }
  // The framing is wrapped for use from several threads first, and only then tied to this adapter,
  // so that the lock sits directly around the framing.
  co_return newPacketConn(net::packet::NewThreadSafePacketConn(pc), *this);
}

}  // namespace core::adapter::outbound
