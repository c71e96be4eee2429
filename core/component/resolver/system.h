// The system resolver's sockets.
//
// The system resolver (LookupSystem in resolver.h) does its own DNS exchanges
// with the system's configured name servers (resolv.conf; the hosts file is
// read first) instead of calling the operating system's resolver service, so
// that the core can treat every socket it opens: in TUN mode the dialer binds
// them to the default interface, and the core's own DNS never enters the TUN
// device. The dialer sits above this component, so it installs its step here
// at start-up.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/netip.h"
#include "core/common/runtime.h"

namespace core::resolver {

// Runs on each UDP or TCP socket of the system resolver after it is made and
// before it connects to a name server. network is "udp4", "udp6", "tcp4" or
// "tcp6"; address the server as "ip:port". An error fails the exchange with
// that server (the resolver goes on with the next one, as for any failure).
// Runs on the thread that drives the lookup: it must not block.
using SocketHook = std::function<Error(const std::string& network, const std::string& address, int fd)>;

// Makes the hook for one lookup, on the lookup's task (it may wait, e.g. for
// the interface table). An empty hook leaves the sockets as they are.
using SocketHookSource = Task<SocketHook> (*)(ContextPtr ctx);

// The source every later lookup uses; null (the start) for none.
void SetSystemSocketHook(SocketHookSource source);
SocketHookSource SystemSocketHook();

// Tests only: the name servers asked instead of the system's configured ones
// (the hosts file is still read first). An empty list restores the system's.
void SetSystemServersForTest(std::vector<AddrPort> servers);

}  // namespace core::resolver
