// The health check of a proxy provider: tests the provider's proxies against
// a main test URL and the extra URLs that groups register, periodically (a
// lazy check skips the ticks while nobody uses the provider) or on demand.
// At most ten tests run at once, each bounded by five seconds; concurrent
// requests for a check share one run, and a request within a second of the
// last run's start returns at once. Results are not kept here: each test goes
// through the proxy's own URLTest, which records them per URL.
//
// Ownership and tasks: the periodic loop is a task of the health check's own
// group and holds the health check alive until close() ends it; the owner
// (a provider) calls close() when it is released. check() runs on the
// caller's task, its tests on tasks of a batch that the check awaits.
//
// Threading: every operation may be called from any task. lastTouch and
// started are atomic; mu_ guards the extra URLs and the interval; the proxy
// list is replaced as a whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/common/clock.h"
#include "core/common/runtime.h"
#include "core/common/singledo/singledo.h"
#include "core/common/task_group.h"
#include "core/common/utils/ranges.h"
#include "core/constant/adapters.h"

namespace core::batch {
template <class T>
class Batch;
}  // namespace core::batch

namespace core::adapter::provider {

// At most this many extra URLs per health check.
inline constexpr size_t kMaxExtraURLs = 16;
// Tests running at once in one check.
inline constexpr int kCheckConcurrency = 10;
// The limit of one test.
inline constexpr std::chrono::seconds kTestTimeout{5};
// A check requested within this time of the last one's start shares it.
inline constexpr std::chrono::seconds kCheckSingleFlight{1};

// What an extra URL is tested with: the statuses that count as success and
// the name filters of the proxies to test (empty: every proxy).
struct extraOption {
  utils::IntRanges<uint16_t> expectedStatus;
  std::set<std::string> filters;
};

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  // Where the loop runs and what it measures time with (null: a worker of
  // the default runtime, the real clock).
  struct Env {
    Executor executor;
    TimeSourcePtr clock;
  };

  // Use NewHealthCheck.
  HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, unsigned interval, bool lazy,
              utils::IntRanges<uint16_t> expectedStatus, Env env);
  ~HealthCheck();

  // The ticker loop; returns at once (with a warning) when a loop already
  // runs. Ends on close().
  Task<void> process();
  // Starts process() as a task of this health check's group.
  void startProcess();
  // One check over the main and the extra URLs; returns when its tests have
  // ended, or at once when a check started less than a second ago.
  Task<void> check();
  // Adds an extra test URL; see the .cc for what is ignored.
  void registerHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expectedStatus, std::string filter,
                               unsigned interval);
  // Records use now, for lazy checks.
  void touch();
  // Whether it has an interval (spelled so: `auto` is taken).
  bool Auto() const { return interval() != 0; }
  void setProxy(std::vector<constant::ProxyPtr> proxies);
  // Ends the loop (now or as soon as it starts); does not wait.
  void close();
  // close() and wait until the loop has ended.
  Task<void> Close();

  const std::string& url() const { return url_; }
  unsigned interval() const;
  bool lazy() const { return lazy_; }
  bool started() const { return started_.load(); }
  int64_t lastTouch() const { return lastTouch_.load(); }
  // A copy of the extra URLs with their options.
  std::map<std::string, extraOption> extra() const;

 private:
  void execute(batch::Batch<bool>& b, std::string url, const std::string& uid, const extraOption& option);
  Task<void> runCheck();
  int64_t unixNow() const;

  const std::string url_;
  const bool lazy_;
  const utils::IntRanges<uint16_t> expectedStatus_;
  const Executor ex_;
  const TimeSourcePtr clock_;

  mutable std::mutex mu_;  // extra_, interval_, proxies_
  std::map<std::string, extraOption> extra_;
  unsigned interval_;
  std::shared_ptr<const std::vector<constant::ProxyPtr>> proxies_;

  std::atomic<bool> started_{false};
  std::atomic<int64_t> lastTouch_{0};
  singledo::Single<bool> singleDo_;
  TaskGroup tasks_{"health check"};
};

using HealthCheckPtr = std::shared_ptr<HealthCheck>;

// A health check with the given values. An empty url makes the interval 0
// and the expected statuses empty, whatever was passed.
HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, unsigned interval, bool lazy,
                              utils::IntRanges<uint16_t> expectedStatus, HealthCheck::Env env = {});

// Adds the non-empty, trimmed pieces of filter (split at backquotes) to
// option's filters.
void splitAndAddFiltersToExtra(const std::string& filter, extraOption& option);

}  // namespace core::adapter::provider
