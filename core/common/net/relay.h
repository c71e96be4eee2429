// Relay: copies both directions between two stream connections until both
// have ended, then closes both.
//
// Each direction first drains the bytes its source has cached (ReadCached),
// then bypasses every layer that says it may (ReaderReplaceable /
// WriterReplaceable) and copies between the innermost connections it reached
// with pooled 64 KiB buffers through ReadBuffer / WriteBuffer. When both ends
// of a direction are plain TCP sockets the bytes move with splice(2) through
// a pipe and never enter user space.
//
// When a direction ends, the connection it wrote to is half-closed
// (CloseWrite) on a clean end of stream when it supports that, and closed
// otherwise or on an error. An error in one direction does not stop the
// other. Errors are not reported.
//
// Run it on the executor that both connections live on.
#pragma once

#include "core/common/net/conn.h"

namespace core::net {

struct RelayOptions {
  // Use splice(2) between plain TCP sockets. Off only for comparisons.
  bool splice = true;
};

Task<void> Relay(ConnPtr left, ConnPtr right, RelayOptions options = {});

// One direction: src to dst until src ends or an error. Returns ErrEOF on a
// clean end, else the error. Leaves both connections open.
Task<Error> Copy(ConnPtr src, ConnPtr dst, RelayOptions options = {});

namespace detail {
struct SpliceOutcome {
  bool used = false;  // false: no pipe could be made, copy another way
  Error err;
};
// Moves bytes from src's socket to dst's socket through a pipe until src ends
// or an error. Both must expose NativeHandle() >= 0.
Task<SpliceOutcome> SpliceCopy(Conn& src, Conn& dst);
}  // namespace detail

}  // namespace core::net
