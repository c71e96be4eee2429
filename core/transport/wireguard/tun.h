// The device's interface: whole IP packets in and out. The userspace TCP/IP
// stack plugs in here; PacketPipe is an in-memory one for tests, fuzzing and
// benchmarks.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "core/common/error.h"
#include "core/common/pool/buffer.h"
#include "core/common/runtime.h"
#include "core/common/sync.h"

namespace core::transport::wireguard {

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // The next IP packet the interface sends into the tunnel. Buffers with
  // pool::kPacketHeadroom in front spare the device a copy. An error ends
  // the device's outgoing loop. Called from the device's executor.
  virtual Task<Result<pool::Buffer>> ReadPacket() = 0;
  // One IP packet out of the tunnel, for the interface. Called from the
  // device's executor; must not block.
  virtual Error WritePacket(std::span<const uint8_t> packet) = 0;
  // Largest IP packet the interface sends.
  virtual size_t MTU() const = 0;
  // Ends a pending and every later ReadPacket. Safe from any thread.
  virtual void Close() = 0;
};

// A thread-safe queue of packets with a waiting pop.
class PacketQueue {
 public:
  void Push(pool::Buffer b);
  // The oldest packet; a null buffer once closed and drained. Cancellable.
  Task<pool::Buffer> Pop();
  std::optional<pool::Buffer> TryPop();
  size_t Size() const;
  void Close();

 private:
  mutable std::mutex mu_;
  std::deque<pool::Buffer> items_;
  bool closed_ = false;
  detail::WaiterList waiters_;
};

// An in-memory interface: the test injects the packets the interface sends
// (Inject) and takes the packets the device delivered (Delivered).
class PacketPipe final : public TunDevice {
 public:
  explicit PacketPipe(size_t mtu = 1420) : mtu_(mtu) {}

  Task<Result<pool::Buffer>> ReadPacket() override;
  Error WritePacket(std::span<const uint8_t> packet) override;
  size_t MTU() const override { return mtu_; }
  void Close() override;

  void Inject(std::span<const uint8_t> packet);
  PacketQueue& Delivered() { return delivered_; }

 private:
  size_t mtu_;
  PacketQueue outgoing_;
  PacketQueue delivered_;
};

}  // namespace core::transport::wireguard
