// The configuration value tree: what a configuration reader hands to the
// option decoder. A value is null, a boolean, a signed or unsigned 64-bit
// integer, a 64-bit float, a text, a list, or a map that keeps the order of its
// keys as they were written. Map keys are values themselves (YAML allows
// non-text keys); the decoder only matches text keys by name.
//
// Values converted from YAML remember the line and column they came from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/common/error.h"

namespace YAML {
class Node;
}  // namespace YAML

namespace core::cfg {

class Value;
struct MapEntry;
using List = std::vector<Value>;
// Insertion-ordered; lookups are linear, which is faster than hashing for the
// few dozen keys of a configuration entry.
using Map = std::vector<MapEntry>;

class Value {
 public:
  enum class Type : uint8_t { Null, Bool, Int, Uint, Float, String, List, Map };

  Value() = default;
  // Defined below MapEntry: constructing the variant needs the complete
  // entry type (clang checks it where the body is written).
  Value(std::nullptr_t);                                      // NOLINT: implicit on purpose
  Value(bool b);                                              // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
  Value(I i);                                                 // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
  Value(I i);                                                 // NOLINT
  Value(double d);                                            // NOLINT
  Value(std::string s);                                       // NOLINT
  Value(std::string_view s);                                  // NOLINT
  Value(const char* s);                                       // NOLINT
  Value(cfg::List l);                                         // NOLINT
  Value(cfg::Map m);                                          // NOLINT

  Type type() const { return static_cast<Type>(v_.index()); }
  bool IsNull() const { return type() == Type::Null; }
  bool IsString() const { return type() == Type::String; }
  bool IsList() const { return type() == Type::List; }
  bool IsMap() const { return type() == Type::Map; }

  // Accessors; calling one for another type is a programmer error
  // (std::bad_variant_access).
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const cfg::List& AsList() const { return std::get<cfg::List>(v_); }
  cfg::List& AsList() { return std::get<cfg::List>(v_); }
  const cfg::Map& AsMap() const { return std::get<cfg::Map>(v_); }
  cfg::Map& AsMap() { return std::get<cfg::Map>(v_); }

  // The map entry whose key is exactly the text key; nullptr when there is
  // none or this is not a map.
  const Value* Find(std::string_view key) const;

  // The kind name used in decoder messages: invalid (null), bool, int,
  // uint64, float64, string, slice, map.
  std::string_view KindName() const;

  // Where the value was written, 1-based; 0 when unknown.
  uint32_t Line() const { return line_; }
  uint32_t Column() const { return column_; }
  void SetMark(uint32_t line, uint32_t column) {
    line_ = line;
    column_ = column;
  }

  // Structural equality; marks are ignored.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, cfg::List, cfg::Map> v_;
  uint32_t line_ = 0;
  uint32_t column_ = 0;
};

struct MapEntry {
  Value key;
  Value value;
  friend bool operator==(const MapEntry& a, const MapEntry& b) {
    return a.key == b.key && a.value == b.value;
  }
};

inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
Value::Value(I i) : v_(static_cast<int64_t>(i)) {}
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
Value::Value(I i) : v_(static_cast<uint64_t>(i)) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(cfg::List l) : v_(std::move(l)) {}
inline Value::Value(cfg::Map m) : v_(std::move(m)) {}
inline bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

// Writes a scalar key as text, as decoder paths show map keys.
std::string KeyText(const Value& key);

// Converts a YAML node. Plain scalars are typed by the YAML 1.2 core schema
// (null, true/false, decimal, 0o and 0x integers, floats with .inf and .nan);
// quoted scalars and those tagged !!str stay text. Integers beyond int64 but
// within uint64 become Uint. Merge keys ("<<" with a map or a list of maps)
// add the merged entries that the mapping does not set itself. A key written
// twice in one mapping is an error, since yaml-cpp would silently keep both.
Result<Value> FromYAML(const YAML::Node& node);

}  // namespace core::cfg
