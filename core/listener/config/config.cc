// JSON and YAML forms of the listener option records; the only file of the
// component that includes the JSON and YAML headers.
#include "core/listener/config/config.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "core/common/hostport.h"
#include "core/common/structure/value.h"
#include "core/common/utils/strings.h"

namespace core::listener::config {
namespace {

using Json = nlohmann::ordered_json;

// The YAML tag a value of this kind would carry, for decoding messages.
std::string_view YamlTag(const cfg::Value& v) {
  switch (v.type()) {
    case cfg::Value::Type::Map: return "!!map";
    case cfg::Value::Type::List: return "!!seq";
    case cfg::Value::Type::Null: return "!!null";
    case cfg::Value::Type::Bool: return "!!bool";
    case cfg::Value::Type::Int:
    case cfg::Value::Type::Uint: return "!!int";
    case cfg::Value::Type::Float: return "!!float";
    case cfg::Value::Type::String: return "!!str";
  }
  return "!!str";
}

Error CannotUnmarshal(const cfg::Value& v, std::string_view into) {
  return Error::New(fmt::format("yaml: line {}: cannot unmarshal {} into {}", v.Line(), YamlTag(v), into));
}

// A scalar as the text it stands for; null is the empty text, as a YAML
// reader leaves a text field empty for it.
Result<std::string> ScalarText(const cfg::Value& v) {
  // Only maps and lists have no text form here and reach the default branch as errors. A float is
  // printed in fmt's shortest form that reads back the same, so 1.50 becomes "1.5".
  switch (v.type()) {
    case cfg::Value::Type::Null: return std::string();
    case cfg::Value::Type::String: return v.AsString();
    case cfg::Value::Type::Bool: return std::string(v.AsBool() ? "true" : "false");
    case cfg::Value::Type::Int: return std::to_string(v.AsInt());
    case cfg::Value::Type::Uint: return std::to_string(v.AsUint());
    case cfg::Value::Type::Float: return fmt::format("{}", v.AsFloat());
    default: return CannotUnmarshal(v, "string");
  }
}

// A YAML scalar keeps its source text (1.50 stays "1.50"); anything else goes
// through the configuration value tree.
Result<std::string> YamlText(const YAML::Node& node) {
  if (node.IsDefined() && node.IsScalar()) return node.Scalar();
  if (!node.IsDefined() || node.IsNull()) return std::string();
  Result<cfg::Value> v = cfg::FromYAML(node);
  if (!v.ok()) return v.error();
  return ScalarText(*v);
}

// An empty list becomes null and not [], so a Tun with an empty DNSHijack is written with
// "dns-hijack":null; the key itself stays.
Json TextList(const std::vector<std::string>& l) {
  if (l.empty()) return nullptr;
  return Json(l);
}

// An invalid prefix keeps its place as a null element, so the array has as many elements as l.
Json PrefixList(const std::vector<ListenPrefix>& l) {
  Json out = Json::array();
  for (const ListenPrefix& p : l) out.push_back(p.IsValid() ? Json(p.String()) : Json(nullptr));
  return out;
}

template <class T>
void PutIf(Json& o, const char* key, const T& v, bool present) {
  if (present) o[key] = v;
}

// The writer never fails on these values; a failure would give "".
std::string Dump(const Json& j) {
  try {
    return j.dump();
  } catch (const Json::exception&) {
    return std::string();
  }
}

}  // namespace

// --- ListenPrefix ---

Result<ListenPrefix> ListenPrefix::Parse(std::string_view text) {
  Result<IPPrefix> p = IPPrefix::Parse(text);
  if (!p.ok()) return p.error();
  return ListenPrefix(*p);
}

std::string ListenPrefix::MarshalJSON() const {
  if (!IsValid()) return "null";
  return Json(String()).dump();
}

void ListenPrefix::MarshalYAML(YAML::Emitter& out) const {
  if (!IsValid()) {
    out << YAML::Null;
    return;
  }
  out << String();
}

Error ListenPrefix::UnmarshalJSON(std::string_view json) {
  // With exceptions off, malformed text yields a discarded value, which is tested before the type
  // so that it gets its own message. Valid JSON of another type is named in the error: 5 gives
  // "json: cannot unmarshal number into Go value of type string".
  Json j = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::New("invalid character in JSON text");
  if (!j.is_string()) {
    return Error::New(fmt::format("json: cannot unmarshal {} into Go value of type string", j.type_name()));
  }
  Result<ListenPrefix> p = Parse(j.get<std::string>());
  if (!p.ok()) return p.error();
  *this = *p;
  return Error();
}

// A null or absent node is passed to Parse as empty text, which is not "addr/bits", so it ends in
// an error and does not reset the prefix.
Error ListenPrefix::UnmarshalYAML(const YAML::Node& node) {
  Result<std::string> text = YamlText(node);
  if (!text.ok()) return text.error();
  Result<ListenPrefix> p = Parse(*text);
  if (!p.ok()) return p.error();
  *this = *p;
  return Error();
}

Error ListenPrefix::UnmarshalValue(const cfg::Value& value) {
  Result<std::string> text = ScalarText(value);
  if (!text.ok()) return text.error();
  Result<ListenPrefix> p = Parse(*text);
  if (!p.ok()) return p.error();
  *this = *p;
  return Error();
}

// All or nothing: when the third of five texts fails, the two already parsed are dropped with out
// and the caller gets just the error.
Result<std::vector<ListenPrefix>> StringSliceToListenPrefixSlice(const std::vector<std::string>& texts) {
  std::vector<ListenPrefix> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    Result<ListenPrefix> p = ListenPrefix::Parse(t);
    if (!p.ok()) return p.error();
    out.push_back(*p);
  }
  return out;
}

// --- records ---

std::string Tun::MarshalJSON() const {
  // Json keeps insertion order, so the order of these statements is the key order in the text.
  // PutIf leaves a key out when its condition is false, while the keys assigned directly appear
  // even with a zero, false or empty value.
  Json o = Json::object();
  o["enable"] = Enable;
  o["device"] = Device;
  o["stack"] = std::string(constant::String(Stack));
  o["dns-hijack"] = TextList(DNSHijack);
  o["auto-route"] = AutoRoute;
  o["auto-detect-interface"] = AutoDetectInterface;
  PutIf(o, "mtu", MTU, MTU != 0);
  PutIf(o, "inet4-address", PrefixList(Inet4Address), !Inet4Address.empty());
  PutIf(o, "inet6-address", PrefixList(Inet6Address), !Inet6Address.empty());
  PutIf(o, "strict-route", StrictRoute, StrictRoute);
  PutIf(o, "inet4-route-address", PrefixList(Inet4RouteAddress), !Inet4RouteAddress.empty());
  PutIf(o, "inet6-route-address", PrefixList(Inet6RouteAddress), !Inet6RouteAddress.empty());
  PutIf(o, "include-uid", IncludeUID, !IncludeUID.empty());
  PutIf(o, "include-uid-range", IncludeUIDRange, !IncludeUIDRange.empty());
  PutIf(o, "exclude-uid", ExcludeUID, !ExcludeUID.empty());
  PutIf(o, "exclude-uid-range", ExcludeUIDRange, !ExcludeUIDRange.empty());
  PutIf(o, "include-android-user", IncludeAndroidUser, !IncludeAndroidUser.empty());
  PutIf(o, "include-package", IncludePackage, !IncludePackage.empty());
  PutIf(o, "exclude-package", ExcludePackage, !ExcludePackage.empty());
  PutIf(o, "endpoint-independent-nat", EndpointIndependentNat, EndpointIndependentNat);
  PutIf(o, "udp-timeout", UDPTimeout, UDPTimeout != 0);
  o["file-descriptor"] = FileDescriptor;
  return Dump(o);
}

std::string TuicServer::String() const {
  // This text decides whether a running server is kept, so a new field has to be added here or a
  // change to it goes unnoticed. An all-default record gives
  // {"enable":false,"listen":"","certificate":"","private-key":""}.
  Json o = Json::object();
  o["enable"] = Enable;
  o["listen"] = Listen;
  PutIf(o, "token", Token, !Token.empty());
  if (!Users.empty()) {
    Json users = Json::object();  // std::map: ascending byte order
    for (const auto& [k, v] : Users) users[k] = v;
    o["users"] = users;
  }
  o["certificate"] = Certificate;
  o["private-key"] = PrivateKey;
  PutIf(o, "congestion-controller", CongestionController, !CongestionController.empty());
  PutIf(o, "max-idle-time", MaxIdleTime, MaxIdleTime != 0);
  PutIf(o, "authentication-timeout", AuthenticationTimeout, AuthenticationTimeout != 0);
  PutIf(o, "alpn", ALPN, !ALPN.empty());
  PutIf(o, "max-udp-relay-packet-size", MaxUdpRelayPacketSize, MaxUdpRelayPacketSize != 0);
  PutIf(o, "max-datagram-frame-size", MaxDatagramFrameSize, MaxDatagramFrameSize != 0);
  PutIf(o, "cwnd", CWND, CWND != 0);
  return Dump(o);
}

std::string ShadowsocksServer::String() const {
  Json o = Json::object();
  o["Enable"] = Enable;
  o["Listen"] = Listen;
  o["Password"] = Password;
  o["Cipher"] = Cipher;
  o["Udp"] = Udp;
  return Dump(o);
}

std::string VmessServer::String() const {
  Json o = Json::object();
  o["Enable"] = Enable;
  o["Listen"] = Listen;
  if (Users.empty()) {
    o["Users"] = nullptr;
  } else {
    // The array follows the order of Users, so listing the same users in another order gives a
    // different text, unlike the sorted users of TuicServer.
    Json users = Json::array();
    for (const VmessUser& u : Users) {
      Json j = Json::object();
      j["Username"] = u.Username;
      j["UUID"] = u.UUID;
      j["AlterID"] = u.AlterID;
      users.push_back(std::move(j));
    }
    o["Users"] = std::move(users);
  }
  return Dump(o);
}

// --- Tunnel ---

Result<Tunnel> Tunnel::ParseShort(std::string_view text) {
  // The pieces are views into text, which must stay alive until they are copied into t. "tcp/udp,
  // localhost:6553, host:53, Auto" gives both networks, Address "localhost:6553", Target "host:53"
  // and Proxy "Auto".
  std::vector<std::string_view> parts = utils::Split(text, ',');
  for (std::string_view& p : parts) p = utils::TrimSpace(p);
  if (parts.size() != 3 && parts.size() != 4) {
    return Error::New(fmt::format("invalid tunnel config {}", text));
  }
  Tunnel t;
  // Only the outer pieces were trimmed, so "tcp / udp" is refused for "tcp ", and "TCP" is refused
  // for its case. A repeated network is kept twice.
  for (std::string_view n : utils::Split(parts[0], '/')) {
    if (n != "tcp" && n != "udp") return Error::New(fmt::format("invalid tunnel network {}", n));
    t.Network.emplace_back(n);
  }
  for (std::string_view hostport : {parts[1], parts[2]}) {
    if (!SplitHostPort(hostport).ok()) {
      return Error::New(fmt::format("invalid tunnel target or address {}", hostport));
    }
  }
  t.Address = std::string(parts[1]);
  t.Target = std::string(parts[2]);
  if (parts.size() == 4) t.Proxy = std::string(parts[3]);
  return t;
}

Error Tunnel::UnmarshalValue(const cfg::Value& value) {
  // A list also takes this branch and fails in ScalarText; null becomes empty text there and is
  // then refused by ParseShort for its number of pieces.
  if (!value.IsMap()) {
    Result<std::string> text = ScalarText(value);
    if (!text.ok()) return text.error();
    Result<Tunnel> t = ParseShort(*text);
    if (!t.ok()) return t.error();
    *this = std::move(*t);
    return Error();
  }
  // The long form: the four keys exactly, unknown ones ignored, no checks.
  Tunnel t;
  // Fields are gathered in a fresh t and moved over at the end: an error halfway leaves *this as
  // it was, and a key missing from the mapping ends up empty rather than keeping an older value.
  for (const cfg::MapEntry& e : value.AsMap()) {
    if (!e.key.IsString()) continue;
    const std::string& key = e.key.AsString();
    std::string* text = key == "address" ? &t.Address : key == "target" ? &t.Target : key == "proxy" ? &t.Proxy : nullptr;
    if (text != nullptr) {
      Result<std::string> s = ScalarText(e.value);
      if (!s.ok()) return s.error();
      *text = std::move(*s);
    } else if (key == "network") {
      // Clearing first makes a later network key replace an earlier one instead of adding to it;
      // null leaves the list empty. A bare text such as network: tcp is an error here, since just
      // the short form splits on '/'.
      t.Network.clear();
      if (e.value.IsNull()) continue;
      if (!e.value.IsList()) return CannotUnmarshal(e.value, "[]string");
      for (const cfg::Value& item : e.value.AsList()) {
        Result<std::string> s = ScalarText(item);
        if (!s.ok()) return s.error();
        t.Network.push_back(std::move(*s));
      }
    }
  }
  *this = std::move(t);
  return Error();
}

Error Tunnel::UnmarshalYAML(const YAML::Node& node) {
  // A scalar goes to ParseShort in its source spelling without the value tree; mappings and lists
  // are converted first and follow UnmarshalValue, so both entry points apply the same rules.
  if (node.IsDefined() && node.IsScalar()) {
    Result<Tunnel> t = ParseShort(node.Scalar());
    if (!t.ok()) return t.error();
    *this = std::move(*t);
    return Error();
  }
  if (!node.IsDefined() || node.IsNull()) return UnmarshalValue(cfg::Value());
  Result<cfg::Value> v = cfg::FromYAML(node);
  if (!v.ok()) return v.error();
  return UnmarshalValue(*v);
}

}  // namespace core::listener::config
