/*
 * Looks up map entries by text key and turns kinds and keys into words for messages. The kind is
 * tested before the matching accessor is called, so none of them throws here.
 */
#include "core/common/structure/value.h"

#include <fmt/format.h>

namespace core::cfg {

// Scans in stored order. The result points into this map's own entries, so adding to the map can
// leave it dangling.
const Value* Value::Find(std::string_view key) const {
  if (!IsMap()) return nullptr;
  for (const auto& e : AsMap()) {
    if (e.key.IsString() && e.key.AsString() == key) return &e.value;
  }
  return nullptr;
}

std::string_view Value::KindName() const {
  switch (type()) {
    case Type::Null: return "invalid";
    case Type::Bool: return "bool";
    case Type::Int: return "int";
    case Type::Uint: return "uint64";
    case Type::Float: return "float64";
    case Type::String: return "string";
    case Type::List: return "slice";
    case Type::Map: return "map";
  }
  return "invalid";
}

// Not unique: the integer 1 and the text "1" both give 1, so compare keys as values.
std::string KeyText(const Value& key) {
  switch (key.type()) {
    case Value::Type::Null: return "<nil>";
    case Value::Type::Bool: return key.AsBool() ? "true" : "false";
    case Value::Type::Int: return fmt::format("{}", key.AsInt());
    case Value::Type::Uint: return fmt::format("{}", key.AsUint());
    case Value::Type::Float: return fmt::format("{}", key.AsFloat());
    case Value::Type::String: return key.AsString();
    case Value::Type::List: return "[...]";
    case Value::Type::Map: return "{...}";
  }
  return {};
}

}  // namespace core::cfg
