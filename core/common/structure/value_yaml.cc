// YAML to value tree. Kept apart so yaml-cpp stays out of value.h.
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>
#include <fmt/format.h>

#include "core/common/structure/value.h"

namespace core::cfg {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool IsNullText(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Integer forms of the core schema: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+.
bool ResolveInt(std::string_view s, Value* out) {
  int base = 10;
  bool neg = false;
  std::string_view digits = s;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    digits = s.substr(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    digits = s.substr(1);
  }
  if (digits.empty()) return false;
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  if (end != digits.data() + digits.size()) return false;
  if (ec == std::errc::result_out_of_range) return false;  // left to the float reader
  if (ec != std::errc()) return false;
  constexpr uint64_t kMaxInt = std::numeric_limits<int64_t>::max();
  if (neg) {
    if (mag > kMaxInt + 1) return false;
    *out = Value(static_cast<int64_t>(0 - mag));
  } else if (mag > kMaxInt) {
    *out = Value(mag);
  } else {
    *out = Value(static_cast<int64_t>(mag));
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?.inf, .nan.
bool ResolveFloat(std::string_view s, Value* out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    *out = Value(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    *out = Value(std::numeric_limits<double>::quiet_NaN());
    return true;
  }
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != body.size()) return false;
  double d = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Overflow to infinity, underflow to zero, as a YAML reader would.
    const bool tiny = body.find("e-") != std::string_view::npos || body.find("E-") != std::string_view::npos;
    d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return false;
  }
  *out = Value(neg ? -d : d);
  return true;
}

Value ResolvePlain(const std::string& s) {
  if (IsNullText(s)) return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  Value v;
  if (ResolveInt(s, &v) || ResolveFloat(s, &v)) return v;
  return Value(s);
}

// Aliases let a small document stand for an exponentially large tree (each
// alias is expanded here); bound the depth and the number of values so a
// hostile file, such as a fetched provider, cannot exhaust the stack or memory.
constexpr int kMaxDepth = 256;
constexpr size_t kMaxValues = size_t{1} << 21;  // a large rule provider has ~500k

struct Budget {
  size_t values = 0;
};

Result<Value> Convert(const YAML::Node& node, int depth, Budget* budget);

// A hash that agrees with Value's ==: equal values hash alike (0.0 and -0.0
// too); marks are ignored.
size_t HashValue(const Value& v) {
  size_t h = static_cast<size_t>(v.type());
  auto mix = [&h](size_t x) { h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  switch (v.type()) {
    case Value::Type::Null:
      break;
    case Value::Type::Bool:
      mix(v.AsBool());
      break;
    case Value::Type::Int:
      mix(std::hash<int64_t>{}(v.AsInt()));
      break;
    case Value::Type::Uint:
      mix(std::hash<uint64_t>{}(v.AsUint()));
      break;
    case Value::Type::Float:
      mix(v.AsFloat() == 0 ? 0 : std::hash<double>{}(v.AsFloat()));
      break;
    case Value::Type::String:
      mix(std::hash<std::string>{}(v.AsString()));
      break;
    case Value::Type::List:
      for (const auto& item : v.AsList()) mix(HashValue(item));
      break;
    case Value::Type::Map:
      for (const auto& e : v.AsMap()) {
        mix(HashValue(e.key));
        mix(HashValue(e.value));
      }
      break;
  }
  return h;
}

// The keys of a map being built, found by hash, so that the duplicate check
// and the merge cost one lookup per key instead of a scan of the map (a
// fetched document may hold a mapping of 100,000 keys).
class KeyIndex {
 public:
  KeyIndex(const Map* map, size_t expected) : map_(map) { by_hash_.reserve(expected); }

  // False when the map already holds key; otherwise true, and key is taken
  // to be the entry the caller appends next.
  bool Claim(const Value& key) {
    const size_t h = HashValue(key);
    auto [it, end] = by_hash_.equal_range(h);
    for (; it != end; ++it) {
      if ((*map_)[it->second].key == key) return false;
    }
    by_hash_.emplace(h, map_->size());
    return true;
  }

 private:
  const Map* map_;
  std::unordered_multimap<size_t, size_t> by_hash_;  // key hash -> entry index
};

// Adds the entries of a merged map that `out` does not have yet.
void MergeInto(Map* out, KeyIndex* keys, const Map& merged) {
  for (const auto& e : merged) {
    if (keys->Claim(e.key)) out->push_back(e);
  }
}

bool IsMergeKey(const YAML::Node& key) {
  return key.IsScalar() && key.Scalar() == "<<" && (key.Tag() == "?" || key.Tag() == fmt::format("{}merge", kTagPrefix));
}

Error MarkError(const YAML::Node& node, std::string_view what) {
  const auto mark = node.Mark();
  return Error::New(fmt::format("line {} column {}: {}", mark.line + 1, mark.column + 1, what));
}

Result<Value> ConvertMap(const YAML::Node& node, int depth, Budget* budget) {
  Map out;
  KeyIndex keys(&out, node.size());
  std::vector<Value> merge_holders;  // keeps converted merge sources alive
  for (const auto& kv : node) {
    if (IsMergeKey(kv.first)) {
      auto merged = Convert(kv.second, depth + 1, budget);
      if (!merged) return merged.error();
      merge_holders.push_back(std::move(*merged));
      continue;
    }
    auto key = Convert(kv.first, depth + 1, budget);
    if (!key) return key.error();
    if (!keys.Claim(*key)) {
      return MarkError(kv.first, fmt::format("key \"{}\" is written twice in one mapping", KeyText(*key)));
    }
    auto value = Convert(kv.second, depth + 1, budget);
    if (!value) return value.error();
    out.push_back(MapEntry{std::move(*key), std::move(*value)});
  }
  // Explicit keys win over merged ones; among merged maps the earlier wins.
  for (size_t i = 0; i < merge_holders.size(); ++i) {
    const Value& m = merge_holders[i];
    if (m.IsMap()) {
      MergeInto(&out, &keys, m.AsMap());
    } else if (m.IsList()) {
      for (const auto& item : m.AsList()) {
        if (!item.IsMap()) return MarkError(node, "merge key \"<<\" needs a map or a list of maps");
        MergeInto(&out, &keys, item.AsMap());
      }
    } else {
      return MarkError(node, "merge key \"<<\" needs a map or a list of maps");
    }
  }
  return Value(std::move(out));
}

Result<Value> Convert(const YAML::Node& node, int depth, Budget* budget) {
  if (depth > kMaxDepth) return MarkError(node, "nesting too deep");
  if (++budget->values > kMaxValues) return MarkError(node, "document expands to too many values");
  Value v;
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      break;
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      if (tag == "?") {
        v = ResolvePlain(node.Scalar());
      } else if (tag == "!" || tag == fmt::format("{}str", kTagPrefix)) {
        v = Value(node.Scalar());
      } else {
        v = ResolvePlain(node.Scalar());
      }
      break;
    }
    case YAML::NodeType::Sequence: {
      List list;
      list.reserve(node.size());
      for (const auto& item : node) {
        auto converted = Convert(item, depth + 1, budget);
        if (!converted) return converted.error();
        list.push_back(std::move(*converted));
      }
      v = Value(std::move(list));
      break;
    }
    case YAML::NodeType::Map: {
      auto converted = ConvertMap(node, depth, budget);
      if (!converted) return converted.error();
      v = std::move(*converted);
      break;
    }
  }
  const auto mark = node.Mark();
  if (mark.line >= 0) v.SetMark(static_cast<uint32_t>(mark.line + 1), static_cast<uint32_t>(mark.column + 1));
  return v;
}

}  // namespace

Result<Value> FromYAML(const YAML::Node& node) {
  Budget budget;
  return Convert(node, 0, &budget);
}

}  // namespace core::cfg
