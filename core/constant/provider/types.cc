/*
 * Turns the provider enumerations into fixed text; the returned views point at string literals, so
 * they stay valid for the whole run.
 */
#include "core/constant/provider/types.h"

namespace core::constant::provider {

std::string_view String(VehicleType v) {
  switch (v) {
    case VehicleType::File: return "File";
    case VehicleType::HTTP: return "HTTP";
    case VehicleType::Compatible: return "Compatible";
  }
  // Reached by a value cast from an integer outside the enumeration. Without a default label,
  // compilers can warn when a new enumerator has no case.
  return "Unknown";
}

std::string_view String(ProviderType t) {
  switch (t) {
    case ProviderType::Proxy: return "Proxy";
    case ProviderType::Rule: return "Rule";
  }
  return "Unknown";
}

std::string_view String(RuleBehavior b) {
  switch (b) {
    case RuleBehavior::Domain: return "Domain";
    case RuleBehavior::IPCIDR: return "IPCIDR";
    case RuleBehavior::Classical: return "Classical";
  }
  return "Unknown";
}

std::string_view String(RuleFormat f) {
  switch (f) {
    case RuleFormat::YamlRule: return "YamlRule";
    case RuleFormat::TextRule: return "TextRule";
  }
  return "Unknown";
}

}  // namespace core::constant::provider
