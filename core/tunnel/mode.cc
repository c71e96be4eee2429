/*
 * Converts tunnel modes to and from text, JSON and YAML, and statuses to text. Both decoders
 * reduce their input to one string and hand it to ParseTunnelMode, which compares it with what
 * String returns, so the spellings live in one place and malformed input of either format ends in
 * the same error.
 */
#include "core/tunnel/mode.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <nlohmann/json.hpp>

namespace core::tunnel {

namespace {
const Error kErrInvalidMode = Error::New("invalid mode");
}  // namespace

std::string_view String(TunnelMode m) {
  switch (m) {
    case TunnelMode::Global:
      return "global";
    case TunnelMode::Rule:
      return "rule";
    case TunnelMode::Direct:
      return "direct";
  }
  return "Unknown";
}

Result<TunnelMode> ParseTunnelMode(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which non-ASCII bytes are where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (TunnelMode m : {TunnelMode::Global, TunnelMode::Rule, TunnelMode::Direct}) {
    if (lower == String(m)) return m;
  }
  return kErrInvalidMode;
}

std::string ToJSON(TunnelMode m) { return nlohmann::json(std::string(String(m))).dump(); }

Result<TunnelMode> TunnelModeFromJSON(std::string_view json) {
  // With exceptions off, a syntax error gives a discarded value, for which is_string() is false.
  // So both "{" and "1" end up as the empty text.
  auto value = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  return ParseTunnelMode(value.is_string() ? value.get<std::string>() : std::string());
}

Result<TunnelMode> TunnelModeFromYAML(const YAML::Node& node) {
  std::string text;
  // A missing key, a list or a map leaves text empty, which matches no mode.
  if (node.IsDefined() && node.IsScalar()) text = node.Scalar();
  return ParseTunnelMode(text);
}

YAML::Emitter& operator<<(YAML::Emitter& out, TunnelMode m) { return out << std::string(String(m)); }

std::string_view String(TunnelStatus s) {
  switch (s) {
    case TunnelStatus::Suspend:
      return "suspend";
    case TunnelStatus::Inner:
      return "inner";
    case TunnelStatus::Running:
      return "running";
  }
  return "Unknown";
}

}  // namespace core::tunnel
