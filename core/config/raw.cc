/*
 * Turns YAML text into a RawConfig by laying the document over a record that already holds the
 * defaults. UnmarshalRawConfig parses the text, converts it to a cfg::Value tree and hands the
 * root to the Decode overload set, where the type of the target field picks the reader. Sections
 * are driven by tables that pair a key name with a setter, and each setter calls Decode again for
 * its field, so nesting is plain recursion. An empty Error means success, and the first failure
 * stops the whole run. The one piece of shared state is the per-thread current_key, which
 * DecodeSection sets so that range errors can name their field.
 */
#include "core/config/raw.h"

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>
#include <span>
#include <type_traits>

#include "core/component/geodata/geodata.h"

namespace core::config {

namespace {

// Declared first: section fields name one another.
Error Decode(const cfg::Value& v, RawSniffingConfig* out);
Error Decode(const cfg::Value& v, RawSniffer* out);
Error Decode(const cfg::Value& v, RawNTP* out);
Error Decode(const cfg::Value& v, RawFallbackFilter* out);
Error Decode(const cfg::Value& v, RawDNS* out);
Error Decode(const cfg::Value& v, RawTun* out);
Error Decode(const cfg::Value& v, RawTuicServer* out);
Error Decode(const cfg::Value& v, EBpf* out);
Error Decode(const cfg::Value& v, IPTables* out);
Error Decode(const cfg::Value& v, Experimental* out);
Error Decode(const cfg::Value& v, Profile* out);
Error Decode(const cfg::Value& v, GeoXUrl* out);
Error Decode(const cfg::Value& v, TLS* out);

// --- Scalars -----------------------------------------------------------------

std::string_view Tag(const cfg::Value& v) {
  // Int and Uint share one tag because they differ only in how the number is stored, which means
  // nothing to the reader of an error message.
  switch (v.type()) {
    case cfg::Value::Type::Null: return "!!null";
    case cfg::Value::Type::Bool: return "!!bool";
    case cfg::Value::Type::Int:
    case cfg::Value::Type::Uint: return "!!int";
    case cfg::Value::Type::Float: return "!!float";
    case cfg::Value::Type::String: return "!!str";
    case cfg::Value::Type::List: return "!!seq";
    case cfg::Value::Type::Map: return "!!map";
  }
  return "!!null";
}

// Null is left out because it has no text of its own: callers deal with it before asking for
// ScalarText, which would give an empty string for it.
bool IsScalar(const cfg::Value& v) { return !v.IsList() && !v.IsMap() && !v.IsNull(); }

// A scalar as text; the numbers as their decimal form.
std::string ScalarText(const cfg::Value& v) {
  switch (v.type()) {
    case cfg::Value::Type::Bool: return v.AsBool() ? "true" : "false";
    case cfg::Value::Type::Int: return std::to_string(v.AsInt());
    case cfg::Value::Type::Uint: return std::to_string(v.AsUint());
    // The default fmt form is the shortest text that reads back as the same double, so trailing
    // zeros are lost: a Float of 1.50 put into a string field becomes "1.5".
    case cfg::Value::Type::Float: return fmt::format("{}", v.AsFloat());
    case cfg::Value::Type::String: return v.AsString();
    default: return "";
  }
}

Error TypeError(const cfg::Value& v, std::string_view into) {
  if (IsScalar(v)) {
    return Error::New(fmt::format("yaml: line {}: cannot unmarshal {} `{}` into {}", v.Line(), Tag(v), ScalarText(v),
                                  into));
  }
  return Error::New(fmt::format("yaml: line {}: cannot unmarshal {} into {}", v.Line(), Tag(v), into));
}

// The key whose value is being decoded (innermost section first): decoding
// runs on one thread from start to end, so a number out of range can name
// its field.
thread_local std::string_view current_key;

// A number the field's type cannot hold. An integer too large for 64 bits
// reaches here as a float; its digits are not shown, since the float's text
// is not what the user wrote.
Error OutOfRange(const cfg::Value& v, std::string_view into) {
  // For a Float the word stays bare. For the entry -1 in include-uid the message reads "number -1
  // is out of range for include-uid (uint32)", since a list element is reported under the key of
  // its list.
  std::string number = "number";
  if (v.type() == cfg::Value::Type::Int || v.type() == cfg::Value::Type::Uint) number += " " + ScalarText(v);
  // Holds only when no section entry is being decoded; DecodeSection sets the key around each
  // setter call.
  if (current_key.empty()) {
    return Error::New(fmt::format("yaml: line {}: {} is out of range for {}", v.Line(), number, into));
  }
  return Error::New(fmt::format("yaml: line {}: {} is out of range for {} ({})", v.Line(), number, current_key, into));
}

// An enumeration reader's error with the line of the value.
Error AtLine(const cfg::Value& v, const Error& err) {
  // fmt fills only the braces and passes the %w through untouched, leaving it for Error::Wrap.
  return Error::Wrap(fmt::format("yaml: line {}: %w", v.Line()), err);
}

// Null leaves scalars and sections as they are and clears lists, maps and
// optional values.
Error Decode(const cfg::Value& v, bool* out) {
  // Success without a write: the field keeps what it held, which is the default when the document
  // is laid over a fresh record.
  if (v.IsNull()) return Error();
  if (v.type() == cfg::Value::Type::Bool) {
    *out = v.AsBool();
    return Error();
  }
  // Matching is exact and covers just these spellings, so a String "yEs" or "true" falls through
  // to the type error. In the returns below, the comma operator stores the value first and then
  // yields the empty Error.
  if (v.IsString()) {  // the older YAML spellings of the two values
    static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
    static constexpr std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
    for (auto t : kTrue) {
      if (v.AsString() == t) return *out = true, Error();
    }
    for (auto f : kFalse) {
      if (v.AsString() == f) return *out = false, Error();
    }
  }
  return TypeError(v, "bool");
}

// Reads every integer width through one body. bool is integral too, but the non-template overload
// above wins for it, so flags never come through here. A value of the right kind that does not fit
// breaks out of the switch to OutOfRange; a value of the wrong kind returns TypeError from inside
// it.
template <class I>
  requires std::is_integral_v<I>
Error Decode(const cfg::Value& v, I* out) {
  // Used in messages only. uint32_t is tested by type before the signedness check, otherwise it
  // would be reported as plain "uint".
  constexpr std::string_view kName = std::is_same_v<I, int64_t>    ? "int"
                                     : std::is_same_v<I, uint32_t> ? "uint32"
                                     : std::is_signed_v<I>         ? "int"
                                                                   : "uint";
  if (v.IsNull()) return Error();
  using L = std::numeric_limits<I>;
  switch (v.type()) {
    case cfg::Value::Type::Int: {
      int64_t i = v.AsInt();
      if constexpr (std::is_signed_v<I>) {
        if (i >= L::min() && i <= L::max()) return *out = static_cast<I>(i), Error();
      } else {
        // The sign test has to come before the cast: -1 turned into uint64_t is
        // 18446744073709551615, which would pass the upper limit of a 64-bit unsigned field.
        if (i >= 0 && static_cast<uint64_t>(i) <= L::max()) return *out = static_cast<I>(i), Error();
      }
      break;
    }
    // The limit is widened to uint64_t so that both sides of the comparison are unsigned, also
    // when the field is signed.
    case cfg::Value::Type::Uint:
      if (v.AsUint() <= static_cast<uint64_t>(L::max())) return *out = static_cast<I>(v.AsUint()), Error();
      break;
    case cfg::Value::Type::Float: {
      // A float in range is taken by its integer part, as YAML readers do.
      double d = v.AsFloat();
      // The cast is undefined for NaN, infinities and values outside the type, so all are stopped
      // here. The upper test is strict because the int64_t maximum, 2^63 - 1, rounds up to 2^63 as
      // a double, and 2^63 itself does not fit. 1500.7 is stored as 1500; 1e20 fails for an
      // int64_t field.
      if (std::isfinite(d) && d >= static_cast<double>(L::min()) && d < static_cast<double>(L::max())) {
        return *out = static_cast<I>(d), Error();
      }
      break;
    }
    default: return TypeError(v, kName);
  }
  return OutOfRange(v, kName);
}

// Any scalar is accepted, so a secret written as 12345 without quotes arrives as the text "12345".
// Lists and maps are refused rather than flattened.
Error Decode(const cfg::Value& v, std::string* out) {
  if (v.IsNull()) return Error();
  if (!IsScalar(v)) return TypeError(v, "string");
  *out = ScalarText(v);
  return Error();
}

// Takes the value in whatever shape it has, null included, and cannot fail; checking is left to
// whoever reads the field later.
Error Decode(const cfg::Value& v, cfg::Value* out) {
  *out = v;
  return Error();
}

// Replaces the whole map, unlike the two keyed overloads further down, which add to what is there.
Error Decode(const cfg::Value& v, cfg::Map* out) {
  if (v.IsNull()) return out->clear(), Error();
  if (!v.IsMap()) return TypeError(v, "map[string]interface {}");
  *out = v.AsMap();
  return Error();
}

Error Decode(const cfg::Value& v, IPPrefix* out) {
  if (v.IsNull()) return Error();
  if (!IsScalar(v)) return TypeError(v, "netip.Prefix");
  auto p = IPPrefix::Parse(ScalarText(v));
  if (!p.ok()) return p.error();
  *out = *p;
  return Error();
}

// Enumerations: a scalar's text through the key's own reader.
Error Decode(const cfg::Value& v, tunnel::TunnelMode* out) {
  // A null keeps the default mode, and the same holds for the enumeration readers below. The
  // others parse into a Result and assign only on success; FindProcessMode is changed in place
  // through its Set.
  if (v.IsNull()) return Error();
  if (!IsScalar(v)) return TypeError(v, "string");
  auto m = tunnel::ParseTunnelMode(ScalarText(v));
  if (!m.ok()) return AtLine(v, m.error());
  *out = *m;
  return Error();
}

Error Decode(const cfg::Value& v, log::LogLevel* out) {
  if (v.IsNull()) return Error();
  if (!IsScalar(v)) return TypeError(v, "string");
  auto l = log::ParseLevel(ScalarText(v));
  if (!l.ok()) return AtLine(v, l.error());
  *out = *l;
  return Error();
}

Error Decode(const cfg::Value& v, constant::DNSMode* out) {
  if (v.IsNull()) return Error();
  if (!IsScalar(v)) return TypeError(v, "string");
  auto m = constant::ParseDNSMode(ScalarText(v));
  if (!m.ok()) return AtLine(v, m.error());
  *out = *m;
  return Error();
}

Error Decode(const cfg::Value& v, constant::TUNStack* out) {
  if (v.IsNull()) return Error();
  if (!IsScalar(v)) return TypeError(v, "string");
  auto s = constant::ParseTUNStack(ScalarText(v));
  if (!s.ok()) return AtLine(v, s.error());
  *out = *s;
  return Error();
}

Error Decode(const cfg::Value& v, process::FindProcessMode* out) {
  if (v.IsNull()) return Error();
  if (!IsScalar(v)) return TypeError(v, "string");
  if (Error err = out->Set(ScalarText(v))) return AtLine(v, err);
  return Error();
}

// A tunnels entry: the short text form or the mapping.
Error Decode(const cfg::Value& v, listener::config::Tunnel* out) { return out->UnmarshalValue(v); }

// Decodes into a fresh value and moves it over only on success, so a failure leaves the old
// content. Null empties the optional, which for RawSniffingConfig::OverrideDest has the same
// meaning as leaving the key out.
template <class T>
Error Decode(const cfg::Value& v, std::optional<T>* out) {
  if (v.IsNull()) return out->reset(), Error();
  T value{};
  if (Error err = Decode(v, &value)) return err;
  *out = std::move(value);
  return Error();
}

// Once the document gives a list, none of the default's entries remain: a nameserver list with one
// address yields one entry, and an empty list yields none.
template <class T>
Error Decode(const cfg::Value& v, std::vector<T>* out) {
  if (v.IsNull()) return out->clear(), Error();
  if (!v.IsList()) return TypeError(v, "list");
  // Elements start value-initialised and the size is fixed up front. A null element therefore
  // keeps its place with that initial value, an empty string in a list of texts. Building aside
  // also leaves the field untouched if a later element fails.
  std::vector<T> list(v.AsList().size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (Error err = Decode(v.AsList()[i], &list[i])) return err;
  }
  *out = std::move(list);  // a list replaces the default whole
  return Error();
}

// Map keys are read as texts; entries add to those already there.
Error KeyOf(const cfg::MapEntry& e, std::string* key) {
  // A null key is accepted and leaves the caller's fresh string as it is, so the entry is filed
  // under the empty key.
  if (e.key.IsNull()) return Error();
  if (!IsScalar(e.key)) return TypeError(e.key, "string");
  *key = ScalarText(e.key);
  return Error();
}

// Each value is decoded into a new V and then assigned, so a later entry with the same key text
// replaces the earlier one instead of merging with it. Keys 1 and "1" both become the text "1" and
// collide this way. A failure midway leaves the entries already added.
template <class V>
Error Decode(const cfg::Value& v, std::map<std::string, V>* out) {
  if (v.IsNull()) return out->clear(), Error();
  if (!v.IsMap()) return TypeError(v, "map");
  for (const cfg::MapEntry& e : v.AsMap()) {
    std::string key;
    if (Error err = KeyOf(e, &key)) return err;
    V value{};
    if (Error err = Decode(e.value, &value)) return err;
    (*out)[key] = std::move(value);
  }
  return Error();
}

// OrderedMap is a vector of pairs, so the vector overload matches as well; this one is chosen
// because it is the more specialised template. Entries are appended in document order without
// looking for an equal key, so two keys with the same text both stay, unlike in the std::map
// overload.
template <class V>
Error Decode(const cfg::Value& v, OrderedMap<V>* out) {
  if (v.IsNull()) return out->clear(), Error();
  if (!v.IsMap()) return TypeError(v, "map");
  out->reserve(out->size() + v.AsMap().size());
  for (const cfg::MapEntry& e : v.AsMap()) {
    std::string key;
    if (Error err = KeyOf(e, &key)) return err;
    V value{};
    if (Error err = Decode(e.value, &value)) return err;
    out->emplace_back(std::move(key), std::move(value));
  }
  return Error();
}

// --- Sections ----------------------------------------------------------------

template <class T>
struct MemberOf;
// Splits a member pointer type so that SetField can recover the owning class from the pointer
// alone.
template <class C, class F>
struct MemberOf<F C::*> {
  using Class = C;
};

// Gives every field a setter with the same signature by making the member pointer a template
// argument. The object arrives as void* and must be of the class that owns M, because the cast is
// unchecked. Decode is looked up from this point, and argument-dependent lookup does not reach
// into the unnamed namespace, so an overload for a new section type must be declared above here.
template <auto M>
Error SetField(const cfg::Value& v, void* obj) {
  using C = typename MemberOf<decltype(M)>::Class;
  return Decode(v, &(static_cast<C*>(obj)->*M));
}

// One row of a section's table. The setter is a plain function pointer, which lets the tables be
// compile-time constants. The names are string literals, so current_key can refer to them without
// a copy.
struct Key {
  std::string_view name;
  Error (*set)(const cfg::Value&, void*);
};

// Builds a row, for example K<&RawNTP::ServerPort>("server-port"), with the field type carried by
// the member pointer rather than written out.
template <auto M>
constexpr Key K(std::string_view name) {
  return Key{name, &SetField<M>};
}

// The entries of a mapping into a section, keys matched exactly; unknown
// keys are skipped.
Error DecodeSection(const cfg::Value& v, std::span<const Key> keys, void* obj, std::string_view name) {
  // A section key with no value, or a null root, keeps all defaults of that section.
  if (v.IsNull()) return Error();
  if (!v.IsMap()) return TypeError(v, name);
  for (const cfg::MapEntry& e : v.AsMap()) {
    // Keys that are numbers or flags cannot match a name in a table and are passed over without an
    // error, in contrast to KeyOf, which turns them into text.
    if (!e.key.IsString()) continue;
    const std::string& k = e.key.AsString();
    for (const Key& key : keys) {
      if (key.name == k) {
        // Sections nest, so the outer key is kept and put back: within dns the key becomes
        // fallback-filter and then geoip, and returns step by step. It is restored before the
        // error check, because a failed run must not leave a stale key for the next one on this
        // thread; the message has been built by then.
        const std::string_view outer = current_key;
        current_key = key.name;
        Error err = key.set(e.value, obj);
        current_key = outer;
        if (err) return err;
        break;
      }
    }
  }
  return Error();
}

// Defines the Decode overload of one section from its rows. Each row must name a member of Type
// itself, since out travels as void* to the setters. The stringised name shows up in type errors:
// the number 5 given for dns is refused as "into config.RawDNS".
#define SECTION(Type, ...)                                              \
  Error Decode(const cfg::Value& v, Type* out) {                        \
    static constexpr Key kKeys[] = {__VA_ARGS__};                       \
    return DecodeSection(v, kKeys, out, "config." #Type);               \
  }

// The texts in these tables are what documents must contain, letter for letter, including
// inet4_route_address with underscores and custom-certifactes; changing one makes existing
// documents lose that setting silently, as unknown keys are skipped. A new field needs a row here,
// or it stays at its default. RawConfig comes last and has no early declaration, because no other
// section holds one.
SECTION(RawSniffingConfig, K<&RawSniffingConfig::Ports>("ports"),
        K<&RawSniffingConfig::OverrideDest>("override-destination"))

SECTION(RawSniffer, K<&RawSniffer::Enable>("enable"), K<&RawSniffer::OverrideDest>("override-destination"),
        K<&RawSniffer::Sniffing>("sniffing"), K<&RawSniffer::ForceDomain>("force-domain"),
        K<&RawSniffer::SkipDomain>("skip-domain"), K<&RawSniffer::Ports>("port-whitelist"),
        K<&RawSniffer::ForceDnsMapping>("force-dns-mapping"), K<&RawSniffer::ParsePureIp>("parse-pure-ip"),
        K<&RawSniffer::Sniff>("sniff"))

SECTION(RawNTP, K<&RawNTP::Enable>("enable"), K<&RawNTP::WriteToSystem>("write-to-system"),
        K<&RawNTP::Server>("server"), K<&RawNTP::ServerPort>("server-port"), K<&RawNTP::Interval>("interval"))

SECTION(RawFallbackFilter, K<&RawFallbackFilter::GeoIP>("geoip"), K<&RawFallbackFilter::GeoIPCode>("geoip-code"),
        K<&RawFallbackFilter::IPCIDR>("ipcidr"), K<&RawFallbackFilter::Domain>("domain"),
        K<&RawFallbackFilter::GeoSite>("geosite"))

SECTION(RawDNS, K<&RawDNS::Enable>("enable"), K<&RawDNS::PreferH3>("prefer-h3"), K<&RawDNS::IPv6>("ipv6"),
        K<&RawDNS::IPv6Timeout>("ipv6-timeout"), K<&RawDNS::UseHosts>("use-hosts"),
        K<&RawDNS::NameServer>("nameserver"), K<&RawDNS::Fallback>("fallback"),
        K<&RawDNS::FallbackFilter>("fallback-filter"), K<&RawDNS::Listen>("listen"),
        K<&RawDNS::EnhancedMode>("enhanced-mode"), K<&RawDNS::FakeIPRange>("fake-ip-range"),
        K<&RawDNS::FakeIPFilter>("fake-ip-filter"), K<&RawDNS::DefaultNameserver>("default-nameserver"),
        K<&RawDNS::NameServerPolicy>("nameserver-policy"),
        K<&RawDNS::ProxyServerNameserver>("proxy-server-nameserver"))

SECTION(RawTun, K<&RawTun::Enable>("enable"), K<&RawTun::Device>("device"), K<&RawTun::Stack>("stack"),
        K<&RawTun::DNSHijack>("dns-hijack"), K<&RawTun::AutoRoute>("auto-route"),
        K<&RawTun::AutoDetectInterface>("auto-detect-interface"), K<&RawTun::MTU>("mtu"),
        K<&RawTun::Inet6Address>("inet6-address"), K<&RawTun::StrictRoute>("strict-route"),
        K<&RawTun::Inet4RouteAddress>("inet4_route_address"), K<&RawTun::Inet6RouteAddress>("inet6_route_address"),
        K<&RawTun::IncludeUID>("include-uid"), K<&RawTun::IncludeUIDRange>("include-uid-range"),
        K<&RawTun::ExcludeUID>("exclude-uid"), K<&RawTun::ExcludeUIDRange>("exclude-uid-range"),
        K<&RawTun::IncludeAndroidUser>("include-android-user"), K<&RawTun::IncludePackage>("include-package"),
        K<&RawTun::ExcludePackage>("exclude-package"),
        K<&RawTun::EndpointIndependentNat>("endpoint-independent-nat"), K<&RawTun::UDPTimeout>("udp-timeout"),
        K<&RawTun::FileDescriptor>("file-descriptor"))

SECTION(RawTuicServer, K<&RawTuicServer::Enable>("enable"), K<&RawTuicServer::Listen>("listen"),
        K<&RawTuicServer::Token>("token"), K<&RawTuicServer::Users>("users"),
        K<&RawTuicServer::Certificate>("certificate"), K<&RawTuicServer::PrivateKey>("private-key"),
        K<&RawTuicServer::CongestionController>("congestion-controller"),
        K<&RawTuicServer::MaxIdleTime>("max-idle-time"),
        K<&RawTuicServer::AuthenticationTimeout>("authentication-timeout"), K<&RawTuicServer::ALPN>("alpn"),
        K<&RawTuicServer::MaxUdpRelayPacketSize>("max-udp-relay-packet-size"), K<&RawTuicServer::CWND>("cwnd"))

SECTION(EBpf, K<&EBpf::RedirectToTun>("redirect-to-tun"), K<&EBpf::AutoRedir>("auto-redir"))

SECTION(IPTables, K<&IPTables::Enable>("enable"), K<&IPTables::InboundInterface>("inbound-interface"),
        K<&IPTables::Bypass>("bypass"))

SECTION(Experimental, K<&Experimental::Fingerprints>("fingerprints"), K<&Experimental::DisableGSO>("disable-gso"))

SECTION(Profile, K<&Profile::StoreSelected>("store-selected"), K<&Profile::StoreFakeIP>("store-fake-ip"))

SECTION(GeoXUrl, K<&GeoXUrl::GeoIp>("geoip"), K<&GeoXUrl::Mmdb>("mmdb"), K<&GeoXUrl::GeoSite>("geosite"))

SECTION(TLS, K<&TLS::Certificate>("certificate"), K<&TLS::PrivateKey>("private-key"),
        K<&TLS::CustomTrustCert>("custom-certifactes"))

SECTION(RawConfig, K<&RawConfig::Port>("port"), K<&RawConfig::SocksPort>("socks-port"),
        K<&RawConfig::RedirPort>("redir-port"), K<&RawConfig::TProxyPort>("tproxy-port"),
        K<&RawConfig::MixedPort>("mixed-port"), K<&RawConfig::ShadowSocksConfig>("ss-config"),
        K<&RawConfig::VmessConfig>("vmess-config"), K<&RawConfig::InboundTfo>("inbound-tfo"),
        K<&RawConfig::InboundMPTCP>("inbound-mptcp"), K<&RawConfig::Authentication>("authentication"),
        K<&RawConfig::AllowLan>("allow-lan"), K<&RawConfig::BindAddress>("bind-address"),
        K<&RawConfig::Mode>("mode"), K<&RawConfig::UnifiedDelay>("unified-delay"),
        K<&RawConfig::LogLevel>("log-level"), K<&RawConfig::IPv6>("ipv6"),
        K<&RawConfig::ExternalController>("external-controller"),
        K<&RawConfig::ExternalControllerTLS>("external-controller-tls"),
        K<&RawConfig::ExternalUI>("external-ui"), K<&RawConfig::Secret>("secret"),
        K<&RawConfig::Interface>("interface-name"), K<&RawConfig::RoutingMark>("routing-mark"),
        K<&RawConfig::Tunnels>("tunnels"),
        K<&RawConfig::GeodataMode>("geodata-mode"), K<&RawConfig::GeodataLoader>("geodata-loader"),
        K<&RawConfig::TCPConcurrent>("tcp-concurrent"), K<&RawConfig::FindProcessMode>("find-process-mode"),
        K<&RawConfig::GlobalClientFingerprint>("global-client-fingerprint"),
        K<&RawConfig::GlobalUA>("global-ua"), K<&RawConfig::KeepAliveInterval>("keep-alive-interval"),
        K<&RawConfig::Sniffer>("sniffer"), K<&RawConfig::ProxyProvider>("proxy-providers"),
        K<&RawConfig::RuleProvider>("rule-providers"), K<&RawConfig::Hosts>("hosts"), K<&RawConfig::NTP>("ntp"),
        K<&RawConfig::DNS>("dns"), K<&RawConfig::Tun>("tun"), K<&RawConfig::TuicServer>("tuic-server"),
        K<&RawConfig::EBpf>("ebpf"), K<&RawConfig::IPTables>("iptables"),
        K<&RawConfig::Experimental>("experimental"), K<&RawConfig::Profile>("profile"),
        K<&RawConfig::GeoXUrl>("geox-url"), K<&RawConfig::Proxy>("proxies"),
        K<&RawConfig::ProxyGroup>("proxy-groups"), K<&RawConfig::Rule>("rules"),
        K<&RawConfig::SubRules>("sub-rules"), K<&RawConfig::TLS>("tls"), K<&RawConfig::Listeners>("listeners"))

#undef SECTION

}  // namespace

// The geodata mode is read at each call, as it is known only at run time. It is set before any
// decoding, so a geodata-mode key in the document still overrides it.
std::shared_ptr<RawConfig> DefaultRawConfig() {
  auto raw = std::make_shared<RawConfig>();
  raw->GeodataMode = geodata::GeodataMode();
  return raw;
}

// Runs in three steps, each with its own failure: yaml-cpp parses the text, cfg::FromYAML converts
// the nodes, and Decode fills the record.
Result<std::shared_ptr<RawConfig>> UnmarshalRawConfig(std::string_view buf) {
  std::shared_ptr<RawConfig> raw = DefaultRawConfig();
  YAML::Node doc;
  try {
    // The copy is needed because YAML::Load takes a std::string or a null-terminated pointer, and
    // a string_view promises neither. The DeepRecursion handler must stay ahead of the general
    // one: it derives from YAML::Exception, so the other order would never reach it.
    doc = YAML::Load(std::string(buf));
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp's own text for this is "bad file", and its mark is where the
    // document ends; the converter below says the same for a shallower
    // nesting, with the place.
    return Error::New("yaml: nesting too deep");
  } catch (const YAML::Exception& e) {
    return Error::New(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  // From here on the decoders work on cfg::Value alone, which carries both the type and the line
  // that their messages need.
  auto tree = cfg::FromYAML(doc);
  if (!tree.ok()) return Error::Wrap("yaml: %w", tree.error());
  // Maps may be partly filled when decoding fails, but the record is dropped here, so callers get
  // either a complete one or just the error.
  if (Error err = Decode(*tree, raw.get())) return err;
  return raw;
}

}  // namespace core::config
