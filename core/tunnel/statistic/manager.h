// Connection statistics: the live proxied connections of the process and the
// traffic they carry, per connection and in total, with a per-second rate.
//
// Counting is lock-free: a tracker adds each chunk to its own counter and, when
// it counts in the process totals, to the manager's counter of the current
// second (net::ByteCounters, so the relay counts on its splice path too). The
// totals are kept as "all completed seconds" plus "the current second": the
// ticker moves the current second into the completed total once a second, so a
// chunk costs two atomic additions, not three. Readers of the totals use a
// sequence number to never see a second half moved.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/common/clock.h"
#include "core/common/error.h"
#include "core/common/runtime.h"
#include "core/common/task_group.h"
#include "core/common/utils/uuid.h"
#include "core/component/nat/concurrent_map.h"
#include "core/constant/adapters.h"
#include "core/constant/chain.h"
#include "core/constant/metadata.h"

namespace core::tunnel::statistic {

// What a tracker records about its connection. The counters are written by
// the connection's tasks and read by anyone.
struct TrackerInfo {
  utils::UUID UUID;
  std::shared_ptr<constant::Metadata> Metadata;  // shared with the connection
  std::atomic<int64_t> UploadTotal{0};
  std::atomic<int64_t> DownloadTotal{0};
  std::chrono::system_clock::time_point Start;
  constant::Chain Chain;  // as it was when the tracker was made
  std::string Rule;       // the matched rule's type text; "" when no rule decided
  std::string RulePayload;
};

// The JSON form: "id", "metadata", "upload", "download", "start" (RFC 3339
// with fractional seconds), "chains", "rule", "rulePayload".
std::string ToJSON(const TrackerInfo& info);

// A live connection listed in the manager.
class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual void AppendToChains(const constant::ProxyAdapter& adapter) = 0;
  virtual constant::Chain Chains() const = 0;
  virtual std::string RemoteDestination() const = 0;
  // Leaves the manager, then closes the connection.
  virtual Error Close() = 0;
  // The UUID's canonical text.
  virtual std::string ID() const = 0;
  virtual const TrackerInfo& Info() const = 0;
};

using TrackerPtr = std::shared_ptr<Tracker>;

// A copy of the counters of one tracker at one moment, for the JSON view.
struct Snapshot {
  int64_t DownloadTotal = 0;
  int64_t UploadTotal = 0;
  std::vector<TrackerPtr> Connections;  // their Info() gives the entries
  uint64_t Memory = 0;
};

// {"downloadTotal", "uploadTotal", "connections": [TrackerInfo...], "memory"}.
std::string ToJSON(const Snapshot& s);

class Manager {
 public:
  // Starts the one-second ticker on ex (null: a worker of the default
  // runtime), sleeping on clock (null: the real clock).
  explicit Manager(TimeSourcePtr clock = nullptr, Executor ex = {});
  // Close first: the ticker uses the manager until Close has returned.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Stops the ticker.
  Task<void> Close();

  void Join(TrackerPtr tracker);
  void Leave(const Tracker& tracker);
  TrackerPtr Get(const std::string& id) const;
  // Visits the live trackers in no fixed order until fn returns false.
  // Trackers that join or leave meanwhile may or may not be seen.
  void Range(const std::function<bool(const TrackerPtr&)>& fn) const;

  void PushUploaded(int64_t n) { upload_.temp.fetch_add(n, std::memory_order_relaxed); }
  void PushDownloaded(int64_t n) { download_.temp.fetch_add(n, std::memory_order_relaxed); }
  // (upload, download) bytes of the last completed second.
  std::pair<int64_t, int64_t> Now() const;
  // Measures the resident memory now; keeps the last figure when that fails.
  uint64_t Memory();
  // Totals, the live trackers (one Range) and the last measured memory.
  statistic::Snapshot Snapshot() const;
  // Sets totals and rates to 0; trackers and their own counters stay.
  void ResetStatistic();

  // Totals since start or the last reset.
  int64_t UploadTotal() const { return Total(upload_); }
  int64_t DownloadTotal() const { return Total(download_); }

  // The counters of the current second that a tracker counting in the
  // process totals adds to.
  std::atomic<int64_t>* UploadCounter() { return &upload_.temp; }
  std::atomic<int64_t>* DownloadCounter() { return &download_.temp; }

  // One tick: the current second becomes the rate and joins the total.
  // Called by the ticker; exposed for tests.
  void Tick();

 private:
  struct Direction {
    std::atomic<int64_t> temp{0};  // the current second
    std::atomic<int64_t> blip{0};  // the last completed second
    std::atomic<int64_t> done{0};  // every completed second since start or reset
  };
  int64_t Total(const Direction& d) const;

  TimeSourcePtr clock_;
  nat::ConcurrentMap<TrackerPtr> connections_{16, 0};
  Direction upload_;
  Direction download_;
  std::mutex writer_mu_;  // ticks and resets, one at a time
  // Odd while a tick or a reset moves counters; readers of totals retry then.
  std::atomic<uint64_t> seq_{0};
  std::atomic<uint64_t> memory_{0};
  TaskGroup tasks_{"statistic manager"};
};

// The manager of the process, made with its ticker on first use.
Manager& DefaultManager();

// The resident memory of this process in bytes, from /proc/self/statm.
Result<uint64_t> ResidentMemory();

}  // namespace core::tunnel::statistic
