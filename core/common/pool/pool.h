// Byte buffers from 17 power-of-two size classes (1 byte .. 64 KiB).
//
// Get(n) hands out a Slice of length n whose capacity is the smallest power of
// two >= n; Put gives it back to its class. Each thread keeps a small cache per
// class, so Get/Put take no lock in steady state; the caches spill to and
// refill from one shared list per class in batches. Contents are neither
// cleared on Get nor on Put: callers must not rely on zero bytes.
//
// A Slice that is dropped without Put simply frees its storage, so forgetting a
// Put leaks nothing but a chance of reuse. Outstanding() counts class buffers
// handed out and not yet put back, which tests use to check that every buffer
// came home.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/common/error.h"

namespace core::pool {

inline constexpr int kClassCount = 17;
inline constexpr size_t kMaxClassSize = size_t{1} << (kClassCount - 1);  // 65536

// Owned byte storage with a length and a capacity, the C++ form of a byte
// slice taken from the pool. Move-only; dropping it frees the storage.
class Slice {
 public:
  Slice() = default;
  // Fresh storage of exactly `capacity` bytes (not cleared), length
  // `capacity`; it belongs to no pool until Put accepts it.
  static Slice Make(size_t capacity);

  Slice(Slice&& o) noexcept : p_(std::move(o.p_)), len_(o.len_), cap_(o.cap_) { o.len_ = o.cap_ = 0; }
  Slice& operator=(Slice&& o) noexcept;

  uint8_t* data() { return p_.get(); }
  const uint8_t* data() const { return p_.get(); }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return len_ == 0; }
  std::span<uint8_t> span() { return {p_.get(), len_}; }
  std::span<const uint8_t> span() const { return {p_.get(), len_}; }
  // Changes the length; n must not exceed the capacity (the capacity decides
  // the class, so Put still accepts the slice).
  void resize(size_t n);

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t len_ = 0;
  size_t cap_ = 0;
};

// Index of the highest set bit of a positive n (0 for 1, 16 for 65536).
int msb(size_t n);

class Allocator {
 public:
  Allocator();
  ~Allocator();
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  // A slice of length n. n < 0 is a programming error (throws
  // std::logic_error "alloc.Get: len out of range"); 0 gives an empty slice;
  // above 65536 a fresh slice of exactly n bytes that belongs to no class.
  Slice Get(int64_t n);
  // Gives s back to the class of its capacity. Capacity 0 or above 65536 is
  // dropped silently; a capacity that is no power of two is dropped with
  // "allocator Put() incorrect buffer size".
  Error Put(Slice s);

  // Class buffers handed out by Get and not yet given back by Put.
  int64_t Outstanding() const;

 private:
  friend struct ThreadCache;
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// A new allocator with the 17 classes. Only DefaultAllocator uses the
// thread-local caches; other allocators go through their shared lists.
std::unique_ptr<Allocator> NewAllocator();

// The process-wide allocator; exists from first use to exit.
Allocator& DefaultAllocator();

inline Slice Get(int64_t n) { return DefaultAllocator().Get(n); }
inline Error Put(Slice s) { return DefaultAllocator().Put(std::move(s)); }

extern const Error ErrIncorrectBufferSize;  // "allocator Put() incorrect buffer size"

}  // namespace core::pool
