// DNS hijack on the TUN adapter: queries that applications send to the
// hijacked addresses are answered by the core's local DNS handler chain
// (hosts, fake IP, mapping, resolver) and never reach the routing tunnel.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/net/addr.h"
#include "core/common/net/conn.h"
#include "core/common/netip.h"
#include "core/common/runtime.h"
#include "core/common/task_group.h"

namespace core::listener::sing_tun {

// True when traffic to target is DNS to answer locally, tested in order: a
// loopback address with port 53; an entry of dnsAdds with exactly target's
// address and port; an entry with the unspecified address (either family,
// whatever its port) while target's port is 53.
bool ShouldHijackDns(const std::vector<AddrPort>& dnsAdds, const AddrPort& target);

// The answer to one query in wire form: the local server's answer made a
// reply to the query (its ID, flags and first question), or a server
// failure bound to the query when the local server fails (none set, no
// question, upstream errors, ctx ending). Fails only when the query does not
// parse or the answer does not pack.
Task<Result<std::vector<uint8_t>>> RelayDnsPacket(ContextPtr ctx, std::span<const uint8_t> query);

// Serves DNS over TCP on conn (length-prefixed messages, answered in order,
// 10 s of read deadline before each read, 5 s per query) until the client
// stops, is idle or announces more than 16,384 bytes; then closes conn.
// Returns a failure only when an answer could not be made or written.
Task<Error> HijackTcp(ContextPtr ctx, net::ConnPtr conn, net::Addr destination);

// Answers each datagram of the flow on a task of its own in `answers` (5 s
// each), which may outlive the flow, in the buffer the datagram came in
// where the answer fits; the answer goes back as if from the
// address the query was sent to. Ends after 10 s without a query or when
// reading fails; answers that finish later are dropped. Returns the read
// failure unless it is an ordinary end of a flow.
Task<Error> HijackUdp(ContextPtr ctx, net::PacketConnPtr conn, net::Addr source, net::Addr destination,
                      TaskGroup& answers);

// Limits, exposed for the tests.
inline constexpr size_t kTcpDnsBuffer = 16384;

}  // namespace core::listener::sing_tun
