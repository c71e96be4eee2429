/*
 * Turns a decoded proxy entry into a Shadowsocks adapter and opens streams and packet connections
 * through it. NewShadowSocks does the checking once and picks the plugin mode; the adapter keeps
 * the results as constants that later calls only read. For a stream, StreamConnContext lays the
 * plugin over the raw connection and the Shadowsocks method over that. UDP takes one of two paths:
 * its own datagrams to the server, or, with udp-over-tcp, a stream dialled to a magic name on
 * which ListenPacketOnStreamConn then builds the packet connection.
 */
#include "core/adapter/outbound/shadowsocks.h"

#include <fmt/format.h>

#include "core/common/net/bind_packet_conn.h"
#include "core/common/net/packet/packet.h"
#include "core/common/net/tcp_conn.h"
#include "core/common/structure/structure.h"
#include "core/component/dialer/dialer.h"
#include "core/component/proxydialer/proxydialer.h"
#include "core/transport/simple-obfs/obfs.h"
#include "core/transport/uot/uot.h"

namespace core::adapter::outbound {

namespace ss = transport::shadowsocks;
namespace socks5 = transport::socks5;

// The tag name "proxy" has to match the one the decoder is created with. A key without omitempty
// is required; an entry that lacks one with omitempty leaves the field at its preset value.
void ShadowSocksOption::Describe(structure::Fields<ShadowSocksOption>& f) {
  f.Embed("BasicOption", &ShadowSocksOption::Basic);
  f.Field("Name", &ShadowSocksOption::Name, {{"proxy", "name"}});
  f.Field("Server", &ShadowSocksOption::Server, {{"proxy", "server"}});
  f.Field("Port", &ShadowSocksOption::Port, {{"proxy", "port"}});
  f.Field("Password", &ShadowSocksOption::Password, {{"proxy", "password"}});
  f.Field("Cipher", &ShadowSocksOption::Cipher, {{"proxy", "cipher"}});
  f.Field("UDP", &ShadowSocksOption::UDP, {{"proxy", "udp,omitempty"}});
  f.Field("Plugin", &ShadowSocksOption::Plugin, {{"proxy", "plugin,omitempty"}});
  f.Field("PluginOpts", &ShadowSocksOption::PluginOpts, {{"proxy", "plugin-opts,omitempty"}});
  f.Field("UDPOverTCP", &ShadowSocksOption::UDPOverTCP, {{"proxy", "udp-over-tcp,omitempty"}});
  f.Field("UDPOverTCPVersion", &ShadowSocksOption::UDPOverTCPVersion, {{"proxy", "udp-over-tcp-version,omitempty"}});
  f.Field("ClientFingerprint", &ShadowSocksOption::ClientFingerprint, {{"proxy", "client-fingerprint,omitempty"}});
}

// Mode may be missing here, so its absence passes decoding and is refused afterwards by the mode
// check in NewShadowSocks, with an empty mode at the end of the message.
void simpleObfsOption::Describe(structure::Fields<simpleObfsOption>& f) {
  f.Field("Mode", &simpleObfsOption::Mode, {{"obfs", "mode,omitempty"}});
  f.Field("Host", &simpleObfsOption::Host, {{"obfs", "host,omitempty"}});
}

// Mode is required here, unlike in the obfs plugin, so leaving it out already fails while
// decoding, with "key 'mode' missing".
void v2rayObfsOption::Describe(structure::Fields<v2rayObfsOption>& f) {
  f.Field("Mode", &v2rayObfsOption::Mode, {{"obfs", "mode"}});
  f.Field("Host", &v2rayObfsOption::Host, {{"obfs", "host,omitempty"}});
  f.Field("Path", &v2rayObfsOption::Path, {{"obfs", "path,omitempty"}});
  f.Field("TLS", &v2rayObfsOption::TLS, {{"obfs", "tls,omitempty"}});
  f.Field("Fingerprint", &v2rayObfsOption::Fingerprint, {{"obfs", "fingerprint,omitempty"}});
  f.Field("Headers", &v2rayObfsOption::Headers, {{"obfs", "headers,omitempty"}});
  f.Field("SkipCertVerify", &v2rayObfsOption::SkipCertVerify, {{"obfs", "skip-cert-verify,omitempty"}});
  f.Field("Mux", &v2rayObfsOption::Mux, {{"obfs", "mux,omitempty"}});
}

void shadowTLSOption::Describe(structure::Fields<shadowTLSOption>& f) {
  f.Field("Password", &shadowTLSOption::Password, {{"obfs", "password"}});
  f.Field("Host", &shadowTLSOption::Host, {{"obfs", "host"}});
  f.Field("Fingerprint", &shadowTLSOption::Fingerprint, {{"obfs", "fingerprint,omitempty"}});
  f.Field("SkipCertVerify", &shadowTLSOption::SkipCertVerify, {{"obfs", "skip-cert-verify,omitempty"}});
  f.Field("Version", &shadowTLSOption::Version, {{"obfs", "version,omitempty"}});
}

void restlsOption::Describe(structure::Fields<restlsOption>& f) {
  f.Field("Password", &restlsOption::Password, {{"obfs", "password"}});
  f.Field("Host", &restlsOption::Host, {{"obfs", "host"}});
  f.Field("VersionHint", &restlsOption::VersionHint, {{"obfs", "version-hint"}});
  f.Field("RestlsScript", &restlsOption::RestlsScript, {{"obfs", "restls-script,omitempty"}});
}

namespace {

Error SsInitError(const std::string& what, const std::string& addr, const Error& err) {
  return Error::Wrap(fmt::format("ss {} initialize {}error: %w", addr, what), err);
}

// The decoder takes a cfg::Map, whose entries have values as keys, so each string key is wrapped;
// the entries come out in the sorted order of the std::map.
cfg::Map SsAsMap(const std::map<std::string, cfg::Value>& m) {
  cfg::Map out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(cfg::MapEntry{cfg::Value(k), v});
  return out;
}

// Plugin records: numbers and booleans may come as text; "_" stays "_".
const structure::Decoder& SsObfsDecoder() {
  // Both statics are built once, on the first call, and live until the program ends, so the
  // returned reference stays valid. The option comes first because the decoder is made from it.
  static const structure::DecoderOption option{"obfs", true, nullptr};
  static const structure::Decoder decoder = structure::NewDecoder(option);
  return decoder;
}

}  // namespace

Error decodeSimpleObfsOption(const std::map<std::string, cfg::Value>& opts, simpleObfsOption* out) {
  return SsObfsDecoder().Decode(SsAsMap(opts), out);
}

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option) {
  // This text opens the error messages below and also becomes the adapter's address. An IPv6
  // server gets brackets: "::1" with port 8388 gives "[::1]:8388".
  const std::string addr = JoinServerAddr(option.Server, option.Port);

  // The method is built before the plugin is looked at, so an entry with both a bad cipher and bad
  // plugin options reports the cipher.
  Result<ss::MethodPtr> method = ss::CreateMethod(option.Cipher, option.Password);
  if (!method.ok()) return SsInitError("", addr, method.error());

  std::string obfsMode;
  simpleObfsOption obfsOption;
  transport::v2ray_plugin::Option v2rayOption;
  transport::shadowtls::ShadowTLSOption shadowTLS;
  const cfg::Map opts = SsAsMap(option.PluginOpts);
  // A plugin name that matches no branch is not an error: its options are never decoded, obfsMode
  // stays empty and the stream gets no plugin layer.
  if (option.Plugin == "obfs") {
    // Defaults go in before decoding, which overwrites only the keys that are present. Setting
    // them afterwards would discard a configured host.
    obfsOption.Host = std::string(kDefaultObfsHost);
    if (Error e = decodeSimpleObfsOption(option.PluginOpts, &obfsOption)) return SsInitError("obfs ", addr, e);
    // The comparison is exact, so "TLS" and a missing mode are both refused.
    if (obfsOption.Mode != "tls" && obfsOption.Mode != "http") {
      return Error::New(fmt::format("ss {} obfs mode error: {}", addr, obfsOption.Mode));
    }
    obfsMode = obfsOption.Mode;
  } else if (option.Plugin == "v2ray-plugin") {
    v2rayObfsOption o;
    o.Host = std::string(kDefaultObfsHost);
    // A bool cannot show whether its key was absent, so the default is set ahead of decoding, and
    // mux: 0 or mux: false still turns it off.
    o.Mux = true;
    if (Error e = SsObfsDecoder().Decode(opts, &o)) return SsInitError("v2ray-plugin ", addr, e);
    if (o.Mode != "websocket") return Error::New(fmt::format("ss {} obfs mode error: {}", addr, o.Mode));
    obfsMode = "websocket";
    v2rayOption.Host = o.Host;
    v2rayOption.Path = o.Path;
    v2rayOption.Headers = o.Headers;
    v2rayOption.Mux = o.Mux;
    // The certificate settings are copied only with tls on. Without it, a configured fingerprint
    // such as "ab" is dropped without an error.
    if (o.TLS) {
      v2rayOption.TLS = true;
      v2rayOption.SkipCertVerify = o.SkipCertVerify;
      v2rayOption.Fingerprint = o.Fingerprint;
    }
  } else if (option.Plugin == "shadow-tls") {
    shadowTLSOption o;
    o.Version = 2;
    if (Error e = SsObfsDecoder().Decode(opts, &o)) return SsInitError("shadow-tls-plugin ", addr, e);
    obfsMode = "shadow-tls";
    shadowTLS.Password = o.Password;
    shadowTLS.Host = o.Host;
    shadowTLS.Fingerprint = o.Fingerprint;
    shadowTLS.SkipCertVerify = o.SkipCertVerify;
    shadowTLS.Version = static_cast<int>(o.Version);
    // This one comes from the proxy entry itself, not from the plugin's own options.
    shadowTLS.ClientFingerprint = option.ClientFingerprint;
  } else if (option.Plugin == "restls") {
    restlsOption o;
    // Decoding runs first so that a malformed entry gets the precise error: without version-hint
    // the message names that key, and only a complete entry reaches the refusal below.
    if (Error e = SsObfsDecoder().Decode(opts, &o)) return SsInitError("restls-plugin ", addr, e);
    return SsInitError("restls-plugin ", addr, Error::New("the restls plugin is not available in this build"));
  }

  // Zero is what the field holds when the key is absent, and it becomes the legacy version, 1. The
  // check that follows applies even when udp-over-tcp is off, so version 3 alone rejects the
  // entry.
  if (option.UDPOverTCPVersion == 0) option.UDPOverTCPVersion = transport::uot::LegacyVersion;
  if (option.UDPOverTCPVersion != transport::uot::LegacyVersion && option.UDPOverTCPVersion != transport::uot::Version) {
    return Error::New(fmt::format("ss {} unknown udp over tcp protocol version: {}", addr, option.UDPOverTCPVersion));
  }

  // The base options must be made in a statement of their own, before option is moved from. Inside
  // the call below, the order of evaluating the arguments would be unspecified.
  BaseOption b = ProxyBaseOption(option.Name, addr, AdapterType::Shadowsocks, option.UDP, option.Basic);
  return std::make_shared<ShadowSocks>(std::move(b), std::move(option), std::move(*method), std::move(obfsMode),
                                       std::move(obfsOption), std::move(v2rayOption), std::move(shadowTLS));
}

// Takes the settings as given. The checks on mode and version are in NewShadowSocks, so
// constructing an adapter directly skips them.
ShadowSocks::ShadowSocks(BaseOption base, ShadowSocksOption option, ss::MethodPtr method, std::string obfsMode,
                         simpleObfsOption obfsOption, transport::v2ray_plugin::Option v2rayOption,
                         transport::shadowtls::ShadowTLSOption shadowTLSOption)
    : Base(std::move(base)),
      option_(std::move(option)),
      method_(std::move(method)),
      obfsMode_(std::move(obfsMode)),
      obfsOption_(std::move(obfsOption)),
      v2rayOption_(std::move(v2rayOption)),
      shadowTLSOption_(std::move(shadowTLSOption)) {}

Task<Result<net::ConnPtr>> ShadowSocks::StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr metadata) {
  // The two simple-obfs modes only wrap the stream here, while websocket and shadow-tls wait for a
  // handshake that can fail. The plugin has to go on before the method, since the method's output
  // is what it carries.
  if (obfsMode_ == "tls") {
    c = std::make_shared<transport::simple_obfs::TLSObfs>(c, obfsOption_.Host);
  } else if (obfsMode_ == "http") {
    // The port is that of the proxy server, not of the destination: with server port 8388 the
    // disguised request names "cdn.example:8388".
    c = std::make_shared<transport::simple_obfs::HTTPObfs>(c, obfsOption_.Host, std::to_string(option_.Port));
  } else if (obfsMode_ == "websocket") {
    Task<Result<net::ConnPtr>> handshake = transport::v2ray_plugin::NewV2rayObfs(ctx, c, v2rayOption_);
    Result<net::ConnPtr> ws = co_await std::move(handshake);
    // A WebSocket failure is wrapped together with the server's address, while a ShadowTLS failure
    // below goes back unchanged.
    if (!ws.ok()) co_return connectError(Addr(), ws.error());
    c = *ws;
  } else if (obfsMode_ == "shadow-tls") {
    Task<Result<net::ConnPtr>> handshake = transport::shadowtls::NewShadowTLS(ctx, c, shadowTLSOption_);
    Result<net::ConnPtr> st = co_await std::move(handshake);
    if (!st.ok()) co_return st.error();
    c = *st;
  }
  // The TLS-disguise plugins send the request header with the first data,
  // as the other layers that still wait for their first write do.
  const bool early = obfsMode_ == "shadow-tls" || obfsMode_ == "restls" || net::NeedHandshake(c);

  socks5::Addr destination;
  if (metadata->NetWork == constant::NetWork::UDP && option_.UDPOverTCP) {
    destination = socks5::AddrFromHostPort(transport::uot::MagicAddressFor(static_cast<int>(option_.UDPOverTCPVersion)), 0);
  } else {
    destination = socks5::ParseAddr(metadata->RemoteAddress());
  }
  // Nothing is sent on this path, so there is nothing to await: the header waits for the first
  // write and leaves joined to its data. DialConn below writes the header before it returns.
  if (early) co_return method_->DialEarlyConn(c, destination);
  Task<Result<net::ConnPtr>> wrap = method_->DialConn(c, destination);
  co_return co_await std::move(wrap);
}

Task<Result<constant::ConnPtr>> ShadowSocks::DialContext(ContextPtr ctx, MetadataPtr metadata,
                                                         std::vector<dialer::Option> opts) {
  constant::DialerPtr d = dialer::NewDialer(DialOptions(std::move(opts)));
  Task<Result<constant::ConnPtr>> dial = DialContextWithDialer(ctx, d, metadata);
  co_return co_await std::move(dial);
}

Task<Result<constant::ConnPtr>> ShadowSocks::DialContextWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                                   MetadataPtr metadata) {
  Task<Result<constant::ConnPtr>> dial = dialStream(ctx, std::move(dialer), option_.Basic.DialerProxy, metadata);
  co_return co_await std::move(dial);
}

Task<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                                       std::vector<dialer::Option> opts) {
  constant::DialerPtr d = dialer::NewDialer(DialOptions(std::move(opts)));
  Task<Result<constant::PacketConnPtr>> listen = ListenPacketWithDialer(ctx, d, metadata);
  co_return co_await std::move(listen);
}

Task<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                                          MetadataPtr metadata) {
  if (option_.UDPOverTCP) {
    // The metadata still says UDP, and that is what makes StreamConnContext choose the magic name,
    // so it must be passed on unchanged.
    Task<Result<constant::ConnPtr>> dial = DialContextWithDialer(ctx, dialer, metadata);
    Result<constant::ConnPtr> c = co_await std::move(dial);
    if (!c.ok()) co_return c.error();
    Task<Result<constant::PacketConnPtr>> on_stream = ListenPacketOnStreamConn(ctx, *c, metadata);
    Result<constant::PacketConnPtr> pc = co_await std::move(on_stream);
    // ListenPacketOnStreamConn does not close the stream when it fails, for instance when the
    // destination cannot be resolved, so the stream opened above is closed here.
    if (!pc.ok()) (void)(*c)->Close();  // the packet connection's error is the answer
    co_return pc;
  }
  // The named proxy's dialer is built on top of the given one and replaces it, so the ListenPacket
  // call below goes through that proxy.
  if (!option_.Basic.DialerProxy.empty()) {
    Result<constant::DialerPtr> pd = proxydialer::NewByName(option_.Basic.DialerProxy, dialer);
    if (!pd.ok()) co_return pd.error();
    dialer = *pd;
  }
  // Native UDP needs the server as a numeric address, so a host name is resolved before the socket
  // is opened.
  Task<Result<net::Addr>> resolve = resolveUDPAddrWithPrefer(ctx, "udp", Addr(), Prefer());
  Result<net::Addr> server = co_await std::move(resolve);
  if (!server.ok()) co_return server.error();
  Task<Result<net::PacketConnPtr>> listen = dialer->ListenPacket(ctx, "udp", "", server->AddrPortValue());
  Result<net::PacketConnPtr> pc = co_await std::move(listen);
  if (!pc.ok()) co_return pc.error();
  // The bound connection sends each datagram to the server, whatever its target. The method wraps
  // it from outside and puts the real target inside the packet.
  net::PacketConnPtr wrapped = method_->DialPacketConn(net::NewBindPacketConn(*pc, *server));
  co_return newPacketConn(std::move(wrapped), *this);
}

Task<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketOnStreamConn(ContextPtr ctx, net::ConnPtr c,
                                                                            MetadataPtr metadata) {
  if (!option_.UDPOverTCP) co_return constant::ErrNotSupport;
  // The request carries an IP address and not a name, so this must come before the reads of
  // UDPAddr and DstIP below.
  Error rerr = co_await resolveDstIP(ctx, metadata);
  if (rerr) co_return rerr;
  std::optional<AddrPort> dest = metadata->UDPAddr();
  if (!dest) dest = AddrPort(metadata->DstIP.Unmap(), metadata->DstPort);
  transport::uot::Request request{false, net::Addr::Udp(*dest)};
  // The version must be the one StreamConnContext used for the magic name, because that name tells
  // the server which format follows. Both read it from option_.
  net::PacketConnPtr pc =
      transport::uot::Conn::NewClient(std::move(c), static_cast<int>(option_.UDPOverTCPVersion), std::move(request));
  co_return newPacketConn(net::packet::NewThreadSafePacketConn(pc), *this);
}

}  // namespace core::adapter::outbound
