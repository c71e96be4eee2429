/*
 * Measures how far the local clock is from an NTP server and keeps the result in a process-wide
 * offset that Now() adds to the clock. ReCreateNTPService stops the old service, makes the new one
 * current and awaits its Start, which runs one update and then spawns the periodic loop. Each
 * update goes through Exchange, with retries, and stores the offset only on success. The offset
 * belongs to no service, so it outlives them, but Now() applies it only while the current service
 * is running.
 */
#include "core/ntp/service.h"
#include "core/common/sync.h"

#include <ctime>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/rand.h>

#include "core/common/hostport.h"
#include "core/common/timefmt.h"
#include "core/log/log.h"

namespace core::ntp {
namespace {

using namespace asio::experimental::awaitable_operators;
using udp = asio::ip::udp;

std::atomic<int64_t> g_offset_ns{0};
std::atomic<std::shared_ptr<Service>> g_current;
// Held across the whole first synchronisation, which suspends; a std::mutex would block a worker
// thread there.
AsyncMutex g_recreate_mu;

std::mutex g_hook_mu;
SetSystemTimeFunc g_hook;


// The result is never zero: a failed or zero draw is replaced by a clock count with its lowest bit
// set.
uint64_t RandomOrigin() {
  uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1 || v == 0) {
    v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) | 1;
  }
  return v;
}

// Receives until a reply that answers our request arrives; datagrams that
// answer something else are ignored.
Task<Result<Reply>> ReceiveReply(udp::socket& sock, uint64_t origin, SystemTime t1, TimeSource* clock) {
  std::array<uint8_t, 512> buf;
  while (true) {
    auto [ec, n] = co_await sock.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::FromCode(ec);
    // Read before parsing, so that the time spent on parsing does not count as network delay.
    const SystemTime t4 = clock->Now();
    auto reply = ParseReply(std::span<const uint8_t>(buf.data(), n), origin, t1, t4);
    // The match is on the message text, so it must stay identical to the one ParseReply returns;
    // otherwise a stray datagram would end the exchange. Other parse errors are returned at once.
    if (!reply.ok() && reply.error().Message() == "ntp: reply does not match the request") continue;
    co_return reply;
  }
}

// "2024-03-05 14:07:09 +0800" in the local zone.
std::string LocalClockText(SystemTime t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const long off = tm.tm_gmtoff;
  // The sign is split off because division would leave a negative remainder. For -12600 s the
  // parts are 3 and 30, printed as -0330.
  const long abs_off = off < 0 ? -off : off;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+', abs_off / 3600, (abs_off % 3600) / 60);
}

}  // namespace

Task<Result<Reply>> Exchange(std::string server, std::chrono::milliseconds timeout, TimeSourcePtr clock) {
  if (!clock) clock = RealTime();
  auto hp = SplitHostPort(server);
  if (!hp.ok()) co_return hp.error();
  auto ex = co_await asio::this_coro::executor;
  // asio's resolver runs the system lookup on a thread of its own.
  udp::resolver resolver(ex);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(hp->first, hp->second, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return Error::FromCode(rec);
  if (endpoints.empty()) co_return Error::New("ntp: no address for " + hp->first);
  const udp::endpoint target = *endpoints.begin();

  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(target.protocol(), ec);
  if (!ec) sock.connect(target, ec);  // connected: only the server's datagrams arrive
  if (ec) co_return Error::FromCode(ec);

  const uint64_t origin = RandomOrigin();
  const auto request = BuildRequest(origin);
  // Taken as late as possible before the send, since lookup and socket setup must not count as
  // travel time.
  const SystemTime t1 = clock->Now();
  auto [sec, sent] = co_await sock.async_send(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (sec) co_return Error::FromCode(sec);

  // Whichever side finishes first cancels the other; index 1 means that the sleep won. The timeout
  // starts after the send, so it does not cover the name lookup.
  auto outcome = co_await (ReceiveReply(sock, origin, t1, clock.get()) || clock->Sleep(timeout));
  if (outcome.index() == 1) co_return ErrDeadlineExceeded;
  co_return std::get<0>(std::move(outcome));
}

Error setSystemTime(SystemTime t) {
  {
    std::lock_guard lk(g_hook_mu);
    // The hook runs with g_hook_mu held, so it must not call SetSystemTimeHook itself.
    if (g_hook) return g_hook(t);
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  if (clock_settime(CLOCK_REALTIME, &ts) != 0) return Error::FromCode(std::error_code(errno, std::generic_category()));
  return {};
}

void SetSystemTimeHook(SetSystemTimeFunc f) {
  std::lock_guard lk(g_hook_mu);
  g_hook = std::move(f);
}

Service::Service(std::string server, int interval_minutes, bool sync_system_time, Options options)
    : server_(std::move(server)),
      interval_(std::chrono::minutes(interval_minutes)),
      options_(options),
      clock_(options.clock ? options.clock : RealTime()),
      executor_(Runtime::Default().NextExecutor()),
      sync_system_time_(sync_system_time),
      stop_(std::make_shared<Event>()) {}

Task<void> Service::Start() {
  auto guard = co_await mu_.ScopedLock();
  log::Infoln("NTP service start, sync system time is {}", sync_system_time_.load());
  // Set before the first update, so Now() already applies an offset left by an earlier service
  // while this exchange is under way.
  running_.store(true, std::memory_order_release);
  co_await update();
  if (interval_.count() > 0) {
    // The captured self keeps the service alive while its loop runs, even after g_current has
    // moved on. shared_from_this requires the service to be owned by a shared_ptr.
    tasks_.SpawnFn(executor_, [self = shared_from_this()]() -> Task<void> { co_await self->loopUpdate(); });
  }
}

// A repeated call, or one before Start, finds running_ false and does nothing.
void Service::Stop() {
  // Stop only flips flags and wakes the loop, so it need not wait for the
  // lock that a first synchronisation may hold for many seconds.
  if (running_.exchange(false, std::memory_order_acq_rel)) stop_->Set();
}

Task<void> Service::Close() {
  // Comes first to wake the loop from its sleep, which may last a whole interval, before the join
  // waits for it.
  Stop();
  co_await tasks_.JoinOrCancel();
}

Task<void> Service::update() {
  // This error is what gets logged if attempts is zero or less and the loop body does not run.
  Result<Reply> reply = Error::New("ntp: no exchange");
  for (int attempt = 0; attempt < options_.attempts; ++attempt) {
    // The delay falls only between attempts. With the default options a silent server takes 5 + 2
    // + 5 + 2 + 5 = 19 seconds.
    if (attempt > 0) co_await clock_->Sleep(options_.retry_delay);
    reply = co_await Exchange(server_, options_.exchange_timeout, clock_);
    if (reply.ok()) break;
  }
  if (!reply.ok()) {
    log::Errorln("Initialize NTP time failed: {}", reply.error().Message());
    co_return;
  }
  const auto offset = reply->offset;
  g_offset_ns.store(offset.count(), std::memory_order_release);
  if (offset.count() > 0) {
    log::Infoln("System clock is behind NTP time by {}", FormatDuration(offset));
  } else if (offset.count() < 0) {
    log::Infoln("System clock is ahead of NTP time by {}", FormatDuration(-offset));
  }
  if (sync_system_time_.load()) {
    if (Error err = setSystemTime(reply->transmit_time)) {
      log::Errorln("Write time to system: {}", err.Message());
      // After one failed write this service stops trying to set the system clock, but it goes on
      // measuring the offset.
      sync_system_time_.store(false);
      co_return;
    }
    log::Infoln("Sync system time success: {}", LocalClockText(reply->transmit_time));
  }
}

Task<void> Service::loopUpdate() {
  auto stop = stop_;
  while (true) {
    auto woke = co_await (stop->Wait() || clock_->Sleep(interval_));
    // Index 0 is the stop event. The Running() check also catches a Stop that arrives just as the
    // sleep ends.
    if (woke.index() == 0 || !Running()) co_return;
    co_await update();
  }
}

Task<void> ReCreateNTPService(std::string server, int interval_minutes, bool sync_system_time, Options options) {
  auto guard = co_await g_recreate_mu.ScopedLock();
  // Only stopped, not awaited: an update still under way in the old service finishes on its own.
  if (auto old = g_current.load()) old->Stop();
  auto service = std::make_shared<Service>(std::move(server), interval_minutes, sync_system_time, options);
  g_current.store(service);
  co_await service->Start();
}

namespace {

class NetworkClock final : public TimeSource {
 public:
  // The ntp:: prefix is needed: a bare Now() would name this member and recurse. Monotonic time
  // and sleeps bypass the offset, so a new measurement does not shift running timeouts.
  WallTime Now() const override { return ntp::Now(); }
  MonoTime Monotonic() const override { return RealTime()->Monotonic(); }
  Task<void> Sleep(Duration d) override { return RealTime()->Sleep(d); }
};

}  // namespace

const TimeSourcePtr& NetworkTime() {
  static const TimeSourcePtr clock = std::make_shared<NetworkClock>();
  return clock;
}

SystemTime Now() {
  // Loaded once, so that the clock read and the Running() check concern the same service even if
  // it is replaced meanwhile.
  auto service = g_current.load(std::memory_order_acquire);
  const SystemTime now = service ? service->GetClock()->Now() : std::chrono::system_clock::now();
  const int64_t offset = g_offset_ns.load(std::memory_order_acquire);
  if (service && service->Running() && offset != 0) {
    return now + std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(offset));
  }
  return now;
}

std::chrono::nanoseconds clockOffset() { return std::chrono::nanoseconds(g_offset_ns.load()); }

void StopCurrentService() {
  if (auto old = g_current.exchange(nullptr)) old->Stop();
}

Task<void> CloseCurrentService() {
  // The exchange hands the service to one caller only, and old keeps it alive until Close has
  // finished.
  if (auto old = g_current.exchange(nullptr)) co_await old->Close();
}

}  // namespace core::ntp
