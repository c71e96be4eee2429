// An in-memory pair of stream connections for tests: bytes written to one end
// are read from the other. Reads can be limited to a few bytes at a time, so
// that a codec test runs its input split at every point; an end can be closed
// or half-closed to test EOF at any position.
#pragma once

#include <memory>
#include <utility>

#include "core/common/net/conn.h"

namespace core::test {

struct MemoryConnOptions {
  size_t max_read = 0;  // at most this many bytes per Read; 0: no limit
};

// Both ends live on ex.
std::pair<net::ConnPtr, net::ConnPtr> MemoryConnPair(const Executor& ex, MemoryConnOptions options = {});

}  // namespace core::test
