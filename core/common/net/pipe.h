// Pipe: two connected in-memory stream ends without a buffer. A Write waits
// until the other end has read all of it (in as many Reads as it takes), so
// the writer learns about back-pressure exactly as far as the reader goes.
// The core hands one end of a pipe to the tunnel for its own requests.
//
// Deadlines work as on a socket, and moving one wakes the pending call (a
// deadline of now interrupts a waiting Read). Close ends both directions:
// the other end reads end of stream and its writes fail; CloseWrite ends
// only this end's writing. Both ends live on one executor; Close may come
// from any thread. Their addresses are "pipe", not IP addresses.
#pragma once

#include <utility>

#include "core/common/net/conn.h"

namespace core::net {

// "io: read/write on closed pipe": a write whose reader has closed.
extern const Error ErrClosedPipe;

std::pair<ConnPtr, ConnPtr> Pipe(const Executor& ex);

}  // namespace core::net
