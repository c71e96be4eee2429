// A bounded queue between tasks: senders either wait for room (Send) or are
// refused at once (TrySend); receivers wait for an item. Thread-safe; waiting
// suspends the coroutine and honours asio cancellation.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "core/common/runtime.h"
#include "core/common/sync.h"

namespace core::tunnel {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends item unless the queue is full; false (item untouched) when full.
  bool TrySend(T& item) {
    detail::Wakeups wake;  // declared first: resumes after the lock is gone
    std::lock_guard lk(mu_);
    if (items_.size() >= cap_) return false;
    items_.push_back(std::move(item));
    WakeReceiver(wake);
    return true;
  }

  // Appends item, waiting while the queue is full. False when the wait was
  // cancelled first (item not queued).
  Task<bool> Send(T item) {
    if (TrySend(item)) co_return true;  // no trip through the executor
    HandOn hand_on(this, &senders_);
    for (;;) {
      detail::Wakeups wake;
      bool pushed = false;
      const bool ok = co_await WaitPush(item, pushed, wake);
      hand_on.woken = false;  // the attempt ran: the wake-up was used
      if (pushed) co_return true;
      if (!ok) co_return false;
      // Woken because room was made; another sender may take it first.
      hand_on.woken = true;
    }
  }

  // The oldest item, waiting while the queue is empty; nullopt when the wait
  // was cancelled first.
  Task<std::optional<T>> Receive() {
    if (std::optional<T> out = TryReceive()) co_return out;  // no trip through the executor
    HandOn hand_on(this, &receivers_);
    for (;;) {
      detail::Wakeups wake;
      std::optional<T> out;
      const bool ok = co_await WaitPop(out, wake, hand_on.woken);
      hand_on.woken = false;
      if (out) co_return out;
      if (!ok) co_return std::nullopt;
      hand_on.woken = true;
    }
  }

  // The oldest item without waiting; nullopt when empty.
  std::optional<T> TryReceive() {
    detail::Wakeups wake;  // declared first: resumes after the lock is gone
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    senders_.TakeOne(wake);
    return out;
  }

  size_t Len() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  // Plain functions returning the awaitable, so the lambdas are not
  // temporaries inside a co_await expression.
  Task<bool> WaitPush(T& item, bool& pushed, detail::Wakeups& wake) {
    return senders_.Wait(mu_, [this, &item, &pushed, &wake] {
      if (items_.size() >= cap_) return false;
      items_.push_back(std::move(item));
      pushed = true;
      WakeReceiver(wake);
      return true;
    });
  }
  Task<bool> WaitPop(std::optional<T>& out, detail::Wakeups& wake, bool woken) {
    return receivers_.Wait(mu_, [this, &out, &wake, woken] {
      if (woken && recv_wakes_ > 0) --recv_wakes_;  // this attempt uses its wake-up
      if (items_.empty()) return false;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      senders_.TakeOne(wake);
      // Items that arrived while this receiver was being woken woke no one:
      // hand them to the next.
      if (!items_.empty()) WakeReceiver(wake);
      return true;
    });
  }

  // Under mu_: wakes a waiting receiver unless one was woken and has not run
  // yet; that one takes what arrived meanwhile, and the receivers it
  // drains into do not pay a thread wake-up per item.
  void WakeReceiver(detail::Wakeups& wake) {
    if (recv_wakes_ == 0 && receivers_.TakeOne(wake)) ++recv_wakes_;
  }

  // A waiter that was woken but ends (cancelled) before it tries again
  // passes the wake-up on, so the room or item it was woken for does not sit
  // unused while others wait.
  struct HandOn {
    HandOn(BoundedQueue* q, detail::WaiterList* list) : q(q), list(list) {}
    HandOn(const HandOn&) = delete;
    HandOn& operator=(const HandOn&) = delete;
    ~HandOn() {
      if (!woken) return;
      detail::Wakeups wake;  // declared first: resumes after the lock is gone
      std::lock_guard lk(q->mu_);
      if (list == &q->senders_) {
        if (q->items_.size() < q->cap_) list->TakeOne(wake);
        return;
      }
      if (q->recv_wakes_ > 0) --q->recv_wakes_;
      if (!q->items_.empty()) q->WakeReceiver(wake);
    }
    BoundedQueue* q;
    detail::WaiterList* list;
    bool woken = false;
  };

  const size_t cap_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  detail::WaiterList senders_;    // waiting for room
  detail::WaiterList receivers_;  // waiting for an item
  size_t recv_wakes_ = 0;         // receivers woken that have not tried again yet
};

}  // namespace core::tunnel
