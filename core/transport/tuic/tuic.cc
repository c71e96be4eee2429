/*
 * Answers a request for a connection in two layers. getClient picks or makes a client from the TCP
 * or UDP list, and that client is handed a function built by Wrap; calling it leads into dial,
 * which returns the dialer's cached QUIC transport or makes one with the adapter's function. Each
 * client list and the transport cache has its own mutex, and none is held across a co_await.
 * SameDialer is the key for both layers, so a change to it affects client choice and transport
 * sharing together.
 */
#include "core/transport/tuic/tuic.h"

#include <fmt/format.h>

#include "core/common/net/packet/packet.h"
#include "core/common/net/ref_conn.h"
#include "core/component/dialer/dialer.h"
#include "core/log/log.h"
#include "core/transport/tuic/v4/protocol.h"
#include "core/transport/tuic/v5/protocol.h"

namespace core::transport::tuic {

// Computed here from the commands themselves: the protocol files' own
// constants are also set during static initialisation, in an order across
// files that nothing fixes, so a copy of them could be a copy of zero.
const size_t PacketOverheadV4 =
    v4::NewPacket(0, 0, v4::NewAddressAddrPort(AddrPort(IPAddr::From16({}), 0)), {}).BytesLen();
// The packet has an empty payload, so its encoded length is the overhead alone.
const size_t PacketOverheadV5 =
    v5::NewPacket(0, 0, 1, 0, 0, v5::NewAddressAddrPort(AddrPort(IPAddr::From16({}), 0)), {}).BytesLen();

ClientPtr NewClientV4(std::shared_ptr<const v4::ClientOption> option, bool udp, constant::DialerPtr dialer,
                      TimeSourcePtr clock) {
  return v4::NewClient(std::move(option), udp, std::move(dialer), std::move(clock));
}

ClientPtr NewClientV5(std::shared_ptr<const v5::ClientOption> option, bool udp, constant::DialerPtr dialer,
                      TimeSourcePtr clock) {
  return v5::NewClient(std::move(option), udp, std::move(dialer), std::move(clock));
}

// Two null pointers match on identity. Otherwise both must be dialer::Dialer; another dialer type
// matches only itself. Equal options with routingMark 1 and 2 give two keys. A field left out of
// the comparison would let dialers that differ in it share a transport.
bool SameDialer(const constant::DialerPtr& a, const constant::DialerPtr& b) {
  if (a == b) return true;
  const auto* da = dynamic_cast<const dialer::Dialer*>(a.get());
  const auto* db = dynamic_cast<const dialer::Dialer*>(b.get());
  if (!da || !db) return false;
  const dialer::option& x = da->Opt;
  const dialer::option& y = db->Opt;
  return x.interfaceName == y.interfaceName && x.addrReuse == y.addrReuse && x.routingMark == y.routingMark &&
         x.network == y.network && x.prefer == y.prefer && x.tfo == y.tfo && x.mpTcp == y.mpTcp &&
         x.resolver == y.resolver && x.netDialer == y.netDialer && x.clock == y.clock;
}

// The version pointer is stored, not copied, so the text must outlive the pool; the constructors
// below pass literals.
PoolClient::PoolClient(const char* version, ClientFactory factory, TimeSourcePtr clock)
    : version_(version), factory_(std::move(factory)), clock_(clock ? std::move(clock) : RealTime()) {
  log::Debugln("New {} PoolClient at {}", version_, fmt::ptr(this));
}

PoolClient::~PoolClient() {
  log::Debugln("Close Tuic PoolClient at {}", fmt::ptr(this));
  std::vector<quic::TransportPtr> transports;
  {
    std::lock_guard lk(dialResultMutex_);
    for (auto& r : dialResultMap_) {
      if (r.transport) transports.push_back(std::move(r.transport));
    }
    dialResultMap_.clear();
  }
  // With nothing cached, the runtime is not touched and no task is spawned.
  if (transports.empty()) return;
  // No I/O here: the closes run on a task of their own.
  SpawnFn(Runtime::Default().NextExecutor(), [transports = std::move(transports)]() -> Task<void> {
    for (const auto& t : transports) (void)t->Close();  // ends every connection on it
    co_return;
  });
}

Task<Result<std::pair<quic::TransportPtr, net::Addr>>> PoolClient::dial(ContextPtr ctx, constant::DialerPtr dialer,
                                                                        PoolDialFunc dialFn) {
  {
    std::lock_guard lk(dialResultMutex_);
    for (const auto& r : dialResultMap_) {
      // A hit returns the address stored with the transport and never calls dialFn.
      if (SameDialer(r.dialer, dialer)) co_return std::make_pair(r.transport, r.addr);
    }
  }
  // The lock is released before this suspension, since a coroutine may resume on another thread
  // and a std::mutex must be unlocked by the one that locked it. Two misses can therefore both
  // dial, which is why the cache is searched again below.
  Result<DialedTransport> d = co_await dialFn(ctx, dialer);
  // A failed dial caches nothing, so the next request dials afresh.
  if (!d.ok()) co_return d.error();
  if (d->systemSocket) {
    std::lock_guard lk(dialResultMutex_);
    bool taken = false;
    for (const auto& r : dialResultMap_) taken = taken || SameDialer(r.dialer, dialer);
    // An overlapping dial that cached its transport first wins; this one
    // stays single-use and ends with its one connection.
    if (!taken) {
      // Cleared before the entry is published, because a single-use transport would end with its
      // first connection while others still find it here.
      d->transport->SetSingleUse(false);
      dialResultMap_.push_back(dialResult{dialer, d->transport, d->addr});
    }
  }
  co_return std::make_pair(d->transport, d->addr);
}

DialFunc PoolClient::Wrap(constant::DialerPtr dialer, PoolDialFunc dialFn) {
  // A weak pointer, so a client that keeps the function does not keep alive the pool that owns the
  // client.
  std::weak_ptr<PoolClient> weak = weak_from_this();
  return [weak, dialFn](ContextPtr ctx, constant::DialerPtr d) -> Task<Result<std::pair<quic::TransportPtr, net::Addr>>> {
    // The strong pointer stays in this coroutine's frame until dial finishes, so the pool cannot
    // be destroyed midway.
    std::shared_ptr<PoolClient> self = weak.lock();
    if (!self) co_return ErrClientClosed;
    co_return co_await self->dial(ctx, d, dialFn);
  };
}

ClientPtr PoolClient::getClient(bool udp, const constant::DialerPtr& dialer) {
  clientList& l = List(udp);
  const auto now = clock_->Now();
  std::lock_guard lk(l.mu);
  ClientPtr best;
  for (auto it = l.clients.begin(); it != l.clients.end();) {
    if (!*it) {
      it = l.clients.erase(it);
      continue;
    }
    // The strict comparison keeps the earlier, newer client on a tie: open streams of 3, 1, 1 from
    // the front pick the second.
    if (SameDialer((*it)->DialerRef(), dialer) && (!best || (*it)->OpenStreams() < best->OpenStreams())) best = *it;
    ++it;
  }
  for (auto it = l.clients.begin(); it != l.clients.end();) {
    const ClientPtr& c = *it;
    // The sweep covers clients of all dialers in this list but spares the chosen one, however long
    // it was idle. Exactly 30 minutes idle is still kept.
    if (c != best && c->OpenStreams() == 0 && now - c->LastVisited() > kClientIdleLimit) {
      // Close comes before erase because c refers to the element being erased.
      c->Close();
      it = l.clients.erase(it);
    } else {
      ++it;
    }
  }
  if (!best) {
    // The factory runs under the list's lock, so it must not call back into the same list: the
    // mutex is not recursive.
    best = factory_(udp, dialer);
    best->SetLastVisited(now);
    l.clients.push_front(best);
    return best;
  }
  // Protects a client picked after a long idle spell: until its first stream opens it has none,
  // and a request for another dialer would otherwise sweep it.
  best->SetLastVisited(now);
  return best;
}

// Skips the search and the sweep. The new client goes to the front, where getClient prefers it on
// ties.
ClientPtr PoolClient::newClient(bool udp, const constant::DialerPtr& dialer) {
  clientList& l = List(udp);
  std::lock_guard lk(l.mu);
  ClientPtr c = factory_(udp, dialer);
  c->SetLastVisited(clock_->Now());
  l.clients.push_front(c);
  return c;
}

Task<Result<net::ConnPtr>> PoolClient::DialContextWithDialer(ContextPtr ctx, constant::MetadataPtr metadata,
                                                             constant::DialerPtr dialer, PoolDialFunc dial) {
  // Holds the pool across the suspensions below, then passes to the returned connection.
  auto self = shared_from_this();
  DialFunc wrapped = Wrap(dialer, dial);
  ClientPtr client = getClient(false, dialer);
  Result<net::ConnPtr> c = co_await client->DialContextWithDialer(ctx, metadata, dialer, wrapped);
  // The chosen client had the fewest open streams for this dialer, so a fresh one is made instead
  // of trying the rest. Other errors, and a second failure, go straight to the caller.
  if (!c.ok() && c.error().Is(ErrTooManyOpenStreams)) {
    client = newClient(false, dialer);
    c = co_await client->DialContextWithDialer(ctx, metadata, dialer, wrapped);
  }
  if (!c.ok()) co_return c.error();
  co_return net::NewRefConn(*c, self);
}

Task<Result<net::PacketConnPtr>> PoolClient::ListenPacketWithDialer(ContextPtr ctx, constant::MetadataPtr metadata,
                                                                    constant::DialerPtr dialer, PoolDialFunc dial) {
  auto self = shared_from_this();
  DialFunc wrapped = Wrap(dialer, dial);
  ClientPtr client = getClient(true, dialer);
  Result<net::PacketConnPtr> pc = co_await client->ListenPacketWithDialer(ctx, metadata, dialer, wrapped);
  // The retry client must also come from the UDP list, hence true in both calls.
  if (!pc.ok() && pc.error().Is(ErrTooManyOpenStreams)) {
    client = newClient(true, dialer);
    pc = co_await client->ListenPacketWithDialer(ctx, metadata, dialer, wrapped);
  }
  if (!pc.ok()) co_return pc.error();
  co_return net::PacketConnPtr(net::packet::NewRefPacketConn(*pc, self));
}

std::vector<ClientPtr> PoolClient::Clients(bool udp) const {
  const clientList& l = udp ? udpClients_ : tcpClients_;
  std::lock_guard lk(l.mu);
  // Copies the pointers under the lock, so the caller can walk the result while the list changes.
  return std::vector<ClientPtr>(l.clients.begin(), l.clients.end());
}

size_t PoolClient::CachedTransports() const {
  std::lock_guard lk(dialResultMutex_);
  return dialResultMap_.size();
}

PoolClientPtr NewPoolClientV4(v4::ClientOption option, TimeSourcePtr clock) {
  auto opt = std::make_shared<const v4::ClientOption>(std::move(option));
  // The lambda copies clock before the last line moves it. If it is null, the clients receive null
  // while the pool's constructor substitutes the real clock.
  PoolClient::ClientFactory f = [opt, clock](bool udp, constant::DialerPtr dialer) {
    return NewClientV4(opt, udp, std::move(dialer), clock);
  };
  return std::make_shared<PoolClient>("TuicV4", std::move(f), std::move(clock));
}

PoolClientPtr NewPoolClientV5(v5::ClientOption option, TimeSourcePtr clock) {
  auto opt = std::make_shared<const v5::ClientOption>(std::move(option));
  PoolClient::ClientFactory f = [opt, clock](bool udp, constant::DialerPtr dialer) {
    return NewClientV5(opt, udp, std::move(dialer), clock);
  };
  return std::make_shared<PoolClient>("TuicV5", std::move(f), std::move(clock));
}

// The clock reaches just the pool here; the factory has to supply its clients' own.
PoolClientPtr NewPoolClientWith(PoolClient::ClientFactory factory, TimeSourcePtr clock) {
  return std::make_shared<PoolClient>("Tuic", std::move(factory), std::move(clock));
}

}  // namespace core::transport::tuic
