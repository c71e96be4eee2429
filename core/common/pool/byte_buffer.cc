#include "core/common/pool/byte_buffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace core::pool {

size_t ByteBuffer::Read(std::span<uint8_t> p) {
  const size_t n = std::min(p.size(), Len());
  if (n != 0) std::memcpy(p.data(), data_.data() + off_, n);
  off_ += n;
  if (off_ == data_.size()) Reset();
  return n;
}

namespace {

// The process-wide pool of growable buffers. Each thread keeps a few of its
// own so the common take/give-back pair takes no lock; the shared list holds
// the overflow. Buffers that grew very large are not kept.
constexpr size_t kLocalMax = 8;
constexpr size_t kSharedMax = 256;
constexpr size_t kKeepCapacity = size_t{1} << 20;

struct SharedPool {
  std::mutex mu;
  std::vector<ByteBufferPtr> free;
};
SharedPool& DefaultBufferPool() {
  static SharedPool* p = new SharedPool;  // never destroyed, like DefaultAllocator
  return *p;
}
thread_local std::vector<ByteBufferPtr> local_buffers;

}  // namespace

ByteBufferPtr GetBuffer() {
  if (!local_buffers.empty()) {
    ByteBufferPtr b = std::move(local_buffers.back());
    local_buffers.pop_back();
    return b;
  }
  auto& shared = DefaultBufferPool();
  {
    std::lock_guard lock(shared.mu);
    if (!shared.free.empty()) {
      ByteBufferPtr b = std::move(shared.free.back());
      shared.free.pop_back();
      return b;
    }
  }
  return std::make_unique<ByteBuffer>();
}

void PutBuffer(ByteBufferPtr b) {
  if (!b || b->Cap() > kKeepCapacity) return;
  b->Reset();
  if (local_buffers.size() < kLocalMax) {
    local_buffers.push_back(std::move(b));
    return;
  }
  auto& shared = DefaultBufferPool();
  std::lock_guard lock(shared.mu);
  if (shared.free.size() < kSharedMax) shared.free.push_back(std::move(b));
}

}  // namespace core::pool
