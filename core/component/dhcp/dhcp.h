// Asking a network interface's DHCP server which name servers to use: one
// DISCOVER broadcast from port 68 on the interface, and the name-server
// option of the first OFFER that answers it.
#pragma once

#include <string>
#include <vector>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/netip.h"
#include "core/common/runtime.h"

namespace core::dhcp {

extern const Error ErrNotResponding;  // "DHCP not responding"
extern const Error ErrNoDNSOption;    // "DNS option not found"

// A "udp4" socket on 0.0.0.0:68 bound to the interface, with address reuse
// (a DHCP client may hold the port already) and broadcasts allowed.
Task<Result<net::PacketConnPtr>> ListenDHCPClient(ContextPtr ctx, std::string ifaceName);

// The name servers the interface's DHCP server offers. Fails with
// ErrNotResponding when ctx ends first, with ErrNoDNSOption when the offer
// names none (or the socket fails), or with the socket's or interface's error.
Task<Result<std::vector<IPAddr>>> ResolveDNSFromDHCP(ContextPtr ctx, std::string ifaceName);

}  // namespace core::dhcp
