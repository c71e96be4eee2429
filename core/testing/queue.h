// A tunnel queue that keeps what listeners hand over, for tests that check
// the connection contexts and packet adapters a listener makes.
//
//   auto q = std::make_shared<test::RecordingQueue<constant::ConnContextPtr>>();
//   ... listener::New(addr, q) ...
//   ASSERT_TRUE(test::WaitUntil([&] { return q->Size() == 1; }));
#pragma once

#include <mutex>
#include <vector>

#include "core/constant/inbound.h"

namespace core::test {

template <class T>
class RecordingQueue final : public constant::QueueSender<T> {
 public:
  Task<void> Send(T item) override {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    co_return;
  }
  std::vector<T> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::mutex mu_;
  std::vector<T> items_;
};

using ConnRecorder = RecordingQueue<constant::ConnContextPtr>;
using PacketRecorder = RecordingQueue<constant::PacketAdapterPtr>;

}  // namespace core::test
