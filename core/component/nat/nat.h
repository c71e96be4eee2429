// The UDP NAT table: the live flows of the routing tunnel, each with its
// proxied packet connection and the reply path to the inbound client.
//
// Every operation may be called from any thread at any time. Get and
// UpdateWriteBack, which run for every datagram, take no table-wide lock: the
// flows are spread over shards with a reader-writer lock each, and a reply
// path's target is swapped atomically. Nothing here closes a connection or a
// socket; the tunnel does.
//
// Creating a flow once: see constant::NatTable. The creation lock is a
// one-shot Event (a coroutine wait), so a task that waits for another task's
// flow suspends instead of blocking its thread, and a wake-up that comes
// before the wait is not lost. The task that wins the lock should look the
// flow up once more before creating it: a datagram whose Get missed just
// before another creator's Set, and whose GetOrCreateLock came just after
// that creator's DeleteLock, would otherwise create the flow a second time.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/component/nat/concurrent_map.h"
#include "core/constant/inbound.h"

namespace core::nat {

// A reply path whose target can be replaced while replies are written.
class writeBackProxy final : public constant::WriteBackProxy {
 public:
  explicit writeBackProxy(constant::WriteBack wb);
  // The next WriteBack goes to wb; writes under way finish on the old target.
  void UpdateWriteBack(constant::WriteBack wb) override;
  // Writes through the current target (kept alive until the write ends) and
  // returns its result unchanged.
  Task<IoResult> WriteBack(std::span<const uint8_t> b, net::Addr from) override;

 private:
  std::atomic<std::shared_ptr<const constant::WriteBack>> wb_;
};

constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBack wb);

class Table final : public constant::NatTable {
 public:
  Table();

  void Set(const std::string& key, constant::PacketConnPtr conn, constant::WriteBackProxyPtr wb) override;
  std::pair<constant::PacketConnPtr, constant::WriteBackProxyPtr> Get(const std::string& key) const override;
  void Delete(const std::string& key) override;
  std::pair<std::shared_ptr<Event>, bool> GetOrCreateLock(const std::string& key) override;
  void DeleteLock(const std::string& key) override;

  net::PacketConnPtr GetForLocalConn(const std::string& key, const std::string& lkey) const override;
  bool AddForLocalConn(const std::string& key, const std::string& lkey, net::PacketConnPtr conn) override;
  void RangeForLocalConn(const std::string& key,
                         const std::function<bool(const std::string& lkey, const net::PacketConnPtr& conn)>& visit)
      override;
  std::pair<std::shared_ptr<Event>, bool> GetOrCreateLockForLocalConn(const std::string& key,
                                                                      const std::string& lkey) override;
  void DeleteForLocalConn(const std::string& key, const std::string& lkey) override;
  void DeleteLockForLocalConn(const std::string& key, const std::string& lkey) override;

 private:
  struct Entry {
    Entry(constant::PacketConnPtr c, constant::WriteBackProxyPtr w);
    constant::PacketConnPtr PacketConn;
    constant::WriteBackProxyPtr WriteBackProxy;
    ConcurrentMap<net::PacketConnPtr> LocalUDPConnMap;
    ConcurrentMap<std::shared_ptr<Event>> LocalLockMap;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  EntryPtr getEntry(const std::string& key) const;

  ConcurrentMap<EntryPtr> mapping;
  ConcurrentMap<std::shared_ptr<Event>> lockMap;
};

// A new, empty table.
std::shared_ptr<Table> New();

}  // namespace core::nat
