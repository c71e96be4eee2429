// Type descriptions behind the option decoder. C++ has no reflection, so each
// destination type gets one constant TypeInfo: its kind and a few small
// type-erased operations. The decoder itself (decoder.cc) is ordinary code over
// these descriptions, so including the decoder instantiates only these tiny
// functions per field type.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common/structure/value.h"

namespace core::structure {

enum class Kind : uint8_t {
  Bool, Int8, Int16, Int32, Int64, Uint8, Uint16, Uint32, Uint64, Float32, Float64,
  String,
  Slice,      // std::vector
  Map,        // std::map, std::unordered_map
  Ptr,        // std::optional: an optional value held by reference
  Struct,     // a described record
  Interface,  // cfg::Value: receives the source unchanged
  Unsupported,
};

struct RecordInfo;

struct TypeInfo {
  Kind kind;
  std::string_view name;  // kind name used in messages ("uint16", "slice", "array" ...)
  const TypeInfo* elem = nullptr;  // Slice, Ptr: element; Map: value
  const TypeInfo* key = nullptr;   // Map: key
  const RecordInfo& (*record)() = nullptr;  // Struct

  // Every decodable type: a heap object default-constructed, destroyed, and
  // moved into another of the same type.
  void* (*make)() = nullptr;
  void (*destroy)(void*) = nullptr;
  void (*move_assign)(void* dst, void* src) = nullptr;

  void (*resize)(void* list, size_t n) = nullptr;        // Slice
  void* (*at)(void* list, size_t i) = nullptr;           // Slice
  void (*put)(void* map, void* key, void* value) = nullptr;  // Map: moves both in
  void* (*ensure)(void* opt) = nullptr;                  // Ptr: emplaces when empty
};

template <class T>
struct TypeOf;

namespace detail {

template <class T>
void* Make() { return new T(); }
template <class T>
void Destroy(void* p) { delete static_cast<T*>(p); }
template <class T>
void MoveAssign(void* dst, void* src) { *static_cast<T*>(dst) = std::move(*static_cast<T*>(src)); }

template <class T>
constexpr TypeInfo Basic(Kind kind, std::string_view name) {
  TypeInfo t{kind, name};
  t.make = &Make<T>;
  t.destroy = &Destroy<T>;
  t.move_assign = &MoveAssign<T>;
  return t;
}

template <class I>
constexpr Kind IntKind() {
  constexpr Kind kSigned[] = {Kind::Int8, Kind::Int16, Kind::Int32, Kind::Int64};
  constexpr Kind kUnsigned[] = {Kind::Uint8, Kind::Uint16, Kind::Uint32, Kind::Uint64};
  constexpr int idx = sizeof(I) == 1 ? 0 : sizeof(I) == 2 ? 1 : sizeof(I) == 4 ? 2 : 3;
  return std::is_signed_v<I> ? kSigned[idx] : kUnsigned[idx];
}
template <class I>
constexpr std::string_view IntName() {
  constexpr std::string_view kSigned[] = {"int8", "int16", "int32", "int64"};
  constexpr std::string_view kUnsigned[] = {"uint8", "uint16", "uint32", "uint64"};
  constexpr int idx = sizeof(I) == 1 ? 0 : sizeof(I) == 2 ? 1 : sizeof(I) == 4 ? 2 : 3;
  return std::is_signed_v<I> ? kSigned[idx] : kUnsigned[idx];
}

template <class L>
void Resize(void* l, size_t n) { static_cast<L*>(l)->resize(n); }
template <class L>
void* At(void* l, size_t i) { return &(*static_cast<L*>(l))[i]; }
template <class M>
void Put(void* m, void* k, void* v) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  (*static_cast<M*>(m))[std::move(*static_cast<K*>(k))] = std::move(*static_cast<V*>(v));
}
template <class O>
void* Ensure(void* o) {
  auto* opt = static_cast<O*>(o);
  if (!opt->has_value()) opt->emplace();
  return &**opt;
}

template <class M>
constexpr TypeInfo MapInfo() {
  TypeInfo t = Basic<M>(Kind::Map, "map");
  t.key = &TypeOf<typename M::key_type>::info;
  t.elem = &TypeOf<typename M::mapped_type>::info;
  t.put = &Put<M>;
  return t;
}

template <class T>
concept Described = requires { &T::Describe; };

}  // namespace detail

template <class T>
const RecordInfo& RecordOf();

// Primary: records with a Describe member.
template <class T>
struct TypeOf {
  static_assert(detail::Described<T>,
                "not a decodable option type: give the record a static Describe(structure::Fields<T>&)");
  static constexpr TypeInfo info = [] {
    TypeInfo t = detail::Basic<T>(Kind::Struct, "struct");
    t.record = &RecordOf<T>;
    return t;
  }();
};

template <>
struct TypeOf<bool> {
  static constexpr TypeInfo info = detail::Basic<bool>(Kind::Bool, "bool");
};
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct TypeOf<I> {
  static constexpr TypeInfo info = detail::Basic<I>(detail::IntKind<I>(), detail::IntName<I>());
};
template <>
struct TypeOf<float> {
  static constexpr TypeInfo info = detail::Basic<float>(Kind::Float32, "float32");
};
template <>
struct TypeOf<double> {
  static constexpr TypeInfo info = detail::Basic<double>(Kind::Float64, "float64");
};
template <>
struct TypeOf<std::string> {
  static constexpr TypeInfo info = detail::Basic<std::string>(Kind::String, "string");
};
template <>
struct TypeOf<cfg::Value> {
  static constexpr TypeInfo info = detail::Basic<cfg::Value>(Kind::Interface, "interface");
};
template <class E, class A>
struct TypeOf<std::vector<E, A>> {
  using L = std::vector<E, A>;
  static constexpr TypeInfo info = [] {
    TypeInfo t = detail::Basic<L>(Kind::Slice, "slice");
    t.elem = &TypeOf<E>::info;
    t.resize = &detail::Resize<L>;
    t.at = &detail::At<L>;
    return t;
  }();
};
template <class K, class V, class C, class A>
struct TypeOf<std::map<K, V, C, A>> {
  static constexpr TypeInfo info = detail::MapInfo<std::map<K, V, C, A>>();
};
template <class K, class V, class H, class E, class A>
struct TypeOf<std::unordered_map<K, V, H, E, A>> {
  static constexpr TypeInfo info = detail::MapInfo<std::unordered_map<K, V, H, E, A>>();
};
template <class E>
struct TypeOf<std::optional<E>> {
  static constexpr TypeInfo info = [] {
    TypeInfo t = detail::Basic<std::optional<E>>(Kind::Ptr, "ptr");
    t.elem = &TypeOf<E>::info;
    t.ensure = &detail::Ensure<std::optional<E>>;
    return t;
  }();
};
// Types a record may hold but the decoder refuses, by their kind names.
template <class E, size_t N>
struct TypeOf<std::array<E, N>> {
  static constexpr TypeInfo info = detail::Basic<std::array<E, N>>(Kind::Unsupported, "array");
};
template <>
struct TypeOf<std::complex<float>> {
  static constexpr TypeInfo info = detail::Basic<std::complex<float>>(Kind::Unsupported, "complex64");
};
template <>
struct TypeOf<std::complex<double>> {
  static constexpr TypeInfo info = detail::Basic<std::complex<double>>(Kind::Unsupported, "complex128");
};

}  // namespace core::structure
