/*
 * Wraps a proxied TCP or packet connection so that each transfer goes to the connection below and
 * its bytes are added afterwards. The counts go to a TrackerInfo record and, when pushToManager is
 * set, to the manager's counters as well. The two factory functions set the remote destination,
 * build the record, report the initial bytes and join the manager last. Closing leaves the manager
 * before the connection itself is closed.
 */
#include "core/tunnel/statistic/tracker.h"

#include <utility>

#include "core/common/netip.h"

namespace core::tunnel::statistic {

namespace {

// Chain is read from conn once, here; the trackers' AppendToChains() does not touch this record. A
// null conn leaves Chain as constructed, and a null rule does the same for Rule and RulePayload.
std::shared_ptr<TrackerInfo> NewInfo(const constant::Connection* conn, std::shared_ptr<constant::Metadata> metadata,
                                     const constant::RulePtr& rule, int64_t uploadTotal, int64_t downloadTotal) {
  auto info = std::make_shared<TrackerInfo>();
  info->UUID = utils::NewUUIDV4();
  info->Metadata = std::move(metadata);
  info->Start = std::chrono::system_clock::now();
  if (conn != nullptr) info->Chain = conn->Chains();
  // Relaxed stores are enough: no other thread can see the new record yet.
  info->UploadTotal.store(uploadTotal, std::memory_order_relaxed);
  info->DownloadTotal.store(downloadTotal, std::memory_order_relaxed);
  if (rule) {
    info->Rule = std::string(constant::String(rule->RuleType()));
    info->RulePayload = rule->Payload();
  }
  return info;
}

// Counting adds only bytes that move later, so bytes moved before the tracker existed must reach
// the manager here. With totals 517 and 0, PushUploaded(517) runs and the download call is
// skipped.
void PushInitial(Manager* manager, bool pushToManager, int64_t uploadTotal, int64_t downloadTotal) {
  if (!pushToManager) return;
  if (uploadTotal > 0) manager->PushUploaded(uploadTotal);
  if (downloadTotal > 0) manager->PushDownloaded(downloadTotal);
}

}  // namespace

// Keeps pointers into *info but no share of it, so whoever holds a Counting must hold the record
// too; both trackers do so through info_.
Counting::Counting(std::shared_ptr<TrackerInfo> info, Manager* manager, bool pushToManager)
    : up_(pushToManager ? net::ByteCounters{&info->UploadTotal, manager->UploadCounter()}
                        : net::ByteCounters{&info->UploadTotal}),
      down_(pushToManager ? net::ByteCounters{&info->DownloadTotal, manager->DownloadCounter()}
                          : net::ByteCounters{&info->DownloadTotal}) {}

std::string parseRemoteDestination(const std::optional<net::Addr>& addr, const constant::Connection* conn) {
  if (addr && addr->IsValid() && !addr->IsDomain()) {
    if (!addr->IsCustom()) {  // an IP address already: no trip through its text
      const IPAddr& ip = addr->AddrPortValue().Addr();
      if (ip.IsValid()) return ip.String();
    } else if (auto ap = AddrPort::Parse(addr->String()); ap && ap->Addr().IsValid()) {
      return ap->Addr().String();
    }
  }
  if (conn != nullptr) return conn->RemoteDestination();
  return "";
}

// --- TCP ---

tcpTracker::tcpTracker(constant::ConnPtr conn, Manager* manager, std::shared_ptr<TrackerInfo> info, bool pushToManager)
    : WrapperConnOf(std::move(conn)),
      manager_(manager),
      info_(std::move(info)),
      id_(info_->UUID.String()),
      count_(info_, manager, pushToManager) {}

Error tcpTracker::Close() {
  manager_->Leave(*this);
  return up_->Close();
}

Task<IoResult> tcpTracker::Read(std::span<uint8_t> p) {
  IoResult r = co_await up_->Read(p);
  count_.Download(static_cast<int64_t>(r.n));
  co_return r;
}

Task<IoResult> tcpTracker::Write(std::span<const uint8_t> p) {
  IoResult r = co_await up_->Write(p);
  count_.Upload(static_cast<int64_t>(r.n));
  co_return r;
}

Task<Error> tcpTracker::ReadBuffer(pool::Buffer& b) {
  // b may already hold bytes, so only the growth counts: from 100 to 1500 adds 1400.
  const size_t before = b.Len();
  Error err = co_await up_->ReadBuffer(b);
  count_.Download(static_cast<int64_t>(b.Len() - before));
  co_return err;
}

Task<Error> tcpTracker::WriteBuffer(pool::Buffer b) {
  // Taken before the move, which gives b away. WriteBuffer() reports no partial length, so n is
  // added whatever err says.
  const size_t n = b.Len();
  Error err = co_await up_->WriteBuffer(std::move(b));
  count_.Upload(static_cast<int64_t>(n));
  co_return err;
}

std::shared_ptr<tcpTracker> NewTCPTracker(constant::ConnPtr conn, Manager* manager,
                                          std::shared_ptr<constant::Metadata> metadata, constant::RulePtr rule,
                                          int64_t uploadTotal, int64_t downloadTotal, bool pushToManager) {
  if (conn && metadata) {
    std::optional<net::Addr> remote = conn->RemoteAddr();
    metadata->RemoteDst = parseRemoteDestination(remote, conn.get());
  }
  auto info = NewInfo(conn.get(), std::move(metadata), rule, uploadTotal, downloadTotal);
  PushInitial(manager, pushToManager, uploadTotal, downloadTotal);
  auto t = std::make_shared<tcpTracker>(std::move(conn), manager, std::move(info), pushToManager);
  // Last, so what the manager lists is a finished tracker with its initial bytes counted.
  manager->Join(t);
  return t;
}

// --- UDP ---

udpTracker::udpTracker(constant::PacketConnPtr conn, Manager* manager, std::shared_ptr<TrackerInfo> info,
                       bool pushToManager)
    : WrapperPacketConnOf(std::move(conn)),
      manager_(manager),
      info_(std::move(info)),
      id_(info_->UUID.String()),
      count_(info_, manager, pushToManager) {}

Error udpTracker::Close() {
  manager_->Leave(*this);
  return up_->Close();
}

Task<net::PacketResult> udpTracker::ReadFrom(std::span<uint8_t> p) {
  net::PacketResult r = co_await up_->ReadFrom(p);
  count_.Download(static_cast<int64_t>(r.n));
  co_return r;
}

Task<IoResult> udpTracker::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  IoResult r = co_await up_->WriteTo(p, addr);
  count_.Upload(static_cast<int64_t>(r.n));
  co_return r;
}

Task<net::WaitReadResult> udpTracker::WaitReadFrom() {
  net::WaitReadResult r = co_await up_->WaitReadFrom();
  // The payload comes in the result, not in a caller's span; an empty one adds 0.
  count_.Download(static_cast<int64_t>(r.Data().size()));
  co_return r;
}

std::shared_ptr<udpTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager* manager,
                                          std::shared_ptr<constant::Metadata> metadata, constant::RulePtr rule,
                                          int64_t uploadTotal, int64_t downloadTotal, bool pushToManager) {
  // No address is passed, so the result is the connection's own RemoteDestination(), or "" when
  // conn is null.
  if (metadata) metadata->RemoteDst = parseRemoteDestination(std::nullopt, conn.get());
  auto info = NewInfo(conn.get(), std::move(metadata), rule, uploadTotal, downloadTotal);
  PushInitial(manager, pushToManager, uploadTotal, downloadTotal);
  auto t = std::make_shared<udpTracker>(std::move(conn), manager, std::move(info), pushToManager);
  manager->Join(t);
  return t;
}

}  // namespace core::tunnel::statistic
