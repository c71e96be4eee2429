// Single: single-flight with a result that stays fresh for a fixed wait.
//
// Do runs one function at a time for all callers. Callers that arrive while a
// run is in progress wait for it (a coroutine wait, no blocked thread) and share
// its outcome; callers that arrive within `wait` of the start of the last run
// share its stored outcome at once. A failed run is cached like a successful
// one. Because freshness counts from the start of the run, a run that takes
// longer than `wait` leaves nothing fresh behind.
//
// The Single must outlive every Do in progress. T must be default-constructible
// and copyable (every caller gets its own copy).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "core/common/clock.h"
#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/runtime.h"
#include "core/common/sync.h"

namespace core::singledo {

// Given to the callers that waited on a run that ended by an exception or by
// being torn down before it produced a result. Such a run is not cached.
extern const Error ErrRunAborted;  // "single-flight run aborted"

template <class T>
struct Result {
  T Val;
  Error Err;
};

template <class T>
class Single {
 public:
  using Clock = std::chrono::steady_clock;

  // Freshness is measured on clock's monotonic time (null: the real clock).
  explicit Single(Clock::duration wait, TimeSourcePtr clock = nullptr)
      : wait_(wait), clock_(clock ? std::move(clock) : RealTime()) {}
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  // fn: a callable returning Task<core::Result<T>>. Returns (value, error,
  // shared); shared is false only for the caller whose call ran fn. A waiter
  // whose own wait is cancelled gets ErrContextCanceled; the run goes on.
  template <class F>
  Task<std::tuple<T, Error, bool>> Do(F fn);

  // Makes the next Do run the function even within the wait; a run in
  // progress is still joined.
  void Reset() {
    std::lock_guard lk(mux_);
    last_.reset();
  }

 private:
  struct call {
    Event done;  // set once val and err are final
    T val{};
    Error err;
  };
  // What Do found under the lock: a fresh result, a run to join, or its own run.
  struct Entry {
    std::optional<std::tuple<T, Error, bool>> fresh;
    std::shared_ptr<call> join;
    std::shared_ptr<call> run;
    Clock::time_point started;
  };
  // Completes the own run on every way out of Do, including an exception in
  // fn and the destruction of a suspended Do.
  class Finisher {
   public:
    Finisher(Single* s, std::shared_ptr<call> c, Clock::time_point started) : s_(s), c_(std::move(c)), started_(started) {}
    Finisher(const Finisher&) = delete;
    Finisher& operator=(const Finisher&) = delete;
    ~Finisher() {
      if (c_) s_->Finish(c_, T{}, ErrRunAborted, std::nullopt);
    }
    void Done(T val, Error err) { s_->Finish(std::exchange(c_, nullptr), std::move(val), std::move(err), started_); }

   private:
    Single* s_;
    std::shared_ptr<call> c_;
    Clock::time_point started_;
  };

  Entry Enter() {
    std::lock_guard lk(mux_);
    Entry en;
    en.started = clock_->Monotonic();
    if (last_ && en.started < *last_ + wait_) {
      en.fresh.emplace(result_->Val, result_->Err, true);
    } else if (call_) {
      en.join = call_;
    } else {
      call_ = std::make_shared<call>();
      en.run = call_;
    }
    return en;
  }

  // Publishes the outcome to the waiters, then stores it (unless aborted, when
  // `started` is empty) with the time the run started.
  void Finish(const std::shared_ptr<call>& c, T val, Error err, std::optional<Clock::time_point> started) {
    c->val = val;
    c->err = err;
    c->done.Set();
    std::lock_guard lk(mux_);
    if (call_ == c) call_.reset();
    if (started) {
      result_ = Result<T>{std::move(val), std::move(err)};
      last_ = *started;
    }
  }

  std::mutex mux_;
  std::optional<Clock::time_point> last_;  // empty: nothing fresh (never ran, or Reset)
  const Clock::duration wait_;
  const TimeSourcePtr clock_;
  std::shared_ptr<call> call_;
  std::optional<Result<T>> result_;
};

template <class T>
template <class F>
Task<std::tuple<T, Error, bool>> Single<T>::Do(F fn) {
  Entry en = Enter();
  if (en.fresh) co_return std::move(*en.fresh);
  if (en.join) {
    const bool done = co_await en.join->done.Wait();
    if (!done) co_return std::tuple<T, Error, bool>(T{}, ErrContextCanceled, true);
    co_return std::tuple<T, Error, bool>(en.join->val, en.join->err, true);
  }
  // mux_ is not held while fn runs.
  Finisher finisher(this, en.run, en.started);
  core::Result<T> r = co_await fn();
  T val = r.ok() ? std::move(r.value()) : T{};
  Error err = r.error();
  finisher.Done(val, err);
  co_return std::tuple<T, Error, bool>(std::move(val), std::move(err), false);
}

// A new Single whose results stay fresh for wait.
template <class T>
std::unique_ptr<Single<T>> NewSingle(std::chrono::steady_clock::duration wait) {
  return std::make_unique<Single<T>>(wait);
}

}  // namespace core::singledo
