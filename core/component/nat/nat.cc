/*
 * Keeps the state of flows by string key. A flow's entry holds its connection, its write-back
 * proxy and two small tables of its own, for local connections and their locks; the locks of whole
 * flows live in a separate table. Each call for a local connection first fetches the flow's entry,
 * so the flow must have been set before, and otherwise the call reports nothing found or does
 * nothing. Entries are shared pointers, so one already fetched stays usable after its flow is
 * deleted.
 */
#include "core/component/nat/nat.h"

namespace core::nat {

namespace {
// Every map makes room for this many entries.
constexpr size_t kRoom = 96;
// Flow tables are shared by every worker; a flow's own sub-tables are small.
constexpr size_t kFlowShards = 16;
// Shard counts must be powers of two because the map masks the hash with count - 1; here the mask
// is 0 and every key lands in the one shard. The room is split by shard: 96 over 16 gives 6
// entries each, while a single shard takes all 96.
constexpr size_t kLocalShards = 1;

std::shared_ptr<Event> makeLock() { return std::make_shared<Event>(); }
}  // namespace

// --- writeBackProxy ---

writeBackProxy::writeBackProxy(constant::WriteBack wb)
    : wb_(std::make_shared<const constant::WriteBack>(std::move(wb))) {}

// The release store pairs with the acquire load in WriteBack, so a writer that sees the new
// pointer also sees the finished function. Writes already under way end with the old one.
void writeBackProxy::UpdateWriteBack(constant::WriteBack wb) {
  wb_.store(std::make_shared<const constant::WriteBack>(std::move(wb)), std::memory_order_release);
}

Task<IoResult> writeBackProxy::WriteBack(std::span<const uint8_t> b, net::Addr from) {
  // Held in this frame: an UpdateWriteBack meanwhile does not free it.
  std::shared_ptr<const constant::WriteBack> target = wb_.load(std::memory_order_acquire);
  co_return co_await (*target)(b, std::move(from));
}

constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBack wb) {
  return std::make_shared<writeBackProxy>(std::move(wb));
}

// --- Table ---

Table::Entry::Entry(constant::PacketConnPtr c, constant::WriteBackProxyPtr w)
    : PacketConn(std::move(c)),
      WriteBackProxy(std::move(w)),
      LocalUDPConnMap(kLocalShards, kRoom),
      LocalLockMap(kLocalShards, kRoom) {}

Table::Table() : mapping(kFlowShards, kRoom), lockMap(kFlowShards, kRoom) {}

std::shared_ptr<Table> New() { return std::make_shared<Table>(); }

// Replaces the whole entry: the local connections and locks kept under an earlier one are not
// carried over.
void Table::Set(const std::string& key, constant::PacketConnPtr conn, constant::WriteBackProxyPtr wb) {
  mapping.Store(key, std::make_shared<Entry>(std::move(conn), std::move(wb)));
}

std::pair<constant::PacketConnPtr, constant::WriteBackProxyPtr> Table::Get(const std::string& key) const {
  EntryPtr e = getEntry(key);
  if (!e) return {};
  return {e->PacketConn, e->WriteBackProxy};
}

// Leaves the flow's lock in place; that has its own DeleteLock.
void Table::Delete(const std::string& key) { mapping.Delete(key); }

// The bool tells whether the event was there before. Of several callers racing for a new key
// exactly one gets false, and all of them get the same event.
std::pair<std::shared_ptr<Event>, bool> Table::GetOrCreateLock(const std::string& key) {
  return lockMap.LoadOrStore(key, makeLock);
}

// Callers that hold the event keep it alive, but the next GetOrCreateLock for the key makes a new
// one.
void Table::DeleteLock(const std::string& key) { lockMap.Delete(key); }

Table::EntryPtr Table::getEntry(const std::string& key) const {
  std::optional<EntryPtr> e = mapping.Load(key);
  return e ? std::move(*e) : nullptr;
}

// Null means either that the flow is unknown or that it has no such local connection.
net::PacketConnPtr Table::GetForLocalConn(const std::string& key, const std::string& lkey) const {
  EntryPtr e = getEntry(key);
  if (!e) return nullptr;
  std::optional<net::PacketConnPtr> c = e->LocalUDPConnMap.Load(lkey);
  return c ? std::move(*c) : nullptr;
}

// False means there is no such flow and conn was not stored. Holding e keeps the entry alive
// through the store even if the flow is deleted meanwhile.
bool Table::AddForLocalConn(const std::string& key, const std::string& lkey, net::PacketConnPtr conn) {
  EntryPtr e = getEntry(key);
  if (!e) return false;
  e->LocalUDPConnMap.Store(lkey, std::move(conn));
  return true;
}

void Table::RangeForLocalConn(
    const std::string& key,
    const std::function<bool(const std::string& lkey, const net::PacketConnPtr& conn)>& visit) {
  // Range visits copies with no shard lock held, so visit may itself add or delete local
  // connections of this flow.
  EntryPtr e = getEntry(key);
  if (e) e->LocalUDPConnMap.Range(visit);
}

std::pair<std::shared_ptr<Event>, bool> Table::GetOrCreateLockForLocalConn(const std::string& key,
                                                                          const std::string& lkey) {
  EntryPtr e = getEntry(key);
  // Here false does not mean a new lock was made, so check the pointer before the bool.
  if (!e) return {nullptr, false};
  return e->LocalLockMap.LoadOrStore(lkey, makeLock);
}

void Table::DeleteForLocalConn(const std::string& key, const std::string& lkey) {
  // Nothing to do when the flow is gone, as its local connections left the table with it.
  if (EntryPtr e = getEntry(key)) e->LocalUDPConnMap.Delete(lkey);
}

void Table::DeleteLockForLocalConn(const std::string& key, const std::string& lkey) {
  if (EntryPtr e = getEntry(key)) e->LocalLockMap.Delete(lkey);
}

}  // namespace core::nat
