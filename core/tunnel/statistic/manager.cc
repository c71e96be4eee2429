/*
 * Keeps the table of live trackers and the process-wide byte counts, and renders both as JSON.
 * Bytes gather in each direction's temp counter; Tick, run by the ticker task once a second, moves
 * them to the rate and the completed total. Ticks and resets exclude each other by a mutex and
 * mark their work in seq_, which lets Total read without locking.
 */
#include "core/tunnel/statistic/manager.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/common/timefmt.h"

namespace core::tunnel::statistic {

std::string ToJSON(const TrackerInfo& info) {
  nlohmann::ordered_json j;
  j["id"] = info.UUID.String();
  // The text is parsed again so that it nests as an object instead of a quoted string; a null
  // pointer becomes JSON null.
  j["metadata"] =
      info.Metadata ? nlohmann::ordered_json::parse(constant::ToJSON(*info.Metadata)) : nlohmann::ordered_json(nullptr);
  j["upload"] = info.UploadTotal.load(std::memory_order_relaxed);
  j["download"] = info.DownloadTotal.load(std::memory_order_relaxed);
  j["start"] = FormatRFC3339Nano(info.Start);
  j["chains"] = static_cast<const std::vector<std::string>&>(info.Chain);
  j["rule"] = info.Rule;
  j["rulePayload"] = info.RulePayload;
  return j.dump();
}

std::string ToJSON(const Snapshot& s) {
  nlohmann::ordered_json j;
  j["downloadTotal"] = s.DownloadTotal;
  j["uploadTotal"] = s.UploadTotal;
  auto conns = nlohmann::ordered_json::array();
  for (const auto& t : s.Connections) conns.push_back(nlohmann::ordered_json::parse(ToJSON(t->Info())));
  j["connections"] = std::move(conns);
  j["memory"] = s.Memory;
  return j.dump();
}

Manager::Manager(TimeSourcePtr clock, Executor ex) : clock_(clock ? std::move(clock) : RealTime()) {
  if (!ex) ex = Runtime::Default().NextExecutor();
  tasks_.SpawnFn(ex, [this]() -> Task<void> {
    // Ticks keep to whole seconds from the start, whatever a tick's delay.
    auto next = clock_->Monotonic();
    for (;;) {
      // The deadline advances from the previous deadline, not from now. If the tick due at 1 s
      // runs at 1.2 s, the next sleep is 0.8 s and the delay does not add up.
      next += std::chrono::seconds(1);
      co_await clock_->Sleep(next - clock_->Monotonic());
      // Checked after the sleep, so a cancellation during it ends the loop without one more tick.
      if (tasks_.Cancelled()) co_return;
      Tick();
    }
  });
}

Manager::~Manager() { tasks_.Cancel(); }

Task<void> Manager::Close() {
  co_await tasks_.Close();
}

void Manager::Join(TrackerPtr tracker) {
  // The ID is taken first because the next line moves tracker away.
  std::string id = tracker->ID();
  connections_.Store(id, std::move(tracker));
}

void Manager::Leave(const Tracker& tracker) { connections_.Delete(tracker.ID()); }

TrackerPtr Manager::Get(const std::string& id) const { return connections_.Load(id).value_or(nullptr); }

void Manager::Range(const std::function<bool(const TrackerPtr&)>& fn) const {
  connections_.Range([&](const std::string&, const TrackerPtr& t) { return fn(t); });
}

std::pair<int64_t, int64_t> Manager::Now() const { return {upload_.blip.load(), download_.blip.load()}; }

void Manager::Tick() {
  std::lock_guard lk(writer_mu_);
  seq_.fetch_add(1);
  for (Direction* d : {&upload_, &download_}) {
    // Reading and clearing in one step loses no bytes: a chunk added concurrently falls either in
    // this second or in the next.
    int64_t t = d->temp.exchange(0);
    d->blip.store(t);
    // With 1000 bytes in temp, a reader between the exchange and this line would miss them all;
    // seq_ is odd here, so it retries.
    d->done.fetch_add(t);
  }
  seq_.fetch_add(1);
}

void Manager::ResetStatistic() {
  std::lock_guard lk(writer_mu_);
  seq_.fetch_add(1);
  for (Direction* d : {&upload_, &download_}) {
    d->temp.store(0);
    d->blip.store(0);
    d->done.store(0);
  }
  seq_.fetch_add(1);
}

int64_t Manager::Total(const Direction& d) const {
  for (;;) {
    uint64_t before = seq_.load();
    // An odd number means counters are being moved. An even one that is unchanged after both loads
    // proves that no move overlapped them.
    if (before % 2 == 0) {
      int64_t v = d.done.load() + d.temp.load();
      if (seq_.load() == before) return v;
    }
    std::this_thread::yield();
  }
}

uint64_t Manager::Memory() {
  auto rss = ResidentMemory();
  if (rss) memory_.store(*rss);
  return memory_.load();
}

statistic::Snapshot Manager::Snapshot() const {
  statistic::Snapshot s;
  // The trackers are gathered before the totals are read, so traffic in between shows in the
  // totals.
  Range([&](const TrackerPtr& t) {
    s.Connections.push_back(t);
    return true;
  });
  s.DownloadTotal = DownloadTotal();
  s.UploadTotal = UploadTotal();
  s.Memory = memory_.load();
  return s;
}

Manager& DefaultManager() {
  // Never destroyed: its ticker runs for the life of the process.
  static Manager* m = new Manager();
  return *m;
}

Result<uint64_t> ResidentMemory() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return Error::New("cannot read /proc/self/statm");
  unsigned long long size = 0, resident = 0;
  int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (got != 2) return Error::New("cannot parse /proc/self/statm");
  // The file counts in pages: 2500 resident pages of 4096 bytes give 10240000.
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace core::tunnel::statistic
