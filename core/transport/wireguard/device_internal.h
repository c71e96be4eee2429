// The device's private records: keypairs, queue elements, the work queues
// and the peers. Shared by the device's source files only.
#pragma once

#include "core/transport/wireguard/device.h"

namespace core::transport::wireguard {

using MonoTime = TimeSource::MonoTime;

struct Device::Keypair {
  SessionKeys keys;
  uint64_t id = 0;  // never reused: tells a keypair from a later one under the same index
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  bool initiator = false;
  MonoTime created{};
  uint64_t send_counter = 0;
  ReplayFilter replay;
  ~Keypair() { keys.Wipe(); }
};

// One transport message on its way through the crypto workers. The device's
// executor fills it and hands it over through a work queue (whose lock
// orders the writes); the worker that takes it seals or opens the message
// in place, wipes its copy of the key and publishes the result in `state`,
// after which only the device's executor touches it again.
struct Device::Element {
  enum State : uint8_t { kFree, kQueued, kDone, kFailed };
  pool::Buffer buf;
  Key key{};
  uint64_t counter = 0;          // outgoing: the message's nonce
  uint32_t index = 0;            // outgoing: the receiver's index; incoming: ours
  uint64_t keypair_id = 0;       // incoming: the keypair whose key opens it
  std::optional<AddrPort> from;  // incoming: the sender
  bool outgoing = false;
  std::atomic<uint8_t> state{kFree};
  ~Element() { Wipe(key); }
};

// A fixed ring of elements in the order the device queued them.
class ElementRing {
 public:
  bool Empty() const { return size_ == 0; }
  bool Full() const { return size_ == kMaxQueuedElements; }
  size_t Size() const { return size_; }
  // The free slot at the tail, made part of the ring.
  Device::Element& Push() {
    if (!slots_) slots_ = std::make_unique<Device::Element[]>(kMaxQueuedElements);
    Device::Element& e = slots_[(head_ + size_) % kMaxQueuedElements];
    size_++;
    return e;
  }
  Device::Element& Head() { return slots_[head_]; }
  void Pop() {
    head_ = (head_ + 1) % kMaxQueuedElements;
    size_--;
  }
  // Once no worker holds an element: frees every one.
  void Clear() {
    while (!Empty()) {
      Device::Element& e = Head();
      e.buf.Release();
      Wipe(e.key);
      e.state.store(Device::Element::kFree, std::memory_order_relaxed);
      Pop();
    }
  }

 private:
  std::unique_ptr<Device::Element[]> slots_;  // made on first use
  size_t head_ = 0, size_ = 0;
};

// Elements waiting for a worker, shared by every worker of one direction.
// The ring only grows (to the most ever queued), so a busy device does not
// allocate per message. The device's executor helps (TryPop) after each
// push, so a worker is woken only while more elements wait than the awake
// workers and the device's executor together take: with little traffic no
// thread is woken at all. An awake worker looks again before it sleeps, so
// nothing is left behind.
class Device::WorkQueue {
 public:
  explicit WorkQueue(size_t workers) : awake_(workers) {}

  void Push(Element* e) {
    detail::Wakeups wake;  // declared first: resumes after the lock is gone
    std::lock_guard lk(mu_);
    if (size_ == ring_.size()) Grow();
    ring_[(head_ + size_) % ring_.size()] = e;
    size_++;
    if (size_ > awake_ + 1 && waiters_.TakeOne(wake)) awake_++;
  }

  // Up to out.size() elements without waiting.
  size_t TryPop(std::span<Element*> out) {
    std::lock_guard lk(mu_);
    const size_t n = std::min(out.size(), size_);
    for (size_t i = 0; i < n; ++i) {
      out[i] = ring_[head_];
      head_ = (head_ + 1) % ring_.size();
    }
    size_ -= n;
    return n;
  }

  // Up to out.size() elements, a fair share of those waiting; waits while
  // there are none. 0 once the wait is cancelled.
  Task<size_t> Pop(std::span<Element*> out) {
    size_t n = 0;
    for (;;) {
      const bool woken = co_await waiters_.Wait(mu_, [&] {
        if (size_ == 0) {
          awake_--;
          return false;
        }
        const size_t awake = std::max<size_t>(awake_, 1);
        n = std::min({out.size(), size_, (size_ + awake - 1) / awake});
        for (size_t i = 0; i < n; ++i) {
          out[i] = ring_[head_];
          head_ = (head_ + 1) % ring_.size();
        }
        size_ -= n;
        return true;
      });
      if (!woken) co_return 0;
      if (n > 0) co_return n;
    }
  }

  // Once no worker runs.
  void Clear() {
    std::lock_guard lk(mu_);
    head_ = size_ = 0;
  }

 private:
  void Grow() {
    std::vector<Element*> bigger(std::max<size_t>(64, ring_.size() * 2));
    for (size_t i = 0; i < size_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
    ring_.swap(bigger);
    head_ = 0;
  }

  std::mutex mu_;
  std::vector<Element*> ring_;
  size_t head_ = 0, size_ = 0;
  size_t awake_;  // workers not suspended in Pop
  detail::WaiterList waiters_;
};

// Wakes the one task that waits for finished elements. A notification while
// it is busy is kept, so it looks once more before it sleeps.
class Device::Notifier {
 public:
  void Notify() {
    detail::Wakeups wake;
    std::lock_guard lk(mu_);
    if (!waiters_.TakeOne(wake)) pending_ = true;
  }
  // False when the wait was cancelled.
  Task<bool> Wait() {
    return waiters_.Wait(mu_, [this] {
      const bool was = pending_;
      pending_ = false;
      return was;
    });
  }

 private:
  std::mutex mu_;
  bool pending_ = false;
  detail::WaiterList waiters_;
};

struct Device::Peer : std::enable_shared_from_this<Device::Peer> {
  enum class Handshake { kNone, kInitiationSent, kResponseSent };

  Key public_key{};
  Key psk{};
  HashValue mac1_key{};    // mac1 of messages to this peer
  Key cookie_key{};        // opens this peer's cookie replies
  Endpoint endpoint;
  std::chrono::seconds persistent_keepalive{0};
  std::vector<IPPrefix> allowed;

  HandshakeState hs;
  Handshake hs_state = Handshake::kNone;
  std::optional<MonoTime> last_initiation_sent;
  std::optional<MonoTime> last_initiation_consumed;
  Timestamp last_timestamp{};
  MacValue last_mac1{};
  std::optional<MacValue> cookie;
  MonoTime cookie_time{};

  std::unique_ptr<Keypair> current, previous, next;
  std::deque<pool::Buffer> staged;
  ElementRing outgoing, incoming;  // with worker groups: messages at the workers, in order
  int handshake_attempts = 0;
  bool need_another_keepalive = false;

  std::optional<MonoTime> t_retransmit, t_keepalive, t_new_handshake, t_zero_keys, t_persistent;

  std::optional<TimeSource::WallTime> last_handshake;
  uint64_t rx_bytes = 0, tx_bytes = 0, handshakes = 0;

  ~Peer() {
    Wipe(psk);
    hs.Wipe();
  }
};

}  // namespace core::transport::wireguard
