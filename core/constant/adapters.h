// The outbound side of the core interfaces: proxied connections, adapters,
// proxies with health state, and dialers.
//
// Implemented by the outbound adapters and the proxy wrapper (ProxyAdapter,
// Proxy), the proxy groups (ProxyAdapter), the dialer (Dialer), and the
// connection wrappers that carry a proxy chain (Conn, PacketConn). The routing
// tunnel, the proxy groups, the DNS client and the health checks call them.
//
// Threading. Adapters and proxies are shared by every connection: each method
// may be called from any thread at once, so implementations keep their state
// immutable or guard it. A dial runs on the calling coroutine's executor, and
// the connection it returns lives on that executor (net/conn.h).
//
// Ownership. Metadata is passed as a shared pointer because the routing
// tunnel rewrites the record in place while it handles a connection and a
// dial coroutine must not hold a reference into a frame it does not own. A
// returned connection belongs to the caller, who closes it; a failed dial
// leaves nothing open.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/dialer.h"
#include "core/common/netip.h"
#include "core/common/runtime.h"
#include "core/common/utils/ranges.h"
#include "core/component/dialer/option.h"
#include "core/constant/chain.h"
#include "core/constant/enums.h"
#include "core/constant/metadata.h"
#include "core/constant/values.h"

namespace core::constant {

class ProxyAdapter;
class Proxy;
class Conn;
class PacketConn;
using MetadataPtr = std::shared_ptr<Metadata>;
using ConnPtr = std::shared_ptr<Conn>;
using PacketConnPtr = std::shared_ptr<PacketConn>;
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;
using ProxyPtr = std::shared_ptr<Proxy>;
// Opens sockets for an adapter (see net/dialer.h).
using Dialer = net::Dialer;
using DialerPtr = std::shared_ptr<Dialer>;

// What a proxied connection knows about the proxies that carry it.
class Connection {
 public:
  virtual ~Connection() = default;

  // Appends adapter.Name() to the chain. Called by each group that hands the
  // connection on, before the connection is shared with another task.
  virtual void AppendToChains(const ProxyAdapter& adapter) = 0;
  // A copy of the chain: first the proxy that really carried the connection,
  // last the outermost group.
  virtual Chain Chains() const = 0;
  // The host part of the server address of the adapter that opened the
  // connection; empty when that address has none. The statistics tracker
  // copies it into Metadata::RemoteDst.
  virtual std::string RemoteDestination() const = 0;
};

// A proxied stream connection: a stream connection that carries its chain.
// Implemented by the adapters' outbound connection, the statistics tracker and
// the first-write callback connection. The buffer-based ReadBuffer and
// WriteBuffer come with net::Conn.
class Conn : public net::Conn, public Connection {};

// A proxied packet connection: a packet connection that carries its chain.
// WaitReadFrom (net::PacketConn) hands over one datagram in a pooled buffer
// together with its source address; the caller releases the buffer.
class PacketConn : public net::PacketConn, public Connection {};

// One outbound protocol or group.
class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;

  // The configured name. Names are unique: the configuration loader refuses
  // a proxy or group whose name is taken.
  virtual std::string Name() const = 0;
  virtual AdapterType Type() const = 0;
  // The server address as "host:port"; empty for kinds without a server.
  virtual std::string Addr() const = 0;

  // Opens a stream to metadata's destination through this adapter. The
  // returned connection's chain starts with this adapter's name. ctx bounds
  // the dial (its deadline and cancellation), not the connection's life.
  virtual Task<Result<ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata,
                                            std::vector<dialer::Option> opts) = 0;
  // Opens a UDP association towards metadata's destination.
  virtual Task<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                          std::vector<dialer::Option> opts) = 0;

  // The same as DialContext with every socket of the adapter opened through
  // dialer (chaining through another proxy). Kinds that cannot: ErrNotSupport.
  virtual Task<Result<ConnPtr>> DialContextWithDialer(ContextPtr ctx, DialerPtr dialer, MetadataPtr metadata);
  // The same for ListenPacketContext. Kinds that cannot: ErrNotSupport.
  virtual Task<Result<PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, DialerPtr dialer,
                                                             MetadataPtr metadata);
  // The networks that the two *WithDialer operations serve: TCP, UDP or All;
  // Invalid (255) when neither is offered. A relay counts a member as able to
  // carry UDP over the previous hop only for UDP or All.
  virtual NetWork SupportWithDialer() const { return NetWork::Invalid; }

  // Wraps conn, already open to this adapter's server, in the adapter's
  // protocol towards metadata's destination. Kinds that cannot fail with
  // ErrNotSupport and leave conn open and untouched (the caller still owns it).
  virtual Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr conn, MetadataPtr metadata);

  // Whether the adapter would carry this destination as IP packets rather than
  // as a stream: false for every adapter kind; a group answers what its chosen
  // member answers.
  virtual bool IsL3Protocol(const Metadata& metadata) const;

  // Dials with TCP Fast Open.
  virtual bool SupportTFO() const { return false; }
  // Relays UDP.
  virtual bool SupportUDP() const = 0;
  // Carries UDP inside its stream (UDP over TCP); a relay chain stops checking
  // earlier hops at a member that answers true.
  virtual bool SupportUOT() const { return false; }
  // Uses the XUDP packet-address form for UDP.
  virtual bool SupportXUDP() const { return false; }

  // A JSON object describing the adapter. The adapter base writes "type" (the
  // AdapterType text) and "id" (a UUID made at first use, then kept); groups
  // and the proxy wrapper write objects of their own.
  virtual Result<std::string> MarshalJSON() const = 0;

  // For a group, the member it would use for this metadata; touch tells the
  // group to count this as use of its providers. Null for a plain adapter.
  // The routing tunnel follows Unwrap (touch false) from a rule's target
  // until it meets an adapter of type Pass or one that unwraps to null.
  virtual ProxyPtr Unwrap(const Metadata& metadata, bool touch);
};

// The outcome of one delay test. A test that got an answer keeps its measured
// delay even when it fails afterwards (a status outside the expected ranges,
// a failed second request); a test that failed before any answer has 0.
struct DelayResult {
  uint16_t delay = 0;
  Error err;
};

// An adapter with health state: the proxy wrapper around every adapter and
// group. The delay queries read histories that health checks write from other
// tasks; implementations guard them.
class Proxy : public ProxyAdapter {
 public:
  // Delay reported when the proxy is not alive, has no history, or its newest
  // delay is 0 (a failed test).
  static constexpr uint16_t kNoDelay = 65535;

  // The outcome of the last test on the proxy's own history; true before any.
  virtual bool Alive() const = 0;
  // The outcome of the last test kept for url in the extra history, else Alive().
  virtual bool AliveForTestUrl(const std::string& url) const = 0;
  // A copy of the own history, oldest first.
  virtual std::vector<constant::DelayHistory> DelayHistory() const = 0;
  // Copies of the extra histories, by test URL.
  virtual std::map<std::string, std::vector<constant::DelayHistory>> ExtraDelayHistory() const = 0;
  // The newest delay of the own history, or kNoDelay.
  virtual uint16_t LastDelay() const = 0;
  // The same on url's extra history when one is kept, else on the own history.
  virtual uint16_t LastDelayForTestUrl(const std::string& url) const = 0;

  // DialContext with a fresh context that expires after 5 seconds and no dial
  // options.
  virtual Task<Result<ConnPtr>> Dial(MetadataPtr metadata);
  // ListenPacketContext with a fresh 5-second context and no dial options.
  virtual Task<Result<PacketConnPtr>> DialUDP(MetadataPtr metadata);

  // Measures one request to url through the proxy and stores the result as
  // store says. expectedStatus lists the HTTP statuses that count as success
  // (empty: any).
  virtual Task<DelayResult> URLTest(ContextPtr ctx, std::string url, utils::IntRanges<uint16_t> expectedStatus,
                                    DelayHistoryStoreType store) = 0;
};

// The lifetime of the fresh context that Proxy::Dial and Proxy::DialUDP use.
inline constexpr std::chrono::seconds kProxyDialTimeout{5};

}  // namespace core::constant
