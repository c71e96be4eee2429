// The inbound side of the core interfaces: datagrams, reply paths, the UDP
// NAT table, the tunnel's queues and the listeners.
//
// Implemented by the inbound listeners (InboundListener, InboundConfig,
// MultiAddrListener, UDPPacket), the inbound metadata builders
// (PacketAdapter) and the NAT table (NatTable, WriteBackProxy). The routing
// tunnel drives them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/net/addr.h"
#include "core/common/net/conn.h"
#include "core/common/runtime.h"
#include "core/common/sync.h"
#include "core/constant/adapters.h"
#include "core/constant/conn_context.h"
#include "core/constant/metadata.h"

namespace core::constant {

// Sends a reply datagram to a client as if it came from `from`. The bytes
// must stay valid until the returned task completes. May be called from any
// thread; several replies may be under way at once.
using WriteBack = std::function<Task<IoResult>(std::span<const uint8_t> b, net::Addr from)>;

// One datagram received by an inbound. Owned by whoever took it from the
// inbound; that owner calls Drop once it no longer needs Data().
class UDPPacket {
 public:
  virtual ~UDPPacket() = default;

  // The payload; valid until Drop.
  virtual std::span<const uint8_t> Data() const = 0;
  // Releases the packet's buffer. Called once; Data() is empty afterwards.
  // WriteBack keeps working (it does not use the buffer).
  virtual void Drop() = 0;
  // The client's address: the source of the datagram.
  virtual net::Addr LocalAddr() const = 0;
  // Sends a reply to the client as if it came from `from`. Any thread.
  virtual Task<IoResult> WriteBack(std::span<const uint8_t> b, net::Addr from) = 0;
};

// Offered by packets that know the local address they arrived on.
class UDPPacketInAddr {
 public:
  virtual ~UDPPacketInAddr() = default;
  virtual net::Addr InAddr() const = 0;
};

// A datagram with its metadata: what inbounds put on the tunnel's UDP queue.
class PacketAdapter : public UDPPacket {
 public:
  virtual std::shared_ptr<constant::Metadata> Metadata() const = 0;
};

using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

// A reply path whose target can be replaced while a flow's reply task writes
// through it: replies follow the client's most recent sender address.
class WriteBackProxy {
 public:
  virtual ~WriteBackProxy() = default;
  // Replaces the target atomically; writes already under way finish on the
  // old one.
  virtual void UpdateWriteBack(constant::WriteBack wb) = 0;
  // Writes through the current target and returns its result unchanged.
  virtual Task<IoResult> WriteBack(std::span<const uint8_t> b, net::Addr from) = 0;
};

using WriteBackProxyPtr = std::shared_ptr<WriteBackProxy>;

// The table of live UDP flows, keyed by a flow key that the tunnel chooses
// (the client's address text). Every operation may be called from any thread
// at any time; single-key operations are atomic. Nothing here closes a
// connection or socket: that is the tunnel's job.
//
// Creating a flow exactly once: the tunnel calls GetOrCreateLock(key). The
// one caller that gets loaded == false creates the flow, calls Set, and in
// every case finally calls DeleteLock(key) and then Set() on the event. The
// others wait on the event and look the flow up again. The event is one-shot
// and stays set, so a waiter that arrives after the creator finished is not
// left waiting (a condition variable would lose that wake-up).
class NatTable {
 public:
  virtual ~NatTable() = default;

  // Stores a new entry (with empty local sub-tables), replacing any old one
  // and discarding its sub-tables without closing anything in them.
  virtual void Set(const std::string& key, PacketConnPtr conn, WriteBackProxyPtr wb) = 0;
  // The entry's connection and reply path; two nulls when there is none.
  virtual std::pair<PacketConnPtr, WriteBackProxyPtr> Get(const std::string& key) const = 0;
  virtual void Delete(const std::string& key) = 0;

  // The creation event of key and true when one exists; else a new one, stored,
  // and false. Of concurrent callers for one key exactly one gets false.
  virtual std::pair<std::shared_ptr<Event>, bool> GetOrCreateLock(const std::string& key) = 0;
  virtual void DeleteLock(const std::string& key) = 0;

  // Local sockets of a transparent-proxy inbound that answers from one local
  // socket per remote address, kept inside a flow's entry.
  // The socket under lkey in key's entry; null when either is missing.
  virtual net::PacketConnPtr GetForLocalConn(const std::string& key, const std::string& lkey) const = 0;
  // False (storing nothing) when key has no entry; else stores, replacing.
  virtual bool AddForLocalConn(const std::string& key, const std::string& lkey, net::PacketConnPtr conn) = 0;
  // Visits key's local sockets in no fixed order until visit returns false.
  // Not a snapshot: sockets added or removed meanwhile may or may not be seen.
  virtual void RangeForLocalConn(const std::string& key,
                                 const std::function<bool(const std::string& lkey, const net::PacketConnPtr& conn)>&
                                     visit) = 0;
  // GetOrCreateLock on key's entry; a null event and false when key has none.
  virtual std::pair<std::shared_ptr<Event>, bool> GetOrCreateLockForLocalConn(const std::string& key,
                                                                              const std::string& lkey) = 0;
  virtual void DeleteForLocalConn(const std::string& key, const std::string& lkey) = 0;
  virtual void DeleteLockForLocalConn(const std::string& key, const std::string& lkey) = 0;
};

using NatTablePtr = std::shared_ptr<NatTable>;

// The send side of one of the tunnel's queues. Send suspends while the queue
// is full and honours the awaiting coroutine's cancellation (the item is then
// dropped). Any thread.
template <class T>
class QueueSender {
 public:
  virtual ~QueueSender() = default;
  virtual Task<void> Send(T item) = 0;
};

using TCPQueue = std::shared_ptr<QueueSender<ConnContextPtr>>;
using UDPQueue = std::shared_ptr<QueueSender<PacketAdapterPtr>>;

// The option record a listener was built from.
class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  // True when other describes the same listener: an unchanged listener is
  // kept when the configuration is applied again.
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual std::string Name() const = 0;
};

// A named listener of the configuration, started and stopped by
// configuration applying.
class InboundListener {
 public:
  virtual ~InboundListener() = default;

  virtual std::string Name() const = 0;
  // The address it listens on.
  virtual std::string Address() const = 0;
  // The address as configured.
  virtual std::string RawAddress() const = 0;
  virtual std::shared_ptr<const InboundConfig> Config() const = 0;
  // Starts listening. From then on each accepted connection goes to tcpIn as
  // a ConnContext and each datagram to udpIn as a PacketAdapter; UDP flows
  // use natTable. Called once; a failure leaves nothing listening.
  virtual Task<Error> Listen(TCPQueue tcpIn, UDPQueue udpIn, NatTablePtr natTable) = 0;
  // Stops listening for good; returns once its accept and read loops have
  // ended (connections already handed over go on).
  virtual Task<Error> Close() = 0;
};

// A server listener that may listen on several addresses.
class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<net::Addr> AddrList() const = 0;
  // Stops accepting and receiving, and returns once its own tasks have
  // ended; the last failure among the sockets it closed.
  virtual Task<Error> Close() = 0;
  // Its server settings written as JSON.
  virtual std::string Config() const = 0;
};

}  // namespace core::constant
