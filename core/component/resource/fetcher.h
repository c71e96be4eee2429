// Fetcher<T>: loads a provider's content through a vehicle, keeps the local
// copy of downloaded content, tells a too-old copy at start, recognises
// unchanged content by its MD5 and refreshes it on a pull loop of its own.
// T is what the provider's parser makes of the bytes (a rule strategy, a
// proxy list); the fetcher knows nothing of it.
//
//   auto f = NewFetcher<Strategy>(name, 3600s, vehicle, parse, onUpdate, clock);
//   Result<Strategy> first = co_await f->Initial();  // starts the loop
//   ...
//   f->Destroy();                                     // stops it
//
// The loop's timer counts from NewFetcher, not from Initial; a tick that fell
// before the loop started is served at once, ticks that fall during a
// refresh are dropped but one, and refreshes never overlap.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/common/clock.h"
#include "core/common/error.h"
#include "core/common/runtime.h"
#include "core/common/sync.h"
#include "core/component/resource/vehicle.h"
#include "core/log/log.h"

namespace core::resource {

using Digest = std::array<uint8_t, 16>;
Digest MD5(std::string_view data);

namespace detail {
// What Initial learns of the local copy, on the blocking pool.
struct LocalCopy {
  bool exists = false;
  Error readErr;
  std::string data;
  TimeSource::WallTime modTime;
};
Task<LocalCopy> ReadLocal(std::string path);
Task<Error> SafeWrite(std::string path, std::string data);
// Sets the file's access and modification times; failures are ignored.
Task<void> Touch(std::string path, TimeSource::WallTime t);
}  // namespace detail

template <class T>
class Fetcher : public std::enable_shared_from_this<Fetcher<T>> {
 public:
  using Parser = std::function<Result<T>(std::string_view)>;
  using OnUpdateFunc = std::function<void(T)>;

  // Use NewFetcher.
  Fetcher(std::string name, std::chrono::nanoseconds interval, VehiclePtr vehicle, Parser parser,
          OnUpdateFunc onUpdate, TimeSourcePtr clock)
      : name_(std::move(name)),
        vehicle_(std::move(vehicle)),
        parser_(std::move(parser)),
        // A negative interval cannot drive a timer: it counts as none.
        interval_(interval.count() > 0 ? interval : std::chrono::nanoseconds(0)),
        onUpdate_(std::move(onUpdate)),
        clock_(clock ? std::move(clock) : RealTime()),
        start_(clock_->Monotonic()) {}

  ~Fetcher() { (void)Destroy(); }

  const std::string& Name() const { return name_; }
  const VehiclePtr& Vehicle() const { return vehicle_; }
  constant::provider::VehicleType VehicleType() const { return vehicle_->Type(); }
  std::chrono::nanoseconds Interval() const { return interval_; }
  // When the content was last loaded or confirmed; empty until known.
  std::optional<TimeSource::WallTime> UpdatedAt() const {
    std::lock_guard lk(mu_);
    return updatedAt_;
  }

  // The first load. On success the pull loop runs (when an interval is set).
  Task<Result<T>> Initial() {
    const std::string path = vehicle_->Path();
    Task<detail::LocalCopy> read_local = detail::ReadLocal(path);
    detail::LocalCopy local = co_await std::move(read_local);
    std::string buf;
    bool remote = false;
    bool stale = false;
    if (local.exists) {
      if (local.readErr) co_return local.readErr;
      buf = std::move(local.data);
      SetUpdatedAt(local.modTime);
      if (interval_.count() > 0 &&
          local.modTime + std::chrono::duration_cast<TimeSource::WallTime::duration>(interval_) < clock_->Now()) {
        log::Warnln("[Provider] {} not updated for a long time, force refresh", name_);
        stale = true;
      }
    } else {
      Result<std::string> r = co_await vehicle_->Read();
      if (!r.ok()) co_return r.error();
      buf = std::move(*r);
      remote = true;
    }

    std::optional<Result<T>> content;
    if (stale) {
      // A failed forced refresh falls back silently to the local copy.
      Result<std::string> r = co_await vehicle_->Read();
      if (r.ok()) {
        Result<T> parsed = parser_(*r);
        if (parsed.ok()) {
          buf = std::move(*r);
          remote = true;
          content.emplace(std::move(parsed));
        }
      }
    }
    if (!content) {
      content.emplace(parser_(buf));
      if (!content->ok()) {
        if (remote) co_return content->error();
        // A corrupt local copy: take the vehicle's bytes instead.
        Result<std::string> r = co_await vehicle_->Read();
        if (!r.ok()) co_return r.error();
        Result<T> parsed = parser_(*r);
        if (!parsed.ok()) co_return parsed.error();
        buf = std::move(*r);
        remote = true;
        content.emplace(std::move(parsed));
      }
    }

    if (vehicle_->Type() != constant::provider::VehicleType::File && remote) {
      Task<Error> write = detail::SafeWrite(path, buf);
      Error err = co_await std::move(write);
      if (err) co_return err;
    }
    {
      std::lock_guard lk(mu_);
      hash_ = MD5(buf);
    }
    if (interval_.count() > 0) StartLoop();
    co_return std::move(**content);
  }

  struct UpdateResult {
    std::optional<T> content;  // empty when unchanged
    bool same = false;
  };

  // One refresh: unchanged bytes only touch the local copy's times.
  Task<Result<UpdateResult>> Update() {
    Result<std::string> r = co_await vehicle_->Read();
    if (!r.ok()) co_return r.error();
    const Digest digest = MD5(*r);
    const auto now = clock_->Now();
    bool same;
    {
      std::lock_guard lk(mu_);
      same = digest == hash_;
      if (same) updatedAt_ = now;
    }
    if (same) {
      Task<void> touch = detail::Touch(vehicle_->Path(), now);
      co_await std::move(touch);
      co_return UpdateResult{std::nullopt, true};
    }
    Result<T> parsed = parser_(*r);
    if (!parsed.ok()) co_return parsed.error();
    if (vehicle_->Type() != constant::provider::VehicleType::File) {
      Task<Error> write = detail::SafeWrite(vehicle_->Path(), std::move(*r));
      Error err = co_await std::move(write);
      if (err) co_return err;
    }
    {
      std::lock_guard lk(mu_);
      updatedAt_ = now;
      hash_ = digest;
    }
    co_return UpdateResult{std::move(*parsed), false};
  }

  // Stops the pull loop without waiting for it; always an empty error.
  Error Destroy() {
    if (interval_.count() > 0) stop_->Set();
    return Error();
  }

 private:
  void SetUpdatedAt(TimeSource::WallTime t) {
    std::lock_guard lk(mu_);
    updatedAt_ = t;
  }

  // The loop holds the fetcher until it stops; it runs with the process's
  // tasks, so Destroy needs no wait and process exit still ends it.
  void StartLoop() {
    std::shared_ptr<Fetcher> self = this->shared_from_this();
    Executor ex = CurrentWorker() ? *CurrentWorker() : Runtime::Default().NextExecutor();
    SpawnFn(ex, [self, stop = stop_]() -> Task<void> { co_await self->pullLoop(stop); });
  }

  Task<void> pullLoop(std::shared_ptr<Event> stop) {
    using namespace asio::experimental::awaitable_operators;
    const auto step = std::chrono::duration_cast<TimeSource::Duration>(interval_);
    int64_t served = 0;  // ticks (multiples of the interval since start_) taken or dropped
    for (;;) {
      const auto now = clock_->Monotonic();
      const int64_t due = (now - start_) / step;  // ticks that have fallen by now
      if (due <= served) {
        const auto wait = start_ + (served + 1) * step - now;
        co_await (stop->Wait() || clock_->Sleep(wait));
        if (stop->IsSet()) co_return;
        continue;
      }
      if (stop->IsSet()) co_return;
      // One tick is served; the others that fell meanwhile are dropped.
      served = due;
      Result<UpdateResult> r = co_await Update();
      if (!r.ok()) {
        log::Errorln("[Provider] {} pull error: {}", name_, r.error().Message());
        continue;
      }
      if (r->same) {
        log::Debugln("[Provider] {}'s content doesn't change", name_);
        continue;
      }
      log::Infoln("[Provider] {}'s content update", name_);
      if (onUpdate_) onUpdate_(std::move(*r->content));
    }
  }

  const std::string name_;
  const VehiclePtr vehicle_;
  const Parser parser_;
  const std::chrono::nanoseconds interval_;
  const OnUpdateFunc onUpdate_;
  const TimeSourcePtr clock_;
  const TimeSource::MonoTime start_;
  const std::shared_ptr<Event> stop_ = std::make_shared<Event>();

  mutable std::mutex mu_;  // guards hash_ and updatedAt_
  Digest hash_{};
  std::optional<TimeSource::WallTime> updatedAt_;
};

// interval: the refresh period; zero or negative means no refresh and no
// staleness test. A null clock is the real one.
template <class T>
std::shared_ptr<Fetcher<T>> NewFetcher(std::string name, std::chrono::nanoseconds interval, VehiclePtr vehicle,
                                       typename Fetcher<T>::Parser parser,
                                       typename Fetcher<T>::OnUpdateFunc onUpdate, TimeSourcePtr clock = nullptr) {
  return std::make_shared<Fetcher<T>>(std::move(name), interval, std::move(vehicle), std::move(parser),
                                      std::move(onUpdate), std::move(clock));
}

}  // namespace core::resource
