// A bound on the tasks one QUIC connection runs for what its peer sends
// (received datagrams and streams): a datagram that finds no free slot is
// dropped, a stream waits for one. Any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "core/common/runtime.h"
#include "core/common/sync.h"

namespace core::transport::tuic {

inline constexpr size_t kMaxTasksPerConnection = 256;

class TaskLimit {
 public:
  explicit TaskLimit(size_t max = kMaxTasksPerConnection) : max_(max), freed_(std::make_shared<Event>()) {}

  bool TryAcquire() {
    std::lock_guard lk(mu_);
    if (used_ >= max_) return false;
    used_++;
    return true;
  }
  // Waits for a slot; false when the wait was cancelled.
  Task<bool> Acquire() {
    for (;;) {
      std::shared_ptr<Event> ev;
      {
        std::lock_guard lk(mu_);
        if (used_ < max_) {
          used_++;
          co_return true;
        }
        ev = freed_;
      }
      bool ok = co_await ev->Wait();
      if (!ok) co_return false;
    }
  }
  void Release() {
    std::shared_ptr<Event> ev;
    {
      std::lock_guard lk(mu_);
      used_--;
      ev = std::exchange(freed_, std::make_shared<Event>());
    }
    ev->Set();
  }
  size_t Used() const {
    std::lock_guard lk(mu_);
    return used_;
  }

 private:
  const size_t max_;
  mutable std::mutex mu_;
  size_t used_ = 0;
  std::shared_ptr<Event> freed_;
};

// Gives a slot back when the task that holds it ends, however it ends.
struct TaskSlot {
  std::shared_ptr<TaskLimit> limit;
  ~TaskSlot() {
    if (limit) limit->Release();
  }
};

}  // namespace core::transport::tuic
