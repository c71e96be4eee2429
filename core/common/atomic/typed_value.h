// TypedValue<T>: an atomic cell holding one T, shared between tasks without a
// lock in the steady state.
//
// A cell is empty until something is stored and never becomes empty again.
// Load of an empty cell returns T{}; Swap on an empty cell returns T{} and
// stores; CompareAndSwap on an empty cell is false and stores nothing, even
// when old equals T{}. Every operation is linearizable.
//
// Small trivially copyable values without padding (time points, integers) sit
// in a std::atomic<T>; anything else (texts, shared pointers) is held as an
// atomically swapped std::shared_ptr<const T>, and CompareAndSwap compares
// with T's operator==.
//
// The JSON members are templates so that this header does not pull in the
// JSON library: callers of MarshalJSON/UnmarshalJSON include
// <nlohmann/json.hpp> themselves, and T must have a nlohmann conversion.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "core/common/error.h"

namespace core::atomic {
namespace detail {

template <class T, class = void>
struct InlineCellFits : std::false_type {};
template <class T>
struct InlineCellFits<T, std::enable_if_t<std::is_trivially_copyable_v<T> &&
                                          std::has_unique_object_representations_v<T>>>
    : std::bool_constant<std::atomic<T>::is_always_lock_free> {};

template <class T, bool kInline = InlineCellFits<T>::value>
class Cell;

// Inline storage. The one transition from empty to full is claimed with a
// three-state flag; operations that meet it half done wait for it (once per
// cell lifetime), after which every operation is a single atomic step on v_.
template <class T>
class Cell<T, true> {
 public:
  T Load() const { return state_.load() == kFull ? v_.load() : T{}; }

  void Store(const T& v) {
    if (state_.load() != kFull && ClaimFirst(v)) return;
    v_.store(v);
  }

  T Swap(const T& v) {
    if (state_.load() != kFull && ClaimFirst(v)) return T{};
    return v_.exchange(v);
  }

  bool CompareAndSwap(const T& old, const T& desired) {
    if (state_.load() != kFull) return false;  // empty, or the first store not done yet
    T expected = old;
    return v_.compare_exchange_strong(expected, desired);
  }

 private:
  enum : int { kEmpty = 0, kFilling = 1, kFull = 2 };

  // Stores v as the first value when the cell is empty and returns true;
  // otherwise waits until the first store is visible and returns false.
  bool ClaimFirst(const T& v) {
    int expected = kEmpty;
    if (state_.compare_exchange_strong(expected, kFilling)) {
      v_.store(v);
      state_.store(kFull);
      state_.notify_all();
      return true;
    }
    while (expected != kFull) {
      state_.wait(expected);
      expected = state_.load();
    }
    return false;
  }

  std::atomic<T> v_{T{}};
  std::atomic<int> state_{kEmpty};
};

// Shared storage: a null pointer is the empty cell.
template <class T>
class Cell<T, false> {
 public:
  T Load() const {
    auto p = p_.load();
    return p ? *p : T{};
  }

  void Store(const T& v) { p_.store(std::make_shared<const T>(v)); }

  T Swap(const T& v) {
    auto prev = p_.exchange(std::make_shared<const T>(v));
    return prev ? *prev : T{};
  }

  bool CompareAndSwap(const T& old, const T& desired) {
    auto cur = p_.load();
    std::shared_ptr<const T> next;
    // Retry only when another task replaced the pointer between our check and
    // our swap; the value comparison is made again on what it stored.
    while (cur && *cur == old) {
      if (!next) next = std::make_shared<const T>(desired);
      if (p_.compare_exchange_strong(cur, next)) return true;
    }
    return false;
  }

 private:
  std::atomic<std::shared_ptr<const T>> p_;
};

}  // namespace detail

template <class T>
class TypedValue {
 public:
  TypedValue() = default;  // empty
  explicit TypedValue(const T& v) { value_.Store(v); }
  TypedValue(const TypedValue&) = delete;
  TypedValue& operator=(const TypedValue&) = delete;

  T Load() const { return value_.Load(); }
  void Store(const T& v) { value_.Store(v); }
  T Swap(const T& v) { return value_.Swap(v); }
  bool CompareAndSwap(const T& old, const T& desired) { return value_.CompareAndSwap(old, desired); }

  // The JSON form of Load() (the zero value when empty).
  template <class Json = nlohmann::json>
  std::string MarshalJSON() const {
    return Json(Load()).dump();
  }

  // Reads a JSON value of T and stores it; null stores T{}. On failure the
  // cell is unchanged and the JSON reader's error is returned.
  template <class Json = nlohmann::json>
  Error UnmarshalJSON(std::string_view json) {
    T v{};
    try {
      Json j = Json::parse(json);
      if (!j.is_null()) v = j.template get<T>();
    } catch (const typename Json::exception& e) {
      return Error::New(e.what());
    }
    Store(v);
    return Error();
  }

 private:
  detail::Cell<T> value_;
};

// A new cell with v stored.
template <class T>
TypedValue<T> NewTypedValue(const T& v) {
  return TypedValue<T>(v);
}

}  // namespace core::atomic
