// Kinds of providers and of what they read. Every enumeration is a signed
// integer; a value outside its table prints "Unknown".
#pragma once

#include <string_view>

namespace core::constant::provider {

// Where a provider's raw bytes come from.
enum class VehicleType : int { File = 0, HTTP = 1, Compatible = 2 };

enum class ProviderType : int { Proxy = 0, Rule = 1 };

// What a rule provider's entries are.
enum class RuleBehavior : int { Domain = 0, IPCIDR = 1, Classical = 2 };

// How a rule provider's file is written.
enum class RuleFormat : int { YamlRule = 0, TextRule = 1 };

std::string_view String(VehicleType v);
std::string_view String(ProviderType t);
std::string_view String(RuleBehavior b);
std::string_view String(RuleFormat f);

}  // namespace core::constant::provider
