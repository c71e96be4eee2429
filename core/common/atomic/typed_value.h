// TypedValue<T>: an atomic cell holding one T, shared between tasks; no
// operation sleeps on a mutex.
//
// A cell is empty until something is stored and never becomes empty again.
// Load of an empty cell returns T{}; Swap on an empty cell returns T{} and
// stores; CompareAndSwap on an empty cell is false and stores nothing, even
// when old equals T{}. Every operation is linearizable.
//
// Small trivially copyable values without padding (time points, integers) sit
// in a std::atomic<T>; anything else (texts, shared pointers) is held as a
// std::shared_ptr<const T> swapped under a per-cell spin guard that covers only
// the pointer copy, and CompareAndSwap compares with T's operator==.
//
// The JSON members are templates so that this header does not pull in the
// JSON library: callers of MarshalJSON/UnmarshalJSON include
// <nlohmann/json.hpp> themselves, and T must have a nlohmann conversion.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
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

// Shared storage: a null pointer is the empty cell. The pointer is guarded by
// a one-bit spin guard held only to copy or swap the pointer (and, in
// CompareAndSwap, to compare the held value); values are built and destroyed
// outside it. std::atomic<std::shared_ptr> is not used: libstdc++ 12 releases
// its internal lock with relaxed order after a load, a data race that
// ThreadSanitizer reports.
template <class T>
class Cell<T, false> {
 public:
  T Load() const {
    std::shared_ptr<const T> p;
    {
      Guard g(busy_);
      p = p_;
    }
    return p ? *p : T{};
  }

  void Store(const T& v) { Exchange(std::make_shared<const T>(v)); }

  T Swap(const T& v) {
    auto prev = Exchange(std::make_shared<const T>(v));
    return prev ? *prev : T{};
  }

  bool CompareAndSwap(const T& old, const T& desired) {
    auto next = std::make_shared<const T>(desired);
    {
      Guard g(busy_);
      if (!p_ || !(*p_ == old)) return false;
      p_.swap(next);
    }
    return true;  // the previous value is released here, outside the guard
  }

 private:
  class Guard {
   public:
    explicit Guard(std::atomic_flag& f) : f_(f) {
      while (f_.test_and_set(std::memory_order_acquire)) {
        while (f_.test(std::memory_order_relaxed)) std::this_thread::yield();
      }
    }
    ~Guard() { f_.clear(std::memory_order_release); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    std::atomic_flag& f_;
  };

  std::shared_ptr<const T> Exchange(std::shared_ptr<const T> next) {
    Guard g(busy_);
    p_.swap(next);
    return next;
  }

  mutable std::atomic_flag busy_;
  std::shared_ptr<const T> p_;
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
