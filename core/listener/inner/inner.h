// The inner listener: the core's own outbound requests enter the tunnel's TCP
// queue like any accepted connection, as inbound type Inner, so they follow
// the rules. A request gets one end of an in-memory pipe; the tunnel gets the
// other.
#pragma once

#include <string>

#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime.h"
#include "core/constant/inbound.h"

namespace core::listener::inner {

// "tcp uninitialized": HandleTcp before New.
extern const Error ErrTCPUninitialized;

// Makes tcpIn the destination of inner connections (configuration applying,
// each time it applies a configuration). Any thread.
void New(constant::TCPQueue tcpIn);

// A stream to address ("host:port") through the tunnel. Waits while the TCP
// queue is full. The pipe lives on the caller's executor.
Task<Result<net::ConnPtr>> HandleTcp(std::string address);

}  // namespace core::listener::inner
