/*
 * Validates a VLESS proxy's settings and opens TCP connections and UDP associations through its
 * server. NewVless settles the options, which stay constant afterwards, and for grpc also builds
 * one shared HTTP/2 transport. A call then dials the server, runs the network's transport step
 * with its TLS, and lays the VLESS stream on top; grpc calls without dial options of their own
 * take a stream from the shared transport instead. UDP goes one layer further, with XUDP or
 * packet-addr framing over that stream, and the same SupportXUDP() answer has to drive both the
 * request and the framing. vlessPacketConn supplies the length-prefixed records beneath
 * packet-addr and keeps its read state between calls.
 */
#include "core/adapter/outbound/vless.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/common/net/packet/packet.h"
#include "core/common/utils/base64.h"
#include "core/component/dialer/dialer.h"
#include "core/component/tls/fingerprint.h"
#include "core/log/log.h"
#include "core/common/convert/util.h"
#include "core/component/http/exchange.h"
#include "core/transport/gun/gun.h"
#include "core/transport/vmess/h2.h"
#include "core/transport/vmess/http.h"
#include "core/transport/vmess/tls.h"
#include "core/transport/vmess/websocket.h"
#include "core/transport/vmess/xudp.h"

namespace core::adapter::outbound {

const Error ErrInvalidRealityPublicKey = Error::New("invalid REALITY public key");
const Error ErrInvalidRealityShortID = Error::New("invalid REALITY short ID");

namespace {

// Two digits make one byte, high half first, in either letter case: "0a1F" gives 0x0a, 0x1f. An
// odd length or a non-hex character gives no value, while an empty string gives an empty vector,
// which is a success.
std::optional<std::vector<uint8_t>> DecodeHex(std::string_view s) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    const int a = nib(s[i]), b = nib(s[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(a << 4 | b));
  }
  return out;
}

}  // namespace

// An empty PublicKey means REALITY is off and is a success without a value, so ShortID is not
// examined then. Callers must tell that result apart from an error.
Result<std::optional<tls::reality::RealityConfig>> RealityOptions::Parse() const {
  if (PublicKey.empty()) return std::optional<tls::reality::RealityConfig>();
  std::optional<std::vector<uint8_t>> key = utils::DecodeBase64(PublicKey, utils::kRawURLEncoding);
  // The size is checked before the copy below because std::copy does not look at the destination's
  // bounds; the same goes for the 8-byte limit on the short ID.
  if (!key || key->size() != 32) return ErrInvalidRealityPublicKey;
  std::optional<std::vector<uint8_t>> sid = DecodeHex(ShortID);
  if (!sid || sid->size() > 8) return ErrInvalidRealityShortID;
  tls::reality::RealityConfig c;
  std::copy(key->begin(), key->end(), c.PublicKey.begin());
  // A short ID under 8 bytes fills the front of the array and leaves the rest as RealityConfig
  // initialised it: "ab12" sets the first two bytes. An empty ID passes and copies nothing.
  std::copy(sid->begin(), sid->end(), c.ShortID.begin());
  return std::optional<tls::reality::RealityConfig>(c);
}

// Each entry ties a member to its configuration key under the "proxy" tag. The key is what users
// write, so a changed string breaks existing configurations, while a renamed member does not.
void RealityOptions::Describe(structure::Fields<RealityOptions>& f) {
  f.Field("PublicKey", &RealityOptions::PublicKey, {{"proxy", "public-key"}});
  f.Field("ShortID", &RealityOptions::ShortID, {{"proxy", "short-id"}});
}

void HTTPOptions::Describe(structure::Fields<HTTPOptions>& f) {
  f.Field("Method", &HTTPOptions::Method, {{"proxy", "method,omitempty"}});
  f.Field("Path", &HTTPOptions::Path, {{"proxy", "path,omitempty"}});
  f.Field("Headers", &HTTPOptions::Headers, {{"proxy", "headers,omitempty"}});
}

void HTTP2Options::Describe(structure::Fields<HTTP2Options>& f) {
  f.Field("Host", &HTTP2Options::Host, {{"proxy", "host,omitempty"}});
  f.Field("Path", &HTTP2Options::Path, {{"proxy", "path,omitempty"}});
}

void GrpcOptions::Describe(structure::Fields<GrpcOptions>& f) {
  f.Field("GrpcServiceName", &GrpcOptions::GrpcServiceName, {{"proxy", "grpc-service-name,omitempty"}});
}

void WSOptions::Describe(structure::Fields<WSOptions>& f) {
  f.Field("Path", &WSOptions::Path, {{"proxy", "path,omitempty"}});
  f.Field("Headers", &WSOptions::Headers, {{"proxy", "headers,omitempty"}});
  f.Field("MaxEarlyData", &WSOptions::MaxEarlyData, {{"proxy", "max-early-data,omitempty"}});
  f.Field("EarlyDataHeaderName", &WSOptions::EarlyDataHeaderName, {{"proxy", "early-data-header-name,omitempty"}});
}

// Some keys cannot be derived from the member names: HTTP2Opts is read from "h2-opts" and
// ServerName from "servername", without a hyphen.
void VlessOption::Describe(structure::Fields<VlessOption>& f) {
  f.Embed("BasicOption", &VlessOption::Basic);
  f.Field("Name", &VlessOption::Name, {{"proxy", "name"}});
  f.Field("Server", &VlessOption::Server, {{"proxy", "server"}});
  f.Field("Port", &VlessOption::Port, {{"proxy", "port"}});
  f.Field("UUID", &VlessOption::UUID, {{"proxy", "uuid"}});
  f.Field("Flow", &VlessOption::Flow, {{"proxy", "flow,omitempty"}});
  f.Field("TLS", &VlessOption::TLS, {{"proxy", "tls,omitempty"}});
  f.Field("ALPN", &VlessOption::ALPN, {{"proxy", "alpn,omitempty"}});
  f.Field("UDP", &VlessOption::UDP, {{"proxy", "udp,omitempty"}});
  f.Field("PacketAddr", &VlessOption::PacketAddr, {{"proxy", "packet-addr,omitempty"}});
  f.Field("XUDP", &VlessOption::XUDP, {{"proxy", "xudp,omitempty"}});
  f.Field("PacketEncoding", &VlessOption::PacketEncoding, {{"proxy", "packet-encoding,omitempty"}});
  f.Field("Network", &VlessOption::Network, {{"proxy", "network,omitempty"}});
  f.Field("RealityOpts", &VlessOption::RealityOpts, {{"proxy", "reality-opts,omitempty"}});
  f.Field("HTTPOpts", &VlessOption::HTTPOpts, {{"proxy", "http-opts,omitempty"}});
  f.Field("HTTP2Opts", &VlessOption::HTTP2Opts, {{"proxy", "h2-opts,omitempty"}});
  f.Field("GrpcOpts", &VlessOption::GrpcOpts, {{"proxy", "grpc-opts,omitempty"}});
  f.Field("WSOpts", &VlessOption::WSOpts, {{"proxy", "ws-opts,omitempty"}});
  f.Field("WSPath", &VlessOption::WSPath, {{"proxy", "ws-path,omitempty"}});
  f.Field("WSHeaders", &VlessOption::WSHeaders, {{"proxy", "ws-headers,omitempty"}});
  f.Field("SkipCertVerify", &VlessOption::SkipCertVerify, {{"proxy", "skip-cert-verify,omitempty"}});
  f.Field("Fingerprint", &VlessOption::Fingerprint, {{"proxy", "fingerprint,omitempty"}});
  f.Field("ServerName", &VlessOption::ServerName, {{"proxy", "servername,omitempty"}});
  f.Field("ClientFingerprint", &VlessOption::ClientFingerprint, {{"proxy", "client-fingerprint,omitempty"}});
}

// Builds the destination in wire form. The host wins over the IP when both are set, so the name
// reaches the server unresolved; a caller that wants the IP sent must clear Host first, as
// streamConn does for XUDP.
transport::vless::DstAddr parseVlessAddr(const constant::Metadata& m, bool xudp) {
  transport::vless::DstAddr d;
  // With neither a host nor a valid IP the result is still a domain address, made of a single zero
  // length byte.
  if (!m.Host.empty() || !m.DstIP.IsValid()) {
    // A longer name cannot be told in the length byte: it is cut.
    const size_t n = std::min<size_t>(m.Host.size(), 255);
    d.AddrType = transport::vless::AtypDomainName;
    d.Addr.reserve(1 + n);
    // The length goes in front of the name: "example.com" becomes 0x0b and then its 11 bytes.
    d.Addr.push_back(static_cast<uint8_t>(n));
    d.Addr.insert(d.Addr.end(), m.Host.begin(), m.Host.begin() + static_cast<ptrdiff_t>(n));
  } else if (m.DstIP.Is4()) {
    d.AddrType = transport::vless::AtypIPv4;
    const auto b = m.DstIP.As4();
    d.Addr.assign(b.begin(), b.end());
  } else {
    d.AddrType = transport::vless::AtypIPv6;
    d.Addr.assign(m.DstIP.Bytes().begin(), m.DstIP.Bytes().end());
  }
  d.Port = m.DstPort;
  d.UDP = m.NetWork == constant::NetWork::UDP;
  // TCP does not get Mux whatever xudp says, which is why DialContext can pass SupportXUDP()
  // without looking at the network.
  d.Mux = d.UDP && xudp;
  return d;
}

// Normalises and checks the options before the adapter exists, because Vless holds them as a const
// member. Anything that adjusts an option has to come before the std::move into make_shared.
Result<std::shared_ptr<Vless>> NewVless(VlessOption option) {
  std::shared_ptr<const transport::vless::Addons> addons;
  // The flow is not looked at for ws, nor when it has fewer than 16 characters; addons then stays
  // null and the client is made without a flow.
  if (option.Network != "ws" && option.Flow.size() >= 16) {
    // Only the first 16 characters count, so a suffix is dropped: "xtls-rprx-direct-x" is judged
    // as "xtls-rprx-direct" and rejected as legacy.
    option.Flow = option.Flow.substr(0, 16);
    if (option.Flow == transport::vless::XRV) {
      log::Warnln("To use {}, ensure your server is upgrade to Xray-core v1.8.0+", option.Flow);
      auto a = std::make_shared<transport::vless::Addons>();
      a->Flow = option.Flow;
      addons = a;
    } else if (option.Flow == "xtls-rprx-direct" || option.Flow == "xtls-rprx-origin" ||
               option.Flow == "xtls-rprx-splice") {
      return Error::New(fmt::format("Legacy XTLS protocol {} is deprecated and no longer supported", option.Flow));
    } else {
      return Error::New(fmt::format("unsupported xtls flow type: {}", option.Flow));
    }
  }

  // After these steps exactly one of PacketAddr and XUDP is true. An encoding of "packet" or
  // "packetaddr" forces packet-addr; otherwise XUDP is the default when packet-addr was not asked
  // for, and it wins when both flags were set.
  if (option.PacketEncoding == "packet" || option.PacketEncoding == "packetaddr") {
    option.PacketAddr = true;
    option.XUDP = false;
  } else if (!option.PacketAddr) {
    option.XUDP = true;
  }
  if (option.XUDP) option.PacketAddr = false;

  Result<std::shared_ptr<transport::vless::Client>> client = transport::vless::Client::NewClient(option.UUID, addons);
  if (!client.ok()) return client.error();

  BaseOption b = ProxyBaseOption(option.Name, JoinServerAddr(option.Server, option.Port), AdapterType::Vless,
                                 option.UDP, option.Basic);
  // The choice is copied into the base options as well, since those are handed to Base separately
  // from option_. This must follow the normalisation above, or the two could disagree.
  b.XUDP = option.XUDP;

  Result<std::optional<tls::reality::RealityConfig>> reality = option.RealityOpts.Parse();
  if (!reality.ok()) return reality.error();

  if (option.Network == "h2" && option.HTTP2Opts.Host.empty()) option.HTTP2Opts.Host = {std::string(kDefaultH2Host)};
  auto v = std::make_shared<Vless>(std::move(b), std::move(option), *client, *reality);
  // Runs after construction because initGrpc reads option_, Addr() and realityConfig_ from the
  // finished object. For other networks transport_ stays null, and DialContext and
  // ListenPacketContext use that to pick the direct dial.
  if (v->option_.Network == "grpc") v->initGrpc();
  return v;
}

// The two unnamed strings are what the transport asks for; they are dropped, so the connection
// goes to the adapter's server in any case.
transport::gun::DialFunc NewGrpcDialFunc(std::vector<dialer::Option> opts, std::string dialerProxy,
                                         std::string addr, bool background) {
  // The transport may outlive the adapter (its streams hold it): the dial
  // keeps copies of what it needs.
  return [opts = std::move(opts), proxy = std::move(dialerProxy), addr = std::move(addr), background](
             ContextPtr ctx, std::string, std::string) -> Task<Result<net::ConnPtr>> {
    Task<Result<net::ConnPtr>> connect =
        dialProxyServer(background ? Context::Background() : ctx, dialer::NewDialer(opts), proxy, addr);
    co_return co_await std::move(connect);
  };
}

// Fills the state that both grpc paths use: streams on the shared transport, and streamTransport's
// grpc branch on a separately dialled connection. Both dereference gunConfig_, so this must run
// before the adapter is used with network grpc.
void Vless::initGrpc() {
  gunConfig_.emplace();
  gunConfig_->ServiceName = option_.GrpcOpts.GrpcServiceName;
  // The fallbacks differ on purpose of use: Host takes the joined server address with its port,
  // while the TLS server name below takes the bare server.
  gunConfig_->Host = option_.ServerName.empty() ? Addr() : option_.ServerName;
  gunConfig_->ClientFingerprint = option_.ClientFingerprint;
  if (option_.TLS) {
    auto config = std::make_shared<tls::Config>();
    config->InsecureSkipVerify = option_.SkipCertVerify;
    config->ServerName = option_.ServerName.empty() ? option_.Server : option_.ServerName;
    gunTLSConfig_ = tls::GetGlobalTLSConfig(config);
  }
  // The shared connection is dialled with the adapter's own options alone. Options given to a
  // single call cannot reach it, so such calls go around the transport.
  transport::gun::DialFunc dial = NewGrpcDialFunc(DialOptions({}), option_.Basic.DialerProxy, Addr(), false);
  transport_ = transport::gun::NewHTTP2Client(std::move(dial), gunTLSConfig_, gunConfig_->ClientFingerprint,
                                              realityConfig_);
}

Vless::Vless(BaseOption base, VlessOption option, std::shared_ptr<transport::vless::Client> client,
             std::optional<tls::reality::RealityConfig> reality)
    : Base(std::move(base)), option_(std::move(option)), client_(std::move(client)), realityConfig_(reality) {}

// The adapter's own value is returned unchanged; "none" is turned into an empty string only when
// it comes from the global setting.
std::string Vless::ClientFingerprint() const {
  if (!option_.ClientFingerprint.empty()) return option_.ClientFingerprint;
  std::string global = tls::DefaultClientFingerprint();
  if (global == "none") return "";
  return global;
}

// Without TLS the connection comes back untouched, and the REALITY settings have no effect on this
// path either.
Task<Result<net::ConnPtr>> Vless::streamTLSConn(ContextPtr ctx, net::ConnPtr c, bool isH2) {
  if (!option_.TLS) co_return c;
  transport::vmess::TLSConfig cfg;
  cfg.Host = option_.ServerName;
  if (cfg.Host.empty()) cfg.Host = parseRemoteDestination(Addr());
  cfg.SkipCertVerify = option_.SkipCertVerify;
  cfg.Fingerprint = option_.Fingerprint;
  cfg.ClientFingerprint = ClientFingerprint();
  // HTTP/2 over TLS is agreed through ALPN, so the h2 network offers "h2" alone and the configured
  // ALPN list is set aside.
  cfg.NextProtos = isH2 ? std::vector<std::string>{"h2"} : option_.ALPN;
  cfg.Reality = realityConfig_;
  Task<Result<net::ConnPtr>> handshake = transport::vmess::StreamTLSConn(ctx, c, cfg);
  co_return co_await std::move(handshake);
}

// Gathers the WebSocket settings, TLS included, and leaves both handshakes to StreamWebsocketConn.
// That is why streamTransport must not run its own TLS step before this.
Task<Result<net::ConnPtr>> Vless::streamWebsocketConn(ContextPtr ctx, net::ConnPtr c) {
  transport::vmess::WebsocketConfig cfg;
  cfg.Host = option_.Server;
  cfg.Port = std::to_string(option_.Port);
  cfg.Path = option_.WSOpts.Path;
  cfg.MaxEarlyData = option_.WSOpts.MaxEarlyData;
  cfg.EarlyDataHeaderName = option_.WSOpts.EarlyDataHeaderName;
  cfg.ClientFingerprint = ClientFingerprint();
  // Keys are put in canonical form first, so a configured "host" is found by the "Host" lookup
  // below. Two keys that differ only in case end up as one entry.
  for (const auto& [k, v] : option_.WSOpts.Headers) cfg.Headers[http::CanonicalHeaderKey(k)] = {v};
  auto host_header = cfg.Headers.find("Host");
  if (option_.TLS) {
    cfg.TLS = true;
    auto config = std::make_shared<tls::Config>();
    config->MinVersion = tls::VersionTLS12;
    config->ServerName = option_.Server;
    config->InsecureSkipVerify = option_.SkipCertVerify;
    // The WebSocket upgrade used here is an HTTP/1.1 request, so the configured ALPN list is not
    // offered; a server choosing h2 would not understand it.
    config->NextProtos = {"http/1.1"};
    if (!option_.Fingerprint.empty()) {
      Result<tls::ConfigPtr> pinned = tls::GetSpecifiedFingerprintTLSConfig(config, option_.Fingerprint);
      if (!pinned.ok()) co_return pinned.error();
    } else {
      config = tls::GetGlobalTLSConfig(config);
    }
    if (!option_.ServerName.empty()) {
      config->ServerName = option_.ServerName;
    } else if (host_header != cfg.Headers.end() && !host_header->second.empty()) {
      config->ServerName = host_header->second[0];
    }
    cfg.TLSConfig = config;
  } else if (host_header == cfg.Headers.end()) {
    cfg.Headers["Host"] = {convert::RandHost()};
    convert::SetUserAgent(cfg.Headers);
  }
  Task<Result<net::ConnPtr>> ws = transport::vmess::StreamWebsocketConn(ctx, c, std::move(cfg));
  co_return co_await std::move(ws);
}

// Wraps the server connection according to the network. It does not close c on failure;
// DialContextWithDialer and ListenPacketWithDialer do that for the connections they dialled.
Task<Result<net::ConnPtr>> Vless::streamTransport(ContextPtr ctx, net::ConnPtr c) {
  // ws and grpc receive their TLS settings themselves, so they leave before the common TLS step;
  // going through it too would encrypt twice.
  if (option_.Network == "ws") {
    Task<Result<net::ConnPtr>> ws = streamWebsocketConn(ctx, c);
    co_return co_await std::move(ws);
  }
  if (option_.Network == "grpc") {
    co_return transport::gun::StreamGunWithConn(c, gunTLSConfig_, *gunConfig_, realityConfig_);
  }
  const bool h2 = option_.Network == "h2";
  Task<Result<net::ConnPtr>> tls_step = streamTLSConn(ctx, c, h2);
  Result<net::ConnPtr> s = co_await std::move(tls_step);
  if (!s.ok()) co_return s.error();
  if (h2) {
    transport::vmess::H2Config cfg;
    cfg.Hosts = option_.HTTP2Opts.Host;
    cfg.Path = option_.HTTP2Opts.Path;
    co_return transport::vmess::StreamH2Conn(*s, std::move(cfg));
  }
  if (option_.Network == "http") {
    transport::vmess::HTTPConfig cfg;
    cfg.Host = parseRemoteDestination(Addr());
    cfg.Method = option_.HTTPOpts.Method;
    cfg.Path = option_.HTTPOpts.Path;
    cfg.Headers = option_.HTTPOpts.Headers;
    co_return transport::vmess::NewHTTPConn(*s, std::move(cfg));
  }
  // A network other than ws, grpc, h2 and http, an empty one included, gets the stream as the TLS
  // step left it.
  co_return *s;
}

Task<Result<net::ConnPtr>> Vless::StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr metadata) {
  Task<Result<net::ConnPtr>> transport_step = streamTransport(ctx, c);
  Result<net::ConnPtr> s = co_await std::move(transport_step);
  if (!s.ok()) co_return s.error();
  co_return streamConn(*s, *metadata);
}

// Chooses the destination named in the VLESS request. For UDP this has to match the framing that
// ListenPacketOnStreamConn puts on the stream, so both branch on SupportXUDP().
Result<net::ConnPtr> Vless::streamConn(net::ConnPtr s, const constant::Metadata& m) const {
  const constant::Metadata* metadata = &m;
  transport::vless::DstAddr dst;
  if (metadata->NetWork == constant::NetWork::UDP && SupportXUDP()) {
    constant::Metadata ip_only = *metadata;
    ip_only.Host.clear();  // XUDP carries each datagram's own address
    dst = parseVlessAddr(ip_only, true);
  } else if (metadata->NetWork == constant::NetWork::UDP) {
    constant::Metadata magic;
    magic.NetWork = constant::NetWork::UDP;
    // Packet-addr requests name this fixed host instead of the real target; the target address
    // travels with the datagrams, added by PacketAddrConn.
    magic.Host = std::string(transport::vmess::kPacketAddrMagicHost);
    magic.DstPort = 443;
    dst = parseVlessAddr(magic, false);
  } else {
    dst = parseVlessAddr(*metadata, false);
  }
  return client_->StreamConn(std::move(s), std::move(dst));
}

Task<Result<net::ConnPtr>> Vless::dialServer(ContextPtr ctx, constant::DialerPtr dialer) {
  Task<Result<net::ConnPtr>> dial = dialProxyServer(ctx, std::move(dialer), option_.Basic.DialerProxy, Addr());
  co_return co_await std::move(dial);
}

Task<Result<constant::ConnPtr>> Vless::DialContext(ContextPtr ctx, MetadataPtr metadata,
                                                   std::vector<dialer::Option> opts) {
  // The shared transport serves calls that bring no options. The others dial a connection of their
  // own below, where streamTransport runs gRPC over it.
  if (transport_ && opts.empty()) {
    net::ConnPtr gun = transport::gun::StreamGunWithTransport(transport_, *gunConfig_);
    Result<net::ConnPtr> s = client_->StreamConn(gun, parseVlessAddr(*metadata, SupportXUDP()));
    if (!s.ok()) {
      (void)gun->Close();  // the VLESS stream could not be made; its error is the answer
      co_return s.error();
    }
    co_return NewConn(*s, *this);
  }
  constant::DialerPtr d = dialer::NewDialer(DialOptions(std::move(opts)));
  Task<Result<constant::ConnPtr>> dial = DialContextWithDialer(ctx, d, metadata);
  co_return co_await std::move(dial);
}

Task<Result<constant::ConnPtr>> Vless::DialContextWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                             MetadataPtr metadata) {
  Task<Result<net::ConnPtr>> dial = dialServer(ctx, dialer);
  Result<net::ConnPtr> c = co_await std::move(dial);
  if (!c.ok()) co_return c.error();
  Task<Result<net::ConnPtr>> stream = StreamConnContext(ctx, *c, metadata);
  Result<net::ConnPtr> s = co_await std::move(stream);
  if (!s.ok()) {
    // The error result holds no stream, so the dialled connection is what has to be closed here. A
    // failed dial returned earlier with nothing to close.
    safeConnClose(*c, s.error());
    co_return connectError(Addr(), s.error());
  }
  co_return NewConn(*s, *this);
}

Task<Result<constant::PacketConnPtr>> Vless::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                                 std::vector<dialer::Option> opts) {
  // The UDP paths need an IP for the target, so the name is resolved before any stream is opened.
  // ListenPacketWithDialer and ListenPacketOnStreamConn repeat the step because they can also be
  // called directly.
  Error rerr = co_await resolveDstIP(ctx, metadata);
  if (rerr) co_return rerr;
  if (transport_ && opts.empty()) {
    net::ConnPtr gun = transport::gun::StreamGunWithTransport(transport_, *gunConfig_);
    Result<net::ConnPtr> s = streamConn(gun, *metadata);
    if (!s.ok()) {
      (void)gun->Close();  // the VLESS stream could not be made; its error is the answer
      co_return Error::Wrap("new vless client error: %w", s.error());
    }
    Task<Result<constant::PacketConnPtr>> on_stream = ListenPacketOnStreamConn(ctx, *s, metadata);
    co_return co_await std::move(on_stream);
  }
  constant::DialerPtr d = dialer::NewDialer(DialOptions(std::move(opts)));
  Task<Result<constant::PacketConnPtr>> listen = ListenPacketWithDialer(ctx, d, metadata);
  co_return co_await std::move(listen);
}

Task<Result<constant::PacketConnPtr>> Vless::ListenPacketWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                                    MetadataPtr metadata) {
  Error rerr = co_await resolveDstIP(ctx, metadata);
  if (rerr) co_return rerr;
  Task<Result<net::ConnPtr>> dial = dialServer(ctx, dialer);
  Result<net::ConnPtr> c = co_await std::move(dial);
  if (!c.ok()) co_return c.error();
  Task<Result<net::ConnPtr>> stream = StreamConnContext(ctx, *c, metadata);
  Result<net::ConnPtr> s = co_await std::move(stream);
  if (!s.ok()) {
    // As in DialContextWithDialer, the raw connection is closed when a layer above it could not be
    // made.
    safeConnClose(*c, s.error());
    co_return Error::Wrap("new vless client error: %w", s.error());
  }
  Task<Result<constant::PacketConnPtr>> on_stream = ListenPacketOnStreamConn(ctx, *s, metadata);
  co_return co_await std::move(on_stream);
}

Task<Result<constant::PacketConnPtr>> Vless::ListenPacketOnStreamConn(ContextPtr ctx, net::ConnPtr c,
                                                                      MetadataPtr metadata) {
  Error rerr = co_await resolveDstIP(ctx, metadata);
  if (rerr) co_return rerr;
  std::optional<AddrPort> dest = metadata->UDPAddr();
  if (!dest) dest = AddrPort(metadata->DstIP.Unmap(), metadata->DstPort);
  const net::Addr to = net::Addr::Udp(*dest);
  net::PacketConnPtr pc;
  if (SupportXUDP()) {
    const std::array<uint8_t, 8> globalID = xudpGlobalID(*metadata);
    // XUDPConn writes its own frames straight onto the stream. The other branch stacks two layers:
    // PacketAddrConn adds the address and vlessPacketConn below it the length prefix.
    pc = std::make_shared<transport::vmess::XUDPConn>(c, to, globalID);
  } else {
    pc = std::make_shared<transport::vmess::PacketAddrConn>(std::make_shared<vlessPacketConn>(c, to));
  }
  // The wrapper matters because vlessPacketConn keeps its read and write state in members without
  // any locking.
  co_return newPacketConn(net::packet::NewThreadSafePacketConn(pc), *this);
}

// Works in three stages kept in members, so a later call can resume: hand out leftovers, start a
// piece, finish a piece. For a 3000-byte record (length bytes 0x0b 0xb8) and a 2048-byte buffer,
// the first call returns 2048 and leaves remain_ at 952; the second returns 952, and the third
// reads a new length.
Task<net::PacketResult> vlessPacketConn::ReadFrom(std::span<uint8_t> p) {
  if (!inPayload_ && off_ < payload_.size()) {
    // Left by a read that was interrupted and then resumed with less room.
    const size_t n = std::min(p.size(), payload_.size() - off_);
    std::memcpy(p.data(), payload_.data() + off_, n);
    off_ += n;
    co_return net::PacketResult{n, rAddr_, {}};
  }
  // With inPayload_ set, an earlier call was interrupted in the middle of a piece. Reading a
  // length now would take payload bytes for a header, so the call goes straight to filling the
  // rest.
  if (!inPayload_) {
    if (remain_ == 0) {
      Error e = co_await lenReader_.Fill(*stream_, 2);
      if (e) co_return net::PacketResult{0, rAddr_, e};
      // Cleared only once both bytes are in; the error return above leaves the reader's progress
      // alone, so an interrupted length read can go on.
      lenReader_.Clear();
      remain_ = size_t{len_[0]} << 8 | len_[1];
      // A record of length zero is delivered as an empty packet without an error, and the next
      // call starts with a new length.
      if (remain_ == 0) co_return net::PacketResult{0, rAddr_, {}};
    }
    // The next piece of the record: as much as the buffer holds, read whole
    // however the stream cuts it.
    payload_.assign(std::min(remain_, p.size()), 0);
    off_ = 0;
    payloadReader_.Reset(payload_);
    // The piece is deducted before it is read, so remain_ counts just the bytes after it. A
    // resumed read skips this block and does not deduct twice.
    remain_ -= payload_.size();
    inPayload_ = true;
  }
  Error e = co_await payloadReader_.Fill(*stream_, payload_.size());
  if (e) {
    // A deadline or a close keeps what was read; the next read goes on.
    if (e.Timeout() || e.Is(ErrClosed)) co_return net::PacketResult{0, rAddr_, e};
    co_return net::PacketResult{0, rAddr_, Error::New("read packet error")};
  }
  inPayload_ = false;
  // The piece was sized for the buffer of the call that started it, and this call's may be
  // smaller. If 1000 bytes were started and p now holds 400, off_ becomes 400 and the first branch
  // serves the other 600 later.
  const size_t n = std::min(p.size(), payload_.size());
  std::memcpy(p.data(), payload_.data(), n);
  off_ = n;
  co_return net::PacketResult{n, rAddr_, {}};
}

// Sends one record as two writes, length then payload, so a second writer in between would break
// the framing. The length must fit 16 bits, which WriteTo ensures: 8192 is sent as 0x20 0x00.
Task<IoResult> vlessPacketConn::writePacket(std::span<const uint8_t> p) {
  cache_[0] = static_cast<uint8_t>(p.size() >> 8);
  cache_[1] = static_cast<uint8_t>(p.size());
  IoResult w = co_await stream_->Write(cache_);
  // The count covers payload bytes alone, so a failed length write reports 0 and WriteTo can add
  // the count to its total directly.
  if (w.err) co_return IoResult{0, w.err};
  co_return co_await stream_->Write(p);
}

// Splits larger data into records of at most 8192 bytes: 20000 bytes go out as 8192, 8192 and
// 3616. Empty data sends no record and succeeds with 0. On an error the count includes the records
// already sent.
Task<IoResult> vlessPacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr&) {
  constexpr size_t kMax = 8192;
  size_t done = 0;
  while (done < p.size()) {
    const size_t n = std::min(kMax, p.size() - done);
    IoResult w = co_await writePacket(p.subspan(done, n));
    if (w.err) co_return IoResult{done + w.n, w.err};
    done += n;
  }
  co_return IoResult{done, {}};
}

}  // namespace core::adapter::outbound
