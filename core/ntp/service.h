// The core's own idea of the current time: a service that measures the offset
// between the system clock and an NTP server at start and then periodically,
// optionally writes the server's time into the system clock, and Now(), the
// system time corrected by the last measured offset while a service runs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/common/clock.h"
#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/sync.h"
#include "core/common/task_group.h"
#include "core/ntp/sntp.h"

namespace core::ntp {

// Timings of one synchronisation, and the clock that measures them and the
// periodic tick (null: the real one; tests pass a fake).
struct Options {
  std::chrono::milliseconds exchange_timeout{5000};
  std::chrono::milliseconds retry_delay{2000};
  int attempts = 3;
  TimeSourcePtr clock;
};

// One SNTP exchange with host:port over a plain system UDP socket (not bound
// to an interface, not through the core's dialer). The send and receive
// times and the timeout are taken from clock (null: the real one).
Task<Result<Reply>> Exchange(std::string server, std::chrono::milliseconds timeout, TimeSourcePtr clock = nullptr);

// Writes t into the system clock. The default uses clock_settime; tests
// replace it so that they never touch the real clock.
using SetSystemTimeFunc = std::function<Error(SystemTime)>;
Error setSystemTime(SystemTime t);
void SetSystemTimeHook(SetSystemTimeFunc f);  // nullptr restores the default

class Service : public std::enable_shared_from_this<Service> {
 public:
  // server: "host:port"; interval in minutes (zero or less: no periodic
  // synchronisation after the first).
  Service(std::string server, int interval_minutes, bool sync_system_time, Options options = {});

  // Logs, marks the service running, synchronises once, then starts the
  // periodic task in the service's group. Returns after the first
  // synchronisation.
  Task<void> Start();
  // Stops the periodic task; an update under way finishes.
  void Stop();
  // Stop, then wait until the periodic task has ended.
  Task<void> Close();
  bool Running() const { return running_.load(std::memory_order_acquire); }
  bool SyncSystemTime() const { return sync_system_time_.load(); }
  const TimeSourcePtr& GetClock() const { return clock_; }

 private:
  Task<void> update();
  Task<void> loopUpdate();

  std::string server_;
  std::chrono::milliseconds interval_;
  Options options_;
  TimeSourcePtr clock_;
  Executor executor_;
  AsyncMutex mu_;
  std::atomic<bool> sync_system_time_;
  std::atomic<bool> running_{false};
  std::shared_ptr<Event> stop_;
  TaskGroup tasks_{"ntp service"};  // the periodic task
};

// Stops the current service, makes a new one current and starts it; returns
// after its first synchronisation.
Task<void> ReCreateNTPService(std::string server, int interval_minutes, bool sync_system_time,
                              Options options = {});

// The corrected current time: the current service's clock plus the offset
// while it runs, else the system clock. Never blocks: atomic reads only.
SystemTime Now();

// A time source over Now(): its wall time is the corrected one, its
// monotonic time and sleeps are the system's. Shared, never null.
const TimeSourcePtr& NetworkTime();

// The last successfully measured offset (server minus system); survives
// services being replaced or stopped.
std::chrono::nanoseconds clockOffset();

// Stops and forgets the current service (tests and shutdown).
void StopCurrentService();
// Same, and waits until its periodic task has ended (an update under way
// finishes first).
Task<void> CloseCurrentService();

}  // namespace core::ntp
