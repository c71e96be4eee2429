#include "core/transport/wireguard/device_internal.h"

namespace core::transport::wireguard {

// --- crypto workers ---

namespace {

// Seals or opens one element in place and hands it back to the device.
void Process(Device::Element& e) {
  bool ok = true;
  if (e.outgoing) {
    SealTransport(e.buf.Bytes(), e.key, e.index, e.counter);
  } else {
    ok = OpenTransport(e.buf.Bytes(), e.key);
  }
  Wipe(e.key);
  // The last touch: from here the device's executor owns the element.
  e.state.store(ok ? Device::Element::kDone : Device::Element::kFailed, std::memory_order_release);
}

}  // namespace

Task<void> Device::CryptoWorker(WorkQueue& queue) {
  std::array<Element*, 16> batch;
  for (;;) {
    const size_t n = co_await queue.Pop(batch);
    if (n == 0) co_return;
    for (size_t i = 0; i < n; ++i) Process(*batch[i]);
    completed_->Notify();
  }
}

Task<void> Device::CompletionLoop() {
  std::array<Element*, 16> batch;
  for (;;) {
    TakeCompleted();
    // Help the workers with a batch of each direction; while work is left,
    // look again once the device's other tasks had their turn.
    bool helped = false;
    for (WorkQueue* queue : {encrypt_queue_.get(), decrypt_queue_.get()}) {
      const size_t n = queue->TryPop(batch);
      for (size_t i = 0; i < n; ++i) Process(*batch[i]);
      helped |= n > 0;
    }
    if (helped) {
      TakeCompleted();
      completed_->Notify();
    }
    // Two statements: g++ 12 built `if (!co_await ...) co_return;` in this
    // loop with a frame whose `this` was garbage.
    const bool woken = co_await completed_->Wait();
    if (!woken) co_return;
  }
}

void Device::TakeCompleted() {
  if (closed_) return;
  for (size_t i = 0; i < peers_.size(); ++i) TakeCompleted(*peers_[i]);
  // Removed peers: their elements are only given back.
  std::erase_if(retired_, [](const std::shared_ptr<Peer>& p) {
    for (ElementRing* ring : {&p->outgoing, &p->incoming}) {
      while (!ring->Empty() && ring->Head().state.load(std::memory_order_acquire) != Element::kQueued) {
        ring->Head().buf.Release();
        ring->Head().state.store(Element::kFree, std::memory_order_relaxed);
        ring->Pop();
      }
    }
    return p->outgoing.Empty() && p->incoming.Empty();
  });
}

void Device::TakeCompleted(Peer& peer) {
  bool sent = false;
  while (!peer.outgoing.Empty()) {
    Element& e = peer.outgoing.Head();
    if (e.state.load(std::memory_order_acquire) == Element::kQueued) break;
    pool::Buffer msg = std::move(e.buf);
    e.state.store(Element::kFree, std::memory_order_relaxed);
    peer.outgoing.Pop();
    SendMessage(peer.shared_from_this(), std::move(msg));
    sent = true;
  }
  // Packets that waited for room go now.
  if (sent && !peer.staged.empty()) SendStaged(peer);

  while (!peer.incoming.Empty()) {
    Element& e = peer.incoming.Head();
    const uint8_t state = e.state.load(std::memory_order_acquire);
    if (state == Element::kQueued) break;
    pool::Buffer msg = std::move(e.buf);
    const std::optional<AddrPort> from = e.from;
    const uint32_t index = e.index;
    const uint64_t keypair_id = e.keypair_id;
    e.state.store(Element::kFree, std::memory_order_relaxed);
    peer.incoming.Pop();
    if (state != Element::kDone) continue;  // not authentic
    // The keys may have been replaced or wiped while the message was opened.
    auto it = indices_.find(index);
    if (it == indices_.end() || it->second.peer != &peer || it->second.keypair == nullptr ||
        it->second.keypair->id != keypair_id) {
      continue;
    }
    ReceiveOpened(peer, *it->second.keypair, msg.Bytes(), from);
  }
}

void Device::ClearQueues(Peer& peer) {
  peer.outgoing.Clear();
  peer.incoming.Clear();
}

}  // namespace core::transport::wireguard
