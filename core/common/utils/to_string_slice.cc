#include "core/common/utils/to_string_slice.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace core::utils {
namespace {

// A float in its shortest round-trip digits, written plainly for decimal
// exponents -4 to 5 and in exponent form ("1e+06", "1.5e-07") otherwise,
// which is how configuration tools commonly print floats with %v.
std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // e.g. "-1.2345e+06"
  const size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    // At least two exponent digits, as the usual float printers write them.
    std::string mantissa(sci.substr(0, e));
    return fmt::format("{}e{}{:02d}", mantissa, exp < 0 ? '-' : '+', std::abs(exp));
  }
  auto fixed = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

}  // namespace

std::string ValueText(const cfg::Value& value) {
  using Type = cfg::Value::Type;
  switch (value.type()) {
    case Type::Null: return "<nil>";
    case Type::Bool: return value.AsBool() ? "true" : "false";
    case Type::Int: return fmt::format("{}", value.AsInt());
    case Type::Uint: return fmt::format("{}", value.AsUint());
    case Type::Float: return FloatText(value.AsFloat());
    case Type::String: return value.AsString();
    case Type::List: {
      std::string out = "[";
      for (const auto& v : value.AsList()) {
        if (out.size() > 1) out += ' ';
        out += ValueText(v);
      }
      return out + "]";
    }
    case Type::Map: {
      // Entries sorted by key text, so the form does not depend on the order written.
      std::vector<std::pair<std::string, std::string>> entries;
      for (const auto& e : value.AsMap()) entries.emplace_back(ValueText(e.key), ValueText(e.value));
      std::sort(entries.begin(), entries.end());
      std::string out = "map[";
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ' ';
        out += entries[i].first + ":" + entries[i].second;
      }
      return out + "]";
    }
  }
  return {};
}

Result<std::vector<std::string>> ToStringSlice(const cfg::Value& value) {
  if (value.IsString()) return std::vector<std::string>{value.AsString()};
  if (!value.IsList()) return Error::New("value format error, must be string or array");
  std::vector<std::string> out;
  out.reserve(value.AsList().size());
  for (const auto& v : value.AsList()) out.push_back(ValueText(v));
  return out;
}

}  // namespace core::utils
