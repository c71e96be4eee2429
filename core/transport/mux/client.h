// The multiplex client: carries TCP streams and UDP flows to many
// destinations over a few underlying connections, which it opens through a
// dialer to the protocol's reserved destination and reuses by the reuse
// policy (policy.h).
//
// Each underlying connection starts with the session preamble (request.h),
// then, with padding, the padded first frames (padding.h), then the
// session's framing (session.h). A stream's first write carries its request
// (request.h) and its first read takes the server's status; a failure status
// becomes the stream's error. A UDP flow is a stream whose datagrams carry
// their addresses.
//
//   auto c = Client::New({.Dialer = d, .Protocol = "yamux"});
//   Result<net::ConnPtr> s = co_await (*c)->DialContext(ctx, "tcp", dest);
//   ...
//   co_await (*c)->Reset();  // before the last reference goes
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/clock.h"
#include "core/common/context.h"
#include "core/common/net/dialer.h"
#include "core/common/socks5_addr.h"
#include "core/common/sync.h"
#include "core/common/task_group.h"
#include "core/transport/mux/policy.h"
#include "core/transport/mux/request.h"
#include "core/transport/mux/session.h"

namespace core::transport::mux {

// The destination that underlying connections are opened to; a server
// recognises a multiplexed connection by it.
inline constexpr std::string_view kDestinationHost = "sp.mux.sing-box.arpa";
inline constexpr uint16_t kDestinationPort = 444;
std::string DestinationAddress();  // "host:port"

// "mux: client closed": the client was reset.
extern const Error ErrClientClosed;

struct ClientOptions {
  // Opens the underlying connections ("tcp" to DestinationAddress()).
  std::shared_ptr<net::Dialer> Dialer;
  std::string Protocol;  // "smux", "yamux", "h2mux"; empty: h2mux
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  TimeSourcePtr Clock;  // null: the real clock
  std::chrono::nanoseconds KeepAliveInterval = std::chrono::seconds(30);
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails with "unknown protocol: <name>".
  static Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client();

  // A TCP stream to destination (network "tcp", "tcp4" or "tcp6").
  Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, socks5::Addr destination);
  // A UDP flow towards destination whose datagrams may go anywhere.
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, socks5::Addr destination);

  // Closes every underlying connection and waits until every session task
  // has ended; the client opens nothing after it. Idempotent.
  Task<void> Reset();

  // Underlying connections open now.
  size_t Sessions() const;
  Protocol protocol() const { return protocol_; }

 private:
  Client(ClientOptions options, Protocol p);
  Task<Result<net::ConnPtr>> OpenStream(ContextPtr ctx);
  Task<Result<SessionPtr>> NewSession(ContextPtr ctx);

  const ClientOptions options_;
  const Protocol protocol_;
  const ReusePolicy policy_;
  AsyncMutex open_mu_;  // one choice (and dial) at a time
  mutable std::mutex mu_;
  std::vector<SessionPtr> sessions_;
  bool reset_ = false;
  TaskGroup tasks_{"mux client"};
};

// The client-side stream over a session stream: the request goes with the
// first write (or before the first read, when that comes first) and the
// status is taken by the first read.
net::ConnPtr NewClientStream(net::ConnPtr stream, socks5::Addr destination);
// The client-side UDP flow over a session stream (each datagram carries its
// address).
net::PacketConnPtr NewClientPacketConn(net::ConnPtr stream, socks5::Addr destination);

}  // namespace core::transport::mux
