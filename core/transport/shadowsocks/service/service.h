// The Shadowsocks server side: a service per method and password that takes
// accepted connections and received datagrams, decrypts and authenticates
// them, and hands each connection (with its target) and each UDP flow to a
// handler: the listener's bridge to the routing tunnel.
//
// Methods: "none" (plain SOCKS-form target, then the payload), the five AEAD
// methods (aes-128/192/256-gcm, chacha20-ietf-poly1305,
// xchacha20-ietf-poly1305) and the three 2022 methods, whose password is the
// base64 text of a key of the method's size. Any other name fails with
// "unknown method: <name>".
//
// UDP: datagrams are grouped into flows, by sender (by client session for the
// 2022 methods, whose replies follow the session's latest address). A flow's
// reads give each datagram's payload with the destination it named; its
// writes send a reply, sealed with the replying address in front, to the
// client. A flow idle for the time-out ends with a timeout error, which the
// bridge does not report. The 2022 methods refuse a datagram whose timestamp
// is off the clock by more than 30 seconds, or whose packet ID the session
// saw already (or is too far behind); over TCP, a request whose salt was
// seen within the last minutes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/clock.h"
#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/pool/buffer.h"
#include "core/common/socks5_addr.h"
#include "core/common/task_group.h"

namespace core::transport::shadowsocks::service {

inline constexpr std::chrono::seconds kUDPTimeout{300};

// How an idle flow ends.
extern const Error ErrUDPTimeout;  // "udp flow timed out"

struct Metadata {
  std::string Protocol;      // "shadowsocks"
  net::Addr Source;          // the client
  socks5::Addr Destination;  // TCP: the request's target; UDP: the flow's first datagram's
};

class Handler {
 public:
  virtual ~Handler() = default;
  // One connection whose target was read; returns when done with it.
  virtual Task<Error> NewConnection(ContextPtr ctx, net::ConnPtr conn, Metadata metadata) = 0;
  // One UDP flow (see above); returns when its reads have ended.
  virtual Task<Error> NewPacketConnection(ContextPtr ctx, net::PacketConnPtr conn, Metadata metadata) = 0;
  virtual void NewError(const ContextPtr& ctx, const Error& err) = 0;
};

struct Options {
  std::shared_ptr<Handler> handler;
  // Where the flows' handler calls run (the listener's group: its Close ends
  // them).
  TaskGroup* tasks = nullptr;
  std::chrono::steady_clock::duration udp_timeout = kUDPTimeout;
  // The 2022 methods' clock for header timestamps and the salt filter; null:
  // the network-corrected clock.
  TimeSourcePtr clock;
  size_t flow_queue = 256;   // datagrams waiting per flow; more are dropped
  size_t max_flows = 16384;  // datagrams of new flows beyond are dropped
};

class Service {
 public:
  virtual ~Service() = default;
  // One accepted connection, source set in metadata: reads and checks the
  // request, then hands the connection to the handler with the target and
  // returns the handler's result. A failure before that: the caller closes
  // conn.
  virtual Task<Error> NewConnection(ContextPtr ctx, net::ConnPtr conn, Metadata metadata) = 0;
  // One datagram received on socket from source, in buffer. Replies go back
  // through socket, which must take writes from any thread. A datagram that
  // does not decode is dropped with the reason returned.
  virtual Error NewPacket(ContextPtr ctx, net::PacketConnPtr socket, pool::Buffer buffer, net::Addr source) = 0;
  // Ends every flow; later datagrams are dropped.
  virtual void Close() = 0;
  // Flows running now.
  virtual size_t Flows() const = 0;
};
using ServicePtr = std::shared_ptr<Service>;

Result<ServicePtr> New(std::string_view method, std::string_view password, Options options);

}  // namespace core::transport::shadowsocks::service
