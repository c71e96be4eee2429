// The trackers: a proxied connection listed in the statistics manager while
// it is open, counting the bytes that pass through it.
//
// Both directions pass bytes unchanged, so a relay may bypass a tracker and
// copy (or splice) between the connections below it; it then adds each chunk
// to UploadCounters() / DownloadCounters() (net::RelayOptions), and the counts
// stay exact. Reads and writes through the tracker itself count the same way.
// Upload is what is written to the remote connection, download what is read
// from it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/common/net/addr.h"
#include "core/common/net/relay.h"
#include "core/constant/wrapper.h"
#include "core/constant/adapters.h"
#include "core/constant/rule.h"
#include "core/tunnel/statistic/manager.h"

namespace core::tunnel::statistic {

// The tracker's counter, plus the manager's current second when the tracker
// counts in the process totals.
class Counting {
 public:
  Counting(std::shared_ptr<TrackerInfo> info, Manager* manager, bool pushToManager);
  void Upload(int64_t n) const { up_.Add(static_cast<size_t>(n)); }
  void Download(int64_t n) const { down_.Add(static_cast<size_t>(n)); }
  const net::ByteCounters& Up() const { return up_; }
  const net::ByteCounters& Down() const { return down_; }

 private:
  net::ByteCounters up_;
  net::ByteCounters down_;
};

class tcpTracker final : public net::WrapperConnOf<constant::Conn>, public Tracker {
 public:
  tcpTracker(constant::ConnPtr conn, Manager* manager, std::shared_ptr<TrackerInfo> info, bool pushToManager);

  std::string ID() const override { return id_; }
  const TrackerInfo& Info() const override { return *info_; }
  // Leaves the manager, then closes the connection and returns its result.
  Error Close() override;

  Task<IoResult> Read(std::span<uint8_t> p) override;
  Task<IoResult> Write(std::span<const uint8_t> p) override;
  Task<Error> ReadBuffer(pool::Buffer& b) override;
  Task<Error> WriteBuffer(pool::Buffer b) override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const constant::ProxyAdapter& a) override { up_->AppendToChains(a); }
  constant::Chain Chains() const override { return up_->Chains(); }
  std::string RemoteDestination() const override { return up_->RemoteDestination(); }

  // What a relay that copies around this tracker adds each chunk to.
  const net::ByteCounters& UploadCounters() const { return count_.Up(); }
  const net::ByteCounters& DownloadCounters() const { return count_.Down(); }

 private:
  Manager* manager_;
  std::shared_ptr<TrackerInfo> info_;
  std::string id_;  // the UUID's text, made once: the manager's key on join and leave
  Counting count_;
};

class udpTracker final : public net::WrapperPacketConnOf<constant::PacketConn>, public Tracker {
 public:
  udpTracker(constant::PacketConnPtr conn, Manager* manager, std::shared_ptr<TrackerInfo> info, bool pushToManager);

  std::string ID() const override { return id_; }
  const TrackerInfo& Info() const override { return *info_; }
  Error Close() override;

  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override;
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;
  Task<net::WaitReadResult> WaitReadFrom() override;
  // Datagrams go through ReadFrom/WriteTo (and so are counted); a copier
  // must not bypass a packet tracker.

  void AppendToChains(const constant::ProxyAdapter& a) override { up_->AppendToChains(a); }
  constant::Chain Chains() const override { return up_->Chains(); }
  std::string RemoteDestination() const override { return up_->RemoteDestination(); }

 private:
  Manager* manager_;
  std::shared_ptr<TrackerInfo> info_;
  std::string id_;  // the UUID's text, made once: the manager's key on join and leave
  Counting count_;
};

// Makes a tracker around conn and joins it to manager (which must outlive
// it). rule: the matched rule or null. The initial counts are bytes already
// moved (client bytes sent during the dial); with pushToManager they count in
// the process totals. A present conn's remote address sets
// metadata->RemoteDst (see parseRemoteDestination).
std::shared_ptr<tcpTracker> NewTCPTracker(constant::ConnPtr conn, Manager* manager,
                                          std::shared_ptr<constant::Metadata> metadata, constant::RulePtr rule,
                                          int64_t uploadTotal, int64_t downloadTotal, bool pushToManager);
std::shared_ptr<udpTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager* manager,
                                          std::shared_ptr<constant::Metadata> metadata, constant::RulePtr rule,
                                          int64_t uploadTotal, int64_t downloadTotal, bool pushToManager);

// The address's host when it is an IP address with a port; else the
// connection's RemoteDestination(); else "".
std::string parseRemoteDestination(const std::optional<net::Addr>& addr, const constant::Connection* conn);

}  // namespace core::tunnel::statistic
