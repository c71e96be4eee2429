// The first-write callback connection.
//
// Some outbound protocols finish their handshake only with the first bytes
// written: the dial returns at once, and whether the server accepted the
// connection shows only when the first write succeeds or fails. The proxy
// groups that track their members' failures wrap such a connection so that
// the outcome of its first write counts as the outcome of the dial.
#pragma once

#include <functional>

#include "core/common/error.h"
#include "core/constant/adapters.h"

namespace core::callback {

// Wraps conn so that callback runs exactly once, with the error of the first
// Write or WriteBuffer (nil on success), after that write has returned and
// before it returns to its caller, in the writing task. A connection that is
// closed or only read from never calls it. Everything else is conn's:
// Upstream() is conn, reads may always bypass the wrapper, writes may bypass
// it once the first write has been reported (WriterReplaceable).
//
// A connection is written by one task at a time, so the wrapper takes no lock.
constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr conn, std::function<void(Error)> callback);

}  // namespace core::callback
