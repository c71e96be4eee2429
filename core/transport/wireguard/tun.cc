/*
 * Packets cross PacketPipe through two independent queues: Inject feeds the one ReadPacket waits
 * on, and WritePacket fills the one handed out as Delivered. Each queue guards its items and
 * closed flag with its own mutex. Closing refuses new packets but leaves those already queued to
 * be taken.
 */
#include "core/transport/wireguard/tun.h"

namespace core::transport::wireguard {

void PacketQueue::Push(pool::Buffer b) {
  // Declared before the lock, so it is destroyed only after the mutex is released.
  detail::Wakeups wake;
  std::lock_guard lock(mu_);
  // Dropped silently: WritePacket still reports success after Close.
  if (closed_) return;
  items_.push_back(std::move(b));
  waiters_.TakeOne(wake);
}

Task<pool::Buffer> PacketQueue::Pop() {
  pool::Buffer out;
  bool done = false;
  // A wake-up only says that something changed: take under the lock again.
  while (!done) {
    if (!co_await waiters_.Wait(mu_, [&] {
          if (!items_.empty()) {
            out = std::move(items_.front());
            items_.pop_front();
            done = true;
          } else if (closed_) {
            // Reached only when empty: with two packets queued at Close, the third Pop returns
            // null.
            done = true;
          }
          return done;
        })) {
      break;  // cancelled
    }
  }
  co_return out;
}

std::optional<pool::Buffer> PacketQueue::TryPop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  pool::Buffer b = std::move(items_.front());
  items_.pop_front();
  return b;
}

size_t PacketQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

void PacketQueue::Close() {
  detail::Wakeups wake;
  std::lock_guard lock(mu_);
  closed_ = true;
  waiters_.TakeAll(wake);
}

Task<Result<pool::Buffer>> PacketPipe::ReadPacket() {
  pool::Buffer b = co_await outgoing_.Pop();
  // A cancelled Pop also returns null, so cancellation gives this same error.
  if (b.IsNull()) co_return Error::New("interface closed");
  co_return b;
}

Error PacketPipe::WritePacket(std::span<const uint8_t> packet) {
  delivered_.Push(pool::Buffer::Of(packet));
  return {};
}

void PacketPipe::Close() {
  outgoing_.Close();
  delivered_.Close();
}

void PacketPipe::Inject(std::span<const uint8_t> packet) {
  pool::Buffer b = pool::Buffer::NewPacket();
  b.Write(packet);
  outgoing_.Push(std::move(b));
}

}  // namespace core::transport::wireguard
