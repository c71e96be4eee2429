/*
 * Replaces the global operator new and delete with malloc and free and counts each call to new
 * twice, in a thread-local counter and in a relaxed atomic shared by all threads. Frees are not
 * counted.
 */
#include "alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
thread_local uint64_t t_allocs = 0;
std::atomic<uint64_t> p_allocs{0};
}  // namespace

namespace bench {
uint64_t ThreadAllocs() { return t_allocs; }
uint64_t ProcessAllocs() { return p_allocs.load(std::memory_order_relaxed); }
}  // namespace bench

void* operator new(size_t n) {
  ++t_allocs;
  p_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, so zero asks for one
  // byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  ++t_allocs;
  p_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
