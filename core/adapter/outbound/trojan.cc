/*
 * Dials targets through a Trojan server. NewTrojan checks the options and, for network grpc, also
 * builds a shared HTTP/2 client, whose presence in transport_ later marks the adapter as gRPC. A
 * dial without caller options opens a stream on that client; otherwise a connection to the server
 * is made and streamConn layers the configured stream over it. Both routes write the request
 * header before the connection is handed to the caller. The gRPC members are filled in after
 * construction but before NewTrojan returns, and the dial methods only read them.
 */
#include "core/adapter/outbound/trojan.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/common/hostport.h"
#include "core/component/dialer/dialer.h"
#include "core/component/http/exchange.h"

namespace core::adapter::outbound {

namespace {

// Collects the settings of the TLS and WebSocket streams. The gRPC route has its own TLS config in
// NewTrojan, so a change to the server name or certificate rules has to be made in both places.
transport::trojan::Option instanceOption(const TrojanOption& o,
                                         const std::optional<tls::reality::RealityConfig>& reality) {
  transport::trojan::Option t;
  t.Password = o.Password;
  t.ALPN = o.ALPN;
  t.ServerName = o.SNI.empty() ? o.Server : o.SNI;
  t.SkipCertVerify = o.SkipCertVerify;
  t.Fingerprint = o.Fingerprint;
  t.ClientFingerprint = o.ClientFingerprint;
  t.Reality = reality;
  return t;
}

}  // namespace

// Ties each member to its key under the proxy tag. The keys are what configurations spell, so
// renaming one breaks them; name, server, port and password are the ones without omitempty.
void TrojanOption::Describe(structure::Fields<TrojanOption>& f) {
  f.Embed("BasicOption", &TrojanOption::Basic);
  f.Field("Name", &TrojanOption::Name, {{"proxy", "name"}});
  f.Field("Server", &TrojanOption::Server, {{"proxy", "server"}});
  f.Field("Port", &TrojanOption::Port, {{"proxy", "port"}});
  f.Field("Password", &TrojanOption::Password, {{"proxy", "password"}});
  f.Field("ALPN", &TrojanOption::ALPN, {{"proxy", "alpn,omitempty"}});
  f.Field("SNI", &TrojanOption::SNI, {{"proxy", "sni,omitempty"}});
  f.Field("SkipCertVerify", &TrojanOption::SkipCertVerify, {{"proxy", "skip-cert-verify,omitempty"}});
  f.Field("Fingerprint", &TrojanOption::Fingerprint, {{"proxy", "fingerprint,omitempty"}});
  f.Field("UDP", &TrojanOption::UDP, {{"proxy", "udp,omitempty"}});
  f.Field("Network", &TrojanOption::Network, {{"proxy", "network,omitempty"}});
  f.Field("RealityOpts", &TrojanOption::RealityOpts, {{"proxy", "reality-opts,omitempty"}});
  f.Field("GrpcOpts", &TrojanOption::GrpcOpts, {{"proxy", "grpc-opts,omitempty"}});
  f.Field("WSOpts", &TrojanOption::WSOpts, {{"proxy", "ws-opts,omitempty"}});
  f.Field("ClientFingerprint", &TrojanOption::ClientFingerprint, {{"proxy", "client-fingerprint,omitempty"}});
}

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option) {
  // Reads option while it is still whole; it is moved into the adapter further down.
  BaseOption b = ProxyBaseOption(option.Name, JoinServerAddr(option.Server, option.Port), AdapterType::Trojan,
                                 option.UDP, option.Basic);

  // An absent public key gives an empty optional, which means plain TLS; a malformed key ends
  // construction here.
  Result<std::optional<tls::reality::RealityConfig>> reality = option.RealityOpts.Parse();
  if (!reality.ok()) return reality.error();

  // Stays null for every network but grpc, and that null is what skips the gRPC set-up below.
  std::shared_ptr<const tls::Config> gunTLS;
  if (option.Network == "grpc") {
    auto config = std::make_shared<tls::Config>();
    config->NextProtos = option.ALPN;  // the transport puts h2 first when it lacks it
    // HTTP/2 over TLS requires at least TLS 1.2.
    config->MinVersion = tls::VersionTLS12;
    config->InsecureSkipVerify = option.SkipCertVerify;
    config->ServerName = option.SNI.empty() ? option.Server : option.SNI;
    // The pin is resolved now, so a malformed one fails construction with grpc. For the other
    // networks the string is only passed on and is read when a stream is made.
    if (!option.Fingerprint.empty()) {
      Result<tls::ConfigPtr> pinned = tls::GetSpecifiedFingerprintTLSConfig(config, option.Fingerprint);
      if (!pinned.ok()) return pinned.error();
      gunTLS = *pinned;
    } else {
      gunTLS = tls::GetGlobalTLSConfig(config);
    }
  }

  // option is moved from on this line; everything after it must read t->option_.
  auto t = std::make_shared<Trojan>(std::move(b), std::move(option), *reality);
  if (gunTLS) {
    t->gunTLSConfig_ = gunTLS;
    t->gunConfig_.emplace();
    t->gunConfig_->ServiceName = t->option_.GrpcOpts.GrpcServiceName;
    t->gunConfig_->Host = t->option_.SNI.empty() ? t->option_.Server : t->option_.SNI;
    t->gunConfig_->ClientFingerprint = t->option_.ClientFingerprint;
    // The shared client dials with the adapter's own options and an empty caller list. A caller's
    // options therefore cannot reach its connections, which is why the dial methods use it only
    // when there are none.
    transport::gun::DialFunc dial = NewGrpcDialFunc(t->DialOptions({}), t->option_.Basic.DialerProxy, t->Addr(), true);
    t->transport_ =
        transport::gun::NewHTTP2Client(std::move(dial), gunTLS, t->option_.ClientFingerprint, t->realityConfig_);
  }
  return t;
}

// Members are initialised in declaration order: instance_ reads option_, so option_ must stay
// declared before it, and reality is copied into instance_ before it is moved into realityConfig_.
Trojan::Trojan(BaseOption base, TrojanOption option, std::optional<tls::reality::RealityConfig> reality)
    : Base(std::move(base)),
      option_(std::move(option)),
      instance_(instanceOption(option_, reality)),
      realityConfig_(std::move(reality)) {}

// Only "ws" is treated specially; any other value, such as "tcp" or "h2", gets the plain Trojan
// TLS stream.
Task<Result<net::ConnPtr>> Trojan::plainStream(ContextPtr ctx, net::ConnPtr c) {
  if (option_.Network == "ws") {
    transport::trojan::WebsocketOption ws;
    Result<std::pair<std::string, std::string>> hp = SplitHostPort(Addr());
    ws.Host = option_.SNI.empty() ? (hp.ok() ? hp->first : option_.Server) : option_.SNI;
    ws.Port = hp.ok() ? hp->second : std::to_string(option_.Port);
    ws.Path = option_.WSOpts.Path;
    // Keys are canonicalised so that "host" and "Host" meet in one entry, and values are appended
    // rather than replaced.
    for (const auto& [k, v] : option_.WSOpts.Headers) ws.Headers[http::CanonicalHeaderKey(k)].push_back(v);
    Task<Result<net::ConnPtr>> s = instance_.StreamWebsocketConn(ctx, c, ws);
    co_return co_await std::move(s);
  }
  Task<Result<net::ConnPtr>> s = instance_.StreamConn(ctx, c);
  co_return co_await std::move(s);
}

Task<Result<net::ConnPtr>> Trojan::streamConn(ContextPtr ctx, net::ConnPtr c) {
  // transport_ is only tested as the gRPC marker here: the stream runs on an HTTP/2 connection of
  // its own over c, not on the shared client.
  if (transport_) co_return transport::gun::StreamGunWithConn(c, gunTLSConfig_, *gunConfig_, realityConfig_);
  Task<Result<net::ConnPtr>> plain = plainStream(ctx, c);
  Result<net::ConnPtr> s = co_await std::move(plain);
  if (!s.ok()) co_return connectError(Addr(), s.error());
  co_return s;
}

// The target is encoded as a SOCKS address: a name is sent as type 3, its length, the name and a
// two-byte port. The buffer lives in this coroutine's frame until the write has finished.
Task<Error> Trojan::writeHeader(net::Conn& c, uint8_t command, const constant::Metadata& metadata) const {
  const std::vector<uint8_t> target = serializesSocksAddr(metadata);
  co_return co_await instance_.WriteHeader(c, command, target);
}

// Closes nothing itself when a step fails, so c stays the caller's to close.
Task<Result<net::ConnPtr>> Trojan::StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr metadata) {
  Task<Result<net::ConnPtr>> stream = streamConn(ctx, c);
  Result<net::ConnPtr> s = co_await std::move(stream);
  if (!s.ok()) co_return s.error();
  const uint8_t command =
      metadata->NetWork == constant::NetWork::UDP ? transport::trojan::CommandUDP : transport::trojan::CommandTCP;
  if (Error err = co_await writeHeader(**s, command, *metadata)) co_return err;
  co_return s;
}

// Connects to the proxy server, not to the target, going through the adapter named by DialerProxy
// when one is set.
Task<Result<net::ConnPtr>> Trojan::dialServer(ContextPtr ctx, constant::DialerPtr dialer) {
  Task<Result<net::ConnPtr>> dial = dialProxyServer(ctx, std::move(dialer), option_.Basic.DialerProxy, Addr());
  co_return co_await std::move(dial);
}

Task<Result<constant::ConnPtr>> Trojan::DialContext(ContextPtr ctx, MetadataPtr metadata,
                                                   std::vector<dialer::Option> opts) {
  // A single caller option is enough to leave the shared client, whose connections may already be
  // open and cannot take it.
  if (transport_ && opts.empty()) {
    net::ConnPtr s = transport::gun::StreamGunWithTransport(transport_, *gunConfig_);
    if (Error err = co_await writeHeader(*s, transport::trojan::CommandTCP, *metadata)) {
      (void)s->Close();  // the header write's error is the answer
      co_return err;
    }
    co_return NewConn(s, *this);
  }
  constant::DialerPtr d = dialer::NewDialer(DialOptions(std::move(opts)));
  Task<Result<constant::ConnPtr>> dial = DialContextWithDialer(ctx, d, metadata);
  co_return co_await std::move(dial);
}

Task<Result<constant::ConnPtr>> Trojan::DialContextWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                             MetadataPtr metadata) {
  Task<Result<constant::ConnPtr>> dial = dialStream(ctx, std::move(dialer), option_.Basic.DialerProxy, metadata);
  co_return co_await std::move(dial);
}

// Makes the same choice as DialContext but sends the UDP command, and wraps the stream so that
// datagrams are framed in it.
Task<Result<constant::PacketConnPtr>> Trojan::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                                 std::vector<dialer::Option> opts) {
  if (transport_ && opts.empty()) {
    net::ConnPtr s = transport::gun::StreamGunWithTransport(transport_, *gunConfig_);
    if (Error err = co_await writeHeader(*s, transport::trojan::CommandUDP, *metadata)) {
      (void)s->Close();  // the header write's error is the answer
      co_return err;
    }
    co_return newPacketConn(instance_.PacketConn(s), *this);
  }
  constant::DialerPtr d = dialer::NewDialer(DialOptions(std::move(opts)));
  Task<Result<constant::PacketConnPtr>> listen = ListenPacketWithDialer(ctx, d, metadata);
  co_return co_await std::move(listen);
}

// Runs connect, stream set-up and header in turn. Until the packet connection is returned this
// method owns what it opened, so each failure closes it here.
Task<Result<constant::PacketConnPtr>> Trojan::ListenPacketWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                                    MetadataPtr metadata) {
  Task<Result<net::ConnPtr>> dial = dialServer(ctx, dialer);
  Result<net::ConnPtr> c = co_await std::move(dial);
  if (!c.ok()) co_return c.error();
  Task<Result<net::ConnPtr>> stream = streamConn(ctx, *c);
  Result<net::ConnPtr> s = co_await std::move(stream);
  if (!s.ok()) {
    (void)(*c)->Close();  // the stream set-up's error is the answer
    co_return s.error();
  }
  // The stream is closed before the connection beneath it, since closing the upper layer may still
  // write through the lower one.
  if (Error err = co_await writeHeader(**s, transport::trojan::CommandUDP, *metadata)) {
    (void)(*s)->Close();  // the header write's error is the answer
    (void)(*c)->Close();
    co_return err;
  }
  co_return newPacketConn(instance_.PacketConn(*s), *this);
}

}  // namespace core::adapter::outbound
