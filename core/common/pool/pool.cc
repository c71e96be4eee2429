#include "core/common/pool/pool.h"

#include <atomic>
#include <bit>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace core::pool {

const Error ErrIncorrectBufferSize = Error::New("allocator Put() incorrect buffer size");

Slice Slice::Make(size_t capacity) {
  Slice s;
  if (capacity == 0) return s;
  // Not cleared, as recycled buffers are not: clearing cost a fifth of a
  // bulk QUIC upload's CPU while its send queues grew.
  s.p_.reset(new uint8_t[capacity]);
  s.len_ = s.cap_ = capacity;
  return s;
}

Slice& Slice::operator=(Slice&& o) noexcept {
  p_ = std::move(o.p_);
  len_ = o.len_;
  cap_ = o.cap_;
  o.len_ = o.cap_ = 0;
  return *this;
}

void Slice::resize(size_t n) {
  if (n > cap_) throw std::logic_error("pool::Slice::resize beyond capacity");
  len_ = n;
}

int msb(size_t n) { return static_cast<int>(std::bit_width(n)) - 1; }

namespace {

// Per-thread cache bound: about 1 MiB per class (at least 4 buffers), moved to
// and from the shared list half a cache at a time.
size_t CacheLimit(int k) { return std::max<size_t>(4, (size_t{1} << 20) >> k); }
// Shared list bound per class: about 16 MiB; beyond that idle buffers go.
size_t SharedLimit(int k) { return std::max<size_t>(16, (size_t{1} << 24) >> k); }

}  // namespace

struct Allocator::Shared {
  struct Class {
    std::mutex mu;
    std::vector<Slice> free;
  };
  Class classes[kClassCount];
  std::atomic<int64_t> outstanding{0};
};

// The calling thread's cache of DefaultAllocator's classes. On thread exit it
// hands its buffers to the shared lists so that they stay in use.
//
// It also counts the default allocator's outstanding buffers for its thread:
// one shared counter would bounce its cache line between every core on each
// Get and Put. Outstanding() sums the live threads' counts and what exited
// threads left behind.
struct ThreadCache;
namespace {
struct CounterRegistry {
  std::mutex mu;
  std::vector<ThreadCache*> live;
  int64_t exited = 0;
};
CounterRegistry& Registry() {
  static auto* r = new CounterRegistry();  // outlives every thread's cache
  return *r;
}
}  // namespace

struct ThreadCache {
  std::vector<Slice> free[kClassCount];
  Allocator::Shared* shared = nullptr;
  std::atomic<int64_t> outstanding{0};  // written by its own thread only

  ThreadCache() {
    auto& r = Registry();
    std::lock_guard lock(r.mu);
    r.live.push_back(this);
  }

  void Count(int64_t delta) {
    outstanding.store(outstanding.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }

  ~ThreadCache() {
    {
      auto& r = Registry();
      std::lock_guard lock(r.mu);
      r.exited += outstanding.load(std::memory_order_relaxed);
      std::erase(r.live, this);
    }
    if (shared == nullptr) return;
    for (int k = 0; k < kClassCount; ++k) {
      auto& c = shared->classes[k];
      std::lock_guard lock(c.mu);
      for (auto& s : free[k]) {
        if (c.free.size() >= SharedLimit(k)) break;
        c.free.push_back(std::move(s));
      }
    }
  }
};

namespace {
thread_local ThreadCache tls_cache;
}

Allocator::Allocator() : shared_(std::make_unique<Shared>()) {}
Allocator::~Allocator() = default;

int64_t Allocator::Outstanding() const {
  int64_t n = shared_->outstanding.load(std::memory_order_relaxed);
  if (this == &DefaultAllocator()) {
    auto& r = Registry();
    std::lock_guard lock(r.mu);
    n += r.exited;
    for (const ThreadCache* c : r.live) n += c->outstanding.load(std::memory_order_relaxed);
  }
  return n;
}

Slice Allocator::Get(int64_t n) {
  if (n < 0) throw std::logic_error("alloc.Get: len out of range");
  if (n == 0) return {};
  const size_t size = static_cast<size_t>(n);
  if (size > kMaxClassSize) return Slice::Make(size);
  const int k = std::has_single_bit(size) ? msb(size) : msb(size) + 1;
  const bool cached = this == &DefaultAllocator();
  if (cached) {
    tls_cache.Count(1);
  } else {
    shared_->outstanding.fetch_add(1, std::memory_order_relaxed);
  }

  Slice s;
  if (cached && !tls_cache.free[k].empty()) {
    s = std::move(tls_cache.free[k].back());
    tls_cache.free[k].pop_back();
  } else {
    auto& c = shared_->classes[k];
    std::lock_guard lock(c.mu);
    if (!c.free.empty()) {
      s = std::move(c.free.back());
      c.free.pop_back();
      // Refill half a cache in the same lock, so the next Gets take none.
      if (cached) {
        tls_cache.shared = shared_.get();
        auto& local = tls_cache.free[k];
        const size_t want = CacheLimit(k) / 2;
        while (!c.free.empty() && local.size() < want) {
          local.push_back(std::move(c.free.back()));
          c.free.pop_back();
        }
      }
    }
  }
  if (s.capacity() == 0) s = Slice::Make(size_t{1} << k);
  s.resize(size);
  return s;
}

Error Allocator::Put(Slice s) {
  const size_t cap = s.capacity();
  if (cap == 0 || cap > kMaxClassSize) return {};
  if (!std::has_single_bit(cap)) return ErrIncorrectBufferSize;
  const int k = msb(cap);
  if (this == &DefaultAllocator()) {
    tls_cache.Count(-1);
    tls_cache.shared = shared_.get();
    auto& local = tls_cache.free[k];
    if (local.size() < CacheLimit(k)) {
      local.push_back(std::move(s));
      return {};
    }
    // Full: spill half to the shared list (idle beyond its bound is freed).
    auto& c = shared_->classes[k];
    std::lock_guard lock(c.mu);
    const size_t keep = CacheLimit(k) / 2;
    while (local.size() > keep) {
      if (c.free.size() < SharedLimit(k)) c.free.push_back(std::move(local.back()));
      local.pop_back();
    }
    local.push_back(std::move(s));
    return {};
  }
  shared_->outstanding.fetch_sub(1, std::memory_order_relaxed);
  auto& c = shared_->classes[k];
  std::lock_guard lock(c.mu);
  if (c.free.size() < SharedLimit(k)) c.free.push_back(std::move(s));
  return {};
}

std::unique_ptr<Allocator> NewAllocator() { return std::make_unique<Allocator>(); }

Allocator& DefaultAllocator() {
  // Never destroyed: thread caches and late releases may outlive main().
  static Allocator* a = NewAllocator().release();
  return *a;
}

}  // namespace core::pool
