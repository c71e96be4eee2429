/*
 * Turns one proxy entry of the configuration into a ready Proxy. ParseProxy reads the entry's
 * type, looks up the matching constructor in Types and hands it the decoder and the whole entry.
 * The constructors share one pattern: fill an option struct, decode the entry over it, check the
 * fields that can be judged early, then build the adapter. If the entry has an enabled smux map,
 * the adapter is wrapped in the multiplexer before it becomes a Proxy. The first error at any step
 * ends the parse and is returned to the caller.
 */
#include "core/adapter/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string_view>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/outbound/shadowsocks.h"
#include "core/adapter/outbound/shadowsocksr.h"
#include "core/adapter/outbound/singmux.h"
#include "core/adapter/outbound/snell.h"
#include "core/adapter/outbound/http.h"
#include "core/adapter/outbound/hysteria.h"
#include "core/adapter/outbound/tuic.h"
#include "core/adapter/outbound/trojan.h"
#include "core/adapter/outbound/socks5.h"
#include "core/adapter/outbound/vless.h"
#include "core/adapter/outbound/vmess.h"
#include "core/adapter/outbound/wireguard.h"
#include "core/component/tls/fingerprint.h"

namespace core::adapter {

// Also returned when the type is present but is not a string.
const Error ErrMissingType = Error::New("missing type");

namespace {

using Constructor = Result<constant::ProxyAdapterPtr> (*)(const structure::Decoder& d, const cfg::Map& entry);

// Has no server or port check, because a direct connection has no proxy server to dial.
Result<constant::ProxyAdapterPtr> ParseDirect(const structure::Decoder& d, const cfg::Map& entry) {
  outbound::DirectOption o;
  if (Error e = d.Decode(entry, &o)) return e;
  return constant::ProxyAdapterPtr(outbound::NewDirectWithOption(o));
}

// A field that would fail every dial is refused here, where the user can
// still see which proxy and which key it was.
Error FieldError(std::string_view type, const std::string& name, std::string_view problem) {
  return Error::New(fmt::format("{} proxy {}: {}", type, name, problem));
}

// For every kind that dials a server.
Error CheckServerPort(std::string_view type, const std::string& name, const std::string& server, int port) {
  // The server is checked first, so an entry with both fields wrong reports the server.
  if (server.empty()) return FieldError(type, name, "server is empty");
  // Both ends are allowed: 1 and 65535 pass, while 0 and 65536 are refused.
  if (port < 1 || port > 65535) return FieldError(type, name, fmt::format("port {} is out of range (1-65535)", port));
  return Error();
}

Result<constant::ProxyAdapterPtr> ParseVless(const structure::Decoder& d, const cfg::Map& entry) {
  outbound::VlessOption o;
  // Set before decoding, so that a fingerprint given in the entry replaces the default. Done after
  // Decode, it would overwrite the user's value.
  o.ClientFingerprint = tls::DefaultClientFingerprint();
  if (Error e = d.Decode(entry, &o)) return e;
  if (Error e = CheckServerPort("vless", o.Name, o.Server, o.Port)) return e;
  static constexpr std::string_view kNetworks[] = {"", "tcp", "ws", "h2", "http", "grpc"};
  // An exact comparison, so ws passes and WS is refused. An unlisted network is caught before an
  // adapter is built.
  if (std::find(std::begin(kNetworks), std::end(kNetworks), o.Network) == std::end(kNetworks)) {
    return FieldError("vless", o.Name,
                      fmt::format("network \"{}\" is not supported (tcp, ws, h2, http or grpc)", o.Network));
  }
  // o is moved away here, so the checks that put o.Name in their messages have to come before
  // this.
  Result<std::shared_ptr<outbound::Vless>> v = outbound::NewVless(std::move(o));
  // The constructor's own error is passed on unchanged, without the type and name prefix that
  // FieldError adds.
  if (!v.ok()) return v.error();
  return constant::ProxyAdapterPtr(*v);
}

Result<constant::ProxyAdapterPtr> ParseVmess(const structure::Decoder& d, const cfg::Map& entry) {
  // Starts from the presets instead of a plain option, then lets the entry's own values be decoded
  // over them. The fingerprint default follows the presets so that they cannot replace it.
  outbound::VmessOption o = outbound::VmessOption::WithPresets();
  o.ClientFingerprint = tls::DefaultClientFingerprint();
  if (Error e = d.Decode(entry, &o)) return e;
  if (Error e = CheckServerPort("vmess", o.Name, o.Server, o.Port)) return e;
  Result<std::shared_ptr<outbound::Vmess>> v = outbound::NewVmess(std::move(o));
  if (!v.ok()) return v.error();
  return constant::ProxyAdapterPtr(*v);
}

Result<constant::ProxyAdapterPtr> ParseSocks5(const structure::Decoder& d, const cfg::Map& entry) {
  outbound::Socks5Option o;
  if (Error e = d.Decode(entry, &o)) return e;
  // Runs after Decode, since it needs the decoded name for the message as well as the server and
  // port.
  if (Error e = CheckServerPort("socks5", o.Name, o.Server, o.Port)) return e;
  Result<std::shared_ptr<outbound::Socks5>> s = outbound::NewSocks5(std::move(o));
  if (!s.ok()) return s.error();
  return constant::ProxyAdapterPtr(*s);
}

Result<constant::ProxyAdapterPtr> ParseShadowSocks(const structure::Decoder& d, const cfg::Map& entry) {
  outbound::ShadowSocksOption o;
  o.ClientFingerprint = tls::DefaultClientFingerprint();
  if (Error e = d.Decode(entry, &o)) return e;
  // The label is the type as written in the configuration, so the message uses the word the user
  // typed.
  if (Error e = CheckServerPort("ss", o.Name, o.Server, o.Port)) return e;
  Result<std::shared_ptr<outbound::ShadowSocks>> s = outbound::NewShadowSocks(std::move(o));
  if (!s.ok()) return s.error();
  return constant::ProxyAdapterPtr(*s);
}

Result<constant::ProxyAdapterPtr> ParseShadowSocksR(const structure::Decoder& d, const cfg::Map& entry) {
  outbound::ShadowSocksROption o;
  if (Error e = d.Decode(entry, &o)) return e;
  if (Error e = CheckServerPort("ssr", o.Name, o.Server, o.Port)) return e;
  Result<std::shared_ptr<outbound::ShadowSocksR>> s = outbound::NewShadowSocksR(std::move(o));
  if (!s.ok()) return s.error();
  return constant::ProxyAdapterPtr(*s);
}

Result<constant::ProxyAdapterPtr> ParseHttp(const structure::Decoder& d, const cfg::Map& entry) {
  outbound::HttpOption o;
  if (Error e = d.Decode(entry, &o)) return e;
  if (Error e = CheckServerPort("http", o.Name, o.Server, o.Port)) return e;
  Result<std::shared_ptr<outbound::Http>> h = outbound::NewHttp(std::move(o));
  if (!h.ok()) return h.error();
  return constant::ProxyAdapterPtr(*h);
}

Result<constant::ProxyAdapterPtr> ParseTrojan(const structure::Decoder& d, const cfg::Map& entry) {
  outbound::TrojanOption o;
  // The same order as for the other types with a fingerprint: the default first, the entry's value
  // over it.
  o.ClientFingerprint = tls::DefaultClientFingerprint();
  if (Error e = d.Decode(entry, &o)) return e;
  if (Error e = CheckServerPort("trojan", o.Name, o.Server, o.Port)) return e;
  Result<std::shared_ptr<outbound::Trojan>> t = outbound::NewTrojan(std::move(o));
  if (!t.ok()) return t.error();
  return constant::ProxyAdapterPtr(*t);
}

Result<constant::ProxyAdapterPtr> ParseSnell(const structure::Decoder& d, const cfg::Map& entry) {
  outbound::SnellOption o;
  if (Error e = d.Decode(entry, &o)) return e;
  if (Error e = CheckServerPort("snell", o.Name, o.Server, o.Port)) return e;
  Result<std::shared_ptr<outbound::Snell>> s = outbound::NewSnell(std::move(o));
  if (!s.ok()) return s.error();
  return constant::ProxyAdapterPtr(*s);
}

// The port may stay 0 when a port-hopping list gives the ports.
Result<constant::ProxyAdapterPtr> ParseHysteria(const structure::Decoder& d, const cfg::Map& entry) {
  outbound::HysteriaOption o;
  if (Error e = d.Decode(entry, &o)) return e;
  // Without a port list the single port must be from 1 to 65535. With a list the server is still
  // required, but the port may also be 0, so port 0 passes here only when Ports has content.
  if (o.Ports.empty()) {
    if (Error e = CheckServerPort("hysteria", o.Name, o.Server, static_cast<int>(o.Port))) return e;
  } else if (o.Server.empty()) {
    return FieldError("hysteria", o.Name, "server is empty");
  } else if (o.Port < 0 || o.Port > 65535) {
    return FieldError("hysteria", o.Name, fmt::format("port {} is out of range (0-65535)", o.Port));
  }
  // The text of the port list is not examined above. A list that cannot be used is left for
  // NewHysteria to report.
  Result<std::shared_ptr<outbound::Hysteria>> h = outbound::NewHysteria(std::move(o));
  if (!h.ok()) return h.error();
  return constant::ProxyAdapterPtr(*h);
}

Result<constant::ProxyAdapterPtr> ParseTuic(const structure::Decoder& d, const cfg::Map& entry) {
  outbound::TuicOption o;
  if (Error e = d.Decode(entry, &o)) return e;
  if (Error e = CheckServerPort("tuic", o.Name, o.Server, static_cast<int>(o.Port))) return e;
  Result<std::shared_ptr<outbound::Tuic>> t = outbound::NewTuic(std::move(o));
  if (!t.ok()) return t.error();
  return constant::ProxyAdapterPtr(*t);
}

// Unlike the other types with a remote end, this one does no server or port check of its own. An
// error comes either from Decode or from NewWireGuard.
Result<constant::ProxyAdapterPtr> ParseWireGuard(const structure::Decoder& d, const cfg::Map& entry) {
  outbound::WireGuardOption o;
  if (Error e = d.Decode(entry, &o)) return e;
  Result<std::shared_ptr<outbound::WireGuard>> w = outbound::NewWireGuard(std::move(o));
  if (!w.ok()) return w.error();
  return constant::ProxyAdapterPtr(*w);
}

// The proxy types, compared exactly. Each adapter adds its line here when it
// lands.
const std::map<std::string, Constructor, std::less<>>& Types() {
  // Built once, on the first call, and not changed afterwards, so later lookups need no lock. A
  // type that is not listed here is rejected by ParseProxy, even if its parse function exists.
  static const std::map<std::string, Constructor, std::less<>> types = {
      {"direct", &ParseDirect},
      {"ss", &ParseShadowSocks},
      {"ssr", &ParseShadowSocksR},
      {"vless", &ParseVless},
      {"vmess", &ParseVmess},
      {"socks5", &ParseSocks5},
      {"http", &ParseHttp},
      {"trojan", &ParseTrojan},
      {"snell", &ParseSnell},
      {"hysteria", &ParseHysteria},
      {"tuic", &ParseTuic},
      {"wireguard", &ParseWireGuard},
  };
  return types;
}

// Walks the entries in order, so the first of several equal keys wins, and keys that are not
// strings are skipped. The result points into m and must not be used after m changes or is
// destroyed. A missing key gives null.
const cfg::Value* Find(const cfg::Map& m, std::string_view key) {
  for (const cfg::MapEntry& e : m) {
    if (e.key.IsString() && e.key.AsString() == key) return &e.value;
  }
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<Proxy>> ParseProxy(const cfg::Map& entry) {
  // The option is built once and shared by all calls, while each call makes its own decoder from
  // it.
  static const structure::DecoderOption option{"proxy", true, &structure::DefaultKeyReplacer};
  const structure::Decoder decoder = structure::NewDecoder(option);

  const cfg::Value* type = Find(entry, "type");
  // The type has to be known before anything is decoded, because it decides which option struct
  // the entry is decoded into.
  if (!type || !type->IsString()) return ErrMissingType;
  // The comparison is case-sensitive: ss is found, SS is reported as unsupported.
  const auto it = Types().find(type->AsString());
  if (it == Types().end()) return Error::New(fmt::format("unsupport proxy type: {}", type->AsString()));
  Result<constant::ProxyAdapterPtr> adapter = it->second(decoder, entry);
  if (!adapter.ok()) return adapter.error();

  // The stream multiplexer wraps the adapter when the entry's smux map turns
  // it on (only a map counts; smux: true leaves the adapter as it is).
  if (const cfg::Value* smux = Find(entry, "smux"); smux && smux->IsMap()) {
    outbound::SingMuxOption mux;
    // The map is decoded before Enabled can be read, so a smux map that fails to decode fails the
    // whole proxy, even one meant to leave the multiplexer off.
    if (Error e = decoder.Decode(smux->AsMap(), &mux)) return e;
    if (mux.Enabled) {
      // Points to the same adapter through its ProxyBase side and shares ownership of it. The cast
      // gives null for an adapter that does not derive from ProxyBase, and that null is passed on
      // to NewSingMux.
      std::shared_ptr<outbound::ProxyBase> base = std::dynamic_pointer_cast<outbound::ProxyBase>(*adapter);
      Result<constant::ProxyAdapterPtr> wrapped = outbound::NewSingMux(mux, *adapter, std::move(base));
      if (!wrapped.ok()) return wrapped.error();
      // From here on adapter is the wrapped one, so the Proxy built below sends its traffic
      // through the multiplexer.
      adapter = std::move(wrapped);
    }
  }
  return NewProxy(*adapter);
}

}  // namespace core::adapter
