// JSON and YAML forms of the enumerations, kept apart so that only this file
// pays for the JSON and YAML headers.
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "core/constant/enums.h"

namespace core::constant {
namespace {

// The node as a text. A scalar gives its text; null or a missing node the
// empty text; a map or sequence the decoder's own error.
Result<std::string> YAMLText(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return std::string();
  try {
    return node.as<std::string>();
  } catch (const YAML::Exception& e) {
    return Error::New(e.what());
  }
}

// A JSON string's value; anything else, malformed input included, is "".
std::string JSONText(std::string_view json) {
  auto value = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::string Quoted(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

}  // namespace

Result<DNSMode> DNSModeFromYAML(const YAML::Node& node) {
  auto text = YAMLText(node);
  if (!text) return text.error();
  return ParseDNSMode(*text);
}

Result<TUNStack> TUNStackFromYAML(const YAML::Node& node) {
  auto text = YAMLText(node);
  if (!text) return text.error();
  return ParseTUNStack(*text);
}

Result<DNSMode> DNSModeFromJSON(std::string_view json) { return ParseDNSMode(JSONText(json)); }
Result<TUNStack> TUNStackFromJSON(std::string_view json) { return ParseTUNStack(JSONText(json)); }

std::string ToJSON(NetWork n) { return Quoted(String(n)); }
std::string ToJSON(Type t) { return Quoted(String(t)); }
std::string ToJSON(DNSMode m) { return Quoted(String(m)); }
std::string ToJSON(TUNStack s) { return Quoted(String(s)); }

YAML::Emitter& operator<<(YAML::Emitter& out, DNSMode m) { return out << std::string(String(m)); }
YAML::Emitter& operator<<(YAML::Emitter& out, TUNStack s) { return out << std::string(String(s)); }

}  // namespace core::constant
