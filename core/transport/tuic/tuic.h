// The TUIC client pool and what the adapter and the listener take from the
// two protocol versions: the shared stream-limit error, each version's
// per-packet overhead and client constructor.
//
// One pool serves one adapter with clients of one version. It keeps one QUIC
// transport per dialer (two dialers built from equal dial options are the
// same key) so every client made for that dialer opens its connections on
// it; it spreads requests over a dialer's clients by their open streams,
// adds a client when the chosen one is full, and closes clients idle for
// more than 30 minutes. Every connection it hands out keeps it alive; when
// the last holder lets go, its cached transports are closed (posted).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "core/common/clock.h"
#include "core/constant/adapters.h"
#include "core/transport/quic/quic.h"
#include "core/transport/tuic/common/common.h"
#include "core/transport/tuic/v4/client.h"
#include "core/transport/tuic/v5/client.h"

namespace core::transport::tuic {

// Bytes a version's Packet adds to its payload (IPv6 target): 27 and 29.
extern const size_t PacketOverheadV4;
extern const size_t PacketOverheadV5;

// clock: what the clients' releases sleep on (null: the real clock).
ClientPtr NewClientV4(std::shared_ptr<const v4::ClientOption> option, bool udp, constant::DialerPtr dialer,
                      TimeSourcePtr clock = nullptr);
ClientPtr NewClientV5(std::shared_ptr<const v5::ClientOption> option, bool udp, constant::DialerPtr dialer,
                      TimeSourcePtr clock = nullptr);

// What the adapter's dial function made: a new QUIC transport (single use,
// owning its socket), the server's address, and whether the socket is a
// system UDP socket (only such a transport is kept for later connections; a
// socket relayed through another proxy is not).
struct DialedTransport {
  quic::TransportPtr transport;
  net::Addr addr;
  bool systemSocket = false;
};
using PoolDialFunc = std::function<Task<Result<DialedTransport>>(ContextPtr ctx, constant::DialerPtr dialer)>;

// The same transport key: the same dialer, or two plain dialers whose
// option records are equal.
bool SameDialer(const constant::DialerPtr& a, const constant::DialerPtr& b);

// How long a client with no open streams may stay unused before a request
// of its list closes it.
inline constexpr std::chrono::minutes kClientIdleLimit{30};

class PoolClient : public std::enable_shared_from_this<PoolClient> {
 public:
  // Makes a client of the pool's version (udp: for UDP associations).
  using ClientFactory = std::function<ClientPtr(bool udp, constant::DialerPtr dialer)>;

  // Use NewPoolClientV4 or NewPoolClientV5.
  PoolClient(const char* version, ClientFactory factory, TimeSourcePtr clock);
  // Posts the close of every cached transport.
  ~PoolClient();

  // One TCP relay; on ErrTooManyOpenStreams once more on a new client.
  Task<Result<net::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::MetadataPtr metadata,
                                                   constant::DialerPtr dialer, PoolDialFunc dial);
  // One UDP association, the same way on the UDP clients.
  Task<Result<net::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::MetadataPtr metadata,
                                                          constant::DialerPtr dialer, PoolDialFunc dial);

  // For tests: the clients of a list, newest first, and the cached transports.
  std::vector<ClientPtr> Clients(bool udp) const;
  size_t CachedTransports() const;

 private:
  struct dialResult {
    constant::DialerPtr dialer;
    quic::TransportPtr transport;
    net::Addr addr;
  };
  struct clientList {
    mutable std::mutex mu;
    std::list<ClientPtr> clients;
  };

  Task<Result<std::pair<quic::TransportPtr, net::Addr>>> dial(ContextPtr ctx, constant::DialerPtr dialer,
                                                               PoolDialFunc dialFn);
  DialFunc Wrap(constant::DialerPtr dialer, PoolDialFunc dialFn);
  ClientPtr getClient(bool udp, const constant::DialerPtr& dialer);
  ClientPtr newClient(bool udp, const constant::DialerPtr& dialer);
  clientList& List(bool udp) { return udp ? udpClients_ : tcpClients_; }

  const char* version_;
  ClientFactory factory_;
  TimeSourcePtr clock_;
  mutable std::mutex dialResultMutex_;
  std::vector<dialResult> dialResultMap_;
  clientList tcpClients_;
  clientList udpClients_;
};
using PoolClientPtr = std::shared_ptr<PoolClient>;

// clock: the pool's idle sweep and the clients' releases (null: the real clock).
PoolClientPtr NewPoolClientV4(v4::ClientOption option, TimeSourcePtr clock = nullptr);
PoolClientPtr NewPoolClientV5(v5::ClientOption option, TimeSourcePtr clock = nullptr);
// A pool over any client factory (tests).
PoolClientPtr NewPoolClientWith(PoolClient::ClientFactory factory, TimeSourcePtr clock);

}  // namespace core::transport::tuic
