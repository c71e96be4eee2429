// Typed atomic cells for flags and counters shared between tasks.
//
// Every operation is one sequentially consistent atomic step; no cell takes a
// lock. Each cell has a text form (String) and a JSON form (MarshalJSON /
// UnmarshalJSON). UnmarshalJSON stores nothing and returns the JSON reader's
// error when the text does not read as the cell's type; JSON null reads as the
// zero value and is stored.
//
// Text cells and other non-integer values live in typed_value.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/common/error.h"

namespace core::atomic {

class Bool {
 public:
  Bool() = default;
  explicit Bool(bool v) : v_(v) {}
  Bool(const Bool&) = delete;
  Bool& operator=(const Bool&) = delete;

  bool Load() const { return v_.load(); }
  void Store(bool v) { v_.store(v); }
  bool Swap(bool v) { return v_.exchange(v); }
  // Sets desired when the value equals old; returns whether it did.
  bool CompareAndSwap(bool old, bool desired) { return v_.compare_exchange_strong(old, desired); }

  // "true" or "false", as text and as JSON.
  std::string String() const;
  std::string MarshalJSON() const;
  Error UnmarshalJSON(std::string_view json);

 private:
  std::atomic<bool> v_{false};
};

namespace detail {

// One integer cell; Int32, Int64 and Uint32 below are its three instances.
// Add wraps at the type's width (atomic arithmetic is defined to wrap, signed
// types included).
template <class T>
class IntCell {
 public:
  IntCell() = default;
  explicit IntCell(T v) : v_(v) {}
  IntCell(const IntCell&) = delete;
  IntCell& operator=(const IntCell&) = delete;

  T Load() const { return v_.load(); }
  void Store(T v) { v_.store(v); }
  T Swap(T v) { return v_.exchange(v); }
  bool CompareAndSwap(T old, T desired) { return v_.compare_exchange_strong(old, desired); }
  // Adds delta and returns the new value. The sum is recomputed in unsigned
  // arithmetic so that the wrap is defined here too.
  T Add(T delta) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(v_.fetch_add(delta)) + static_cast<U>(delta));
  }

  // The value in decimal, "-" for negatives; the JSON form is the same number.
  std::string String() const;
  std::string MarshalJSON() const;
  // Reads a JSON integer that fits the type; anything else (a fraction, an
  // exponent, a value out of range, another JSON type) is refused.
  Error UnmarshalJSON(std::string_view json);

 private:
  std::atomic<T> v_{0};
};

extern template class IntCell<int32_t>;
extern template class IntCell<int64_t>;
extern template class IntCell<uint32_t>;

}  // namespace detail

using Int32 = detail::IntCell<int32_t>;
using Int64 = detail::IntCell<int64_t>;
using Uint32 = detail::IntCell<uint32_t>;

// The cells cannot be copied or moved; guaranteed copy elision lets these
// constructors return them by value.
inline Bool NewBool(bool v) { return Bool(v); }
inline Int32 NewInt32(int32_t v) { return Int32(v); }
inline Int64 NewInt64(int64_t v) { return Int64(v); }

}  // namespace core::atomic
