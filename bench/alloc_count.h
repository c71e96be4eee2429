// Heap allocations made by the calling thread, for benchmarks that check a
// hot path allocates nothing per item. Linking this replaces the global
// operator new/delete of the benchmark binary (alloc_count.cc).
#pragma once

#include <cstdint>

namespace bench {

// operator new calls (all forms) made by this thread so far.
uint64_t ThreadAllocs();
// The same, by every thread of the process.
uint64_t ProcessAllocs();

}  // namespace bench
