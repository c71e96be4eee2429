// A generic pool of reusable elements (connections a protocol keeps open
// between requests): a queue of idle elements that Get takes from, oldest
// first, and Put gives back to; an empty queue makes a new element with the
// factory. Elements idle for longer than the age limit, elements put back to
// a full queue, and the idle elements left when the pool goes away are handed
// to the evict function (which closes them).
//
// The pool may be used from any thread. Ages are measured on the pool's time
// source (the real clock unless WithTimeSource gives another).
//
// This shares the namespace of the byte-buffer pool (core/common/pool); the
// names do not overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/common/clock.h"
#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/runtime.h"

namespace core::pool {

template <class T>
using Factory = std::function<Task<Result<T>>(ContextPtr)>;

// The pool under construction, adjusted by the options.
template <class T>
struct pool {
  size_t size = 10;  // capacity of the idle queue
  Factory<T> factory;
  std::function<void(T)> evict;  // may be empty
  int64_t maxAge = 0;            // milliseconds; 0: no limit
  TimeSourcePtr clock;           // null: the real clock
};

template <class T>
using Option = std::function<void(pool<T>&)>;

template <class T>
Option<T> WithSize(size_t n) {
  return [n](pool<T>& p) { p.size = n; };
}
template <class T>
Option<T> WithAge(int64_t ms) {
  return [ms](pool<T>& p) { p.maxAge = ms; };
}
template <class T>
Option<T> WithEvict(std::function<void(T)> f) {
  return [f = std::move(f)](pool<T>& p) { p.evict = f; };
}
template <class T>
Option<T> WithTimeSource(TimeSourcePtr clock) {
  return [clock = std::move(clock)](pool<T>& p) { p.clock = clock; };
}

// True when an element put back at `put` has been idle, at `now`, for more
// than max_age_ms whole milliseconds (never for max_age_ms <= 0).
bool Expired(TimeSource::MonoTime now, TimeSource::MonoTime put, int64_t max_age_ms);

template <class T>
struct entry {
  T elm;
  TimeSource::MonoTime time;
};

template <class T>
class Pool {
 public:
  explicit Pool(pool<T> p) : p_(std::move(p)) {
    if (!p_.clock) p_.clock = RealTime();
  }
  // The idle elements go to evict; an element lent out and put back later
  // meets a pool that no longer exists, so its owner keeps a reference to
  // the pool for as long as it may put back.
  ~Pool() {
    std::deque<entry<T>> idle;
    {
      std::lock_guard<std::mutex> lock(mu_);
      idle.swap(ch_);
    }
    for (entry<T>& e : idle) Discard(std::move(e.elm));
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Task<Result<T>> Get() { return GetContext(Context::Background()); }

  // The oldest idle element that is not too old, else a new one from the
  // factory under ctx (whose error is returned as it is).
  Task<Result<T>> GetContext(ContextPtr ctx) {
    const TimeSource::MonoTime now = p_.clock->Monotonic();
    for (;;) {
      std::optional<entry<T>> e;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!ch_.empty()) {
          e.emplace(std::move(ch_.front()));
          ch_.pop_front();
        }
      }
      if (!e) break;
      if (Expired(now, e->time, p_.maxAge)) {
        Discard(std::move(e->elm));
        continue;
      }
      co_return std::move(e->elm);
    }
    Task<Result<T>> made = p_.factory(std::move(ctx));
    co_return co_await std::move(made);
  }

  // Queues elm as idle from now on; with the queue full, evicts it instead.
  void Put(T elm) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (ch_.size() < p_.size) {
        ch_.push_back(entry<T>{std::move(elm), p_.clock->Monotonic()});
        return;
      }
    }
    Discard(std::move(elm));
  }

  // Elements idle in the queue now.
  size_t Idle() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ch_.size();
  }

 private:
  void Discard(T elm) {
    if (p_.evict) p_.evict(std::move(elm));
  }

  pool<T> p_;
  mutable std::mutex mu_;
  std::deque<entry<T>> ch_;
};

template <class T>
std::unique_ptr<Pool<T>> New(Factory<T> factory, const std::vector<Option<T>>& options = {}) {
  pool<T> p;
  p.factory = std::move(factory);
  for (const Option<T>& o : options) o(p);
  return std::make_unique<Pool<T>>(std::move(p));
}

}  // namespace core::pool
