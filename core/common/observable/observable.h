// A fan-out stream: one source, any number of subscribers, each with a
// bounded buffer of its own.
//
// Publish hands one item to every subscriber in turn while holding the
// stream's lock, so items reach each subscriber in publishing order. A full
// subscriber makes Publish wait (the item is never dropped), so a subscriber
// must keep reading, and must not read from a thread that publishes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/common/error.h"
#include "core/common/sync.h"

namespace core::observable {

extern const Error ErrObservableClosed;  // "observable is closed"

inline constexpr size_t kSubscriberBuffer = 200;

template <class T>
class Subscriber {
 public:
  // Queues item, waiting while the buffer is full. Dropped after Close.
  void Emit(T item) {
    core::detail::Wakeups wake;  // declared first: resumes after the lock is gone
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || queue_.size() < kSubscriberBuffer; });
    if (closed_) return;
    queue_.push_back(std::move(item));
    waiters_.TakeAll(wake);
  }

  // The next item, or nothing once the subscriber is closed and drained.
  // Suspends the calling coroutine while the buffer is empty.
  Task<std::optional<T>> Next() {
    while (true) {
      bool ready = co_await waiters_.Wait(mu_, [this] { return closed_ || !queue_.empty(); });
      if (!ready) co_return std::nullopt;  // the wait itself was cancelled
      std::unique_lock lk(mu_);
      if (!queue_.empty()) {
        T item = std::move(queue_.front());
        queue_.pop_front();
        not_full_.notify_one();
        co_return item;
      }
      if (closed_) co_return std::nullopt;
    }
  }

  // A queued item without waiting.
  std::optional<T> TryNext() {
    std::lock_guard lk(mu_);
    if (queue_.empty()) return std::nullopt;
    T item = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return item;
  }

  // Closes the first time; later calls do nothing. Queued items stay readable.
  void Close() {
    core::detail::Wakeups wake;  // declared first: resumes after the lock is gone
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    ++close_count_;
    not_full_.notify_all();
    waiters_.TakeAll(wake);
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  int CloseCount() const {
    std::lock_guard lk(mu_);
    return close_count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::deque<T> queue_;
  bool closed_ = false;
  int close_count_ = 0;
  core::detail::WaiterList waiters_;
};

template <class T>
using Subscription = std::shared_ptr<Subscriber<T>>;

template <class T>
class Observable {
 public:
  Result<Subscription<T>> Subscribe() {
    std::lock_guard lk(mu_);
    if (done_) return ErrObservableClosed;
    auto sub = std::make_shared<Subscriber<T>>();
    listeners_.emplace(sub.get(), sub);
    count_.store(listeners_.size(), std::memory_order_relaxed);
    return sub;
  }

  // Removes and closes a subscription; an unknown one is ignored.
  void UnSubscribe(const Subscription<T>& sub) {
    std::lock_guard lk(mu_);
    auto it = listeners_.find(sub.get());
    if (it == listeners_.end()) return;
    it->second->Close();
    listeners_.erase(it);
    count_.store(listeners_.size(), std::memory_order_relaxed);
  }

  // Hands item to every subscriber, one at a time, waiting for full ones.
  void Publish(const T& item) {
    std::lock_guard lk(mu_);
    if (done_) return;
    for (auto& [key, sub] : listeners_) sub->Emit(item);
  }

  // The source has ended: every subscriber is closed once; the records stay.
  void Close() {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    for (auto& [key, sub] : listeners_) sub->Close();
  }

  // Cheap check for callers that can skip building an item nobody reads.
  bool HasSubscribers() const { return count_.load(std::memory_order_relaxed) != 0 && !done_flag(); }

 private:
  bool done_flag() const {
    std::lock_guard lk(mu_);
    return done_;
  }
  mutable std::mutex mu_;
  std::unordered_map<const Subscriber<T>*, Subscription<T>> listeners_;
  std::atomic<size_t> count_{0};
  bool done_ = false;
};

}  // namespace core::observable
