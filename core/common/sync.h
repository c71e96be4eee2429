// Coroutine-aware synchronisation: Event, AsyncMutex and WaitGroup.
//
// All three are thread-safe. A waiting coroutine is suspended, never blocks
// its thread, and is resumed on its own executor. Every wait honours asio's
// per-operation cancellation (so `co_await (ev.Wait() || timer.async_wait())`
// works): a cancelled wait returns false and leaves no trace. An object must
// outlive the coroutines that wait on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "core/common/runtime.h"

namespace core {

namespace detail {
struct WaiterOp;  // one suspended waiter

// Waiters taken off a list under the owner's mutex, resumed by Resume() once
// that mutex is released: a woken waiter may destroy the owner at once, so
// the waker must not touch it (nor unlock its mutex) after waking anyone.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() { Resume(); }
  // Posts every taken waiter's completion; touches nothing of the owner.
  void Resume();

 private:
  friend class WaiterList;
  std::vector<std::shared_ptr<WaiterOp>> ops_;
};

// Suspended waiters of one synchronisation object, guarded by the owner's mutex.
class WaiterList {
 public:
  // Suspends the caller unless try_take() (called under mu) succeeds.
  // Returns true when woken or taken at once, false when cancelled.
  template <class TryTake>
  Task<bool> Wait(std::mutex& mu, TryTake try_take);
  // Under the owner's mutex: moves the oldest waiter to out; false when none waits.
  bool TakeOne(Wakeups& out);
  // Under the owner's mutex: moves every waiter to out.
  void TakeAll(Wakeups& out);
  bool Empty() const { return ops_.empty(); }

 private:
  Task<bool> Suspend(std::mutex& mu, bool (*try_take)(void*), void* arg);
  std::list<std::shared_ptr<WaiterOp>> ops_;
};

template <class TryTake>
Task<bool> WaiterList::Wait(std::mutex& mu, TryTake try_take) {
  // A coroutine of its own so that try_take lives in this frame while suspended.
  co_return co_await Suspend(mu, [](void* p) { return (*static_cast<TryTake*>(p))(); }, &try_take);
}
}  // namespace detail

// Suspends the calling coroutine for d on its own executor. Honours asio
// cancellation (a cancelled sleep simply returns early).
Task<void> Sleep(std::chrono::steady_clock::duration d);

// A one-shot event: once Set, every current and later Wait returns true.
class Event {
 public:
  void Set();
  bool IsSet() const;
  // True when the event is set; false when the wait was cancelled first.
  Task<bool> Wait();

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  detail::WaiterList waiters_;
};

// A mutex for coroutines that may hold it across co_await. FIFO hand-over.
class AsyncMutex {
 public:
  // True once the lock is held; false when the wait was cancelled (not held).
  Task<bool> Lock();
  bool TryLock();
  // Hands the lock to the oldest waiter, or frees it.
  void Unlock();

  // RAII holder from ScopedLock(); owns the lock when Owns() is true.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { Release(); }
    bool Owns() const { return m_ != nullptr; }
    void Release();

   private:
    AsyncMutex* m_ = nullptr;
  };
  // A guard that owns the lock, or an empty one when the wait was cancelled.
  Task<Guard> ScopedLock();

 private:
  std::mutex mu_;
  bool locked_ = false;
  detail::WaiterList waiters_;
};

// Counts outstanding work; Wait returns once the count is back at zero.
class WaitGroup {
 public:
  void Add(int64_t delta);
  void Done() { Add(-1); }
  int64_t Count() const;
  // True when the count is zero; false when the wait was cancelled first.
  Task<bool> Wait();

 private:
  mutable std::mutex mu_;
  int64_t count_ = 0;
  detail::WaiterList waiters_;
};

}  // namespace core
