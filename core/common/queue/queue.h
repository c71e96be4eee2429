// Queue: a list guarded by a read-write lock, added to at the back and taken
// from the front. Every operation takes the lock, so any thread may call it.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace core::queue {

template <class T>
class Queue {
 public:
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends the items in order; with no items it does nothing.
  template <class... U>
  void Put(U&&... items) {
    if constexpr (sizeof...(items) > 0) {
      std::unique_lock lk(lock_);
      (items_.emplace_back(std::forward<U>(items)), ...);
    }
  }

  // Removes and returns the oldest item; T{} when empty.
  T Pop() {
    std::unique_lock lk(lock_);
    if (items_.empty()) return T{};
    T head = std::move(items_.front());
    items_.pop_front();
    return head;
  }

  // The newest item; T{} when empty.
  T Last() const {
    std::shared_lock lk(lock_);
    return items_.empty() ? T{} : items_.back();
  }

  // Every item, oldest first.
  std::vector<T> Copy() const {
    std::shared_lock lk(lock_);
    return std::vector<T>(items_.begin(), items_.end());
  }

  size_t Len() const {
    std::unique_lock lk(lock_);
    return items_.size();
  }

 private:
  std::deque<T> items_;  // oldest first
  mutable std::shared_mutex lock_;
};

// A new, empty queue. The hint is accepted for callers that know their size;
// a deque grows in blocks and needs no reservation.
template <class T>
std::unique_ptr<Queue<T>> New(size_t /*hint*/ = 0) {
  return std::make_unique<Queue<T>>();
}

}  // namespace core::queue
