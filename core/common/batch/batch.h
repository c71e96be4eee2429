// Batch: keyed jobs run side by side, at most N at a time, every result
// collected by key.
//
// New gives the batch and a child context of the parent; the first failing
// job cancels it (jobs that watch it can stop early), yet Wait still returns
// only when every started job has finished. Every job is a task of the
// batch's group from Go on; with a concurrency bound, a task waits for a token
// before its job runs, so the bound limits running jobs, not started tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/runtime.h"
#include "core/common/sync.h"
#include "core/common/task_group.h"

namespace core::batch {

template <class T>
struct Result {
  T Value;
  core::Error Err;
};

// The first failure of a batch: the job's key and its error.
struct Error {
  std::string Key;
  core::Error Err;
};

// Tokens that bound the number of running jobs; a taker waits (suspended)
// until one is free. Thread-safe.
class Tokens {
 public:
  explicit Tokens(int64_t n) : free_(n) {}
  // True once a token is held; false when the wait was cancelled.
  Task<bool> Take();
  // Hands the token to the oldest waiter, or puts it back.
  void Give();

 private:
  std::mutex mu_;
  int64_t free_;
  core::detail::WaiterList waiters_;
};

// The parts of a batch that options set, applied in order to a fresh record.
struct Config {
  std::shared_ptr<Tokens> queue;  // none: no bound
};
using Option = std::function<void(Config&)>;

// At most n jobs run at once. n of 0 or less means no bound (a batch with no
// tokens at all would never run a job).
Option WithConcurrencyNum(int n);

template <class T>
class Batch : public std::enable_shared_from_this<Batch<T>> {
 public:
  using ResultMap = std::unordered_map<std::string, batch::Result<T>>;

  // Use New.
  Batch(Executor ex, CancelFunc cancel, std::shared_ptr<Tokens> queue)
      : ex_(std::move(ex)), queue_(std::move(queue)), cancel_(std::move(cancel)) {}

  // Starts job (a callable without arguments returning Task<core::Result<T>>)
  // as a task of the batch's group. A later job with the same key replaces the stored
  // result of an earlier one when it finishes after it.
  template <class F>
  void Go(std::string key, F job) {
    tasks_.SpawnFn(ex_, [self = this->shared_from_this(), key = std::move(key),
                         job = std::move(job)]() mutable -> Task<void> {
      // Gives the token back on every way out.
      struct Out {
        Batch* b;
        bool token = false;
        ~Out() {
          if (token) b->queue_->Give();
        }
      } out{self.get()};
      if (self->queue_) {
        out.token = co_await self->queue_->Take();
        if (!out.token) co_return;
      }
      core::Result<T> r = co_await job();
      self->Record(key, std::move(r));
    });
  }

  // Waits for every started job, cancels the context, returns the first failure.
  Task<std::optional<Error>> Wait() {
    co_await tasks_.JoinOrCancel();
    cancel_();
    std::lock_guard lk(mux_);
    co_return err_;
  }

  // A copy of the results so far.
  ResultMap Result() {
    std::lock_guard lk(mux_);
    return result_;
  }

  Task<std::pair<ResultMap, std::optional<Error>>> WaitAndGetResult() {
    std::optional<Error> err = co_await Wait();
    co_return std::make_pair(Result(), std::move(err));
  }

 private:
  void Record(const std::string& key, core::Result<T> r) {
    core::Error err = r.error();
    if (err) {
      bool first = false;
      {
        std::lock_guard lk(mux_);
        if (!err_) {
          err_ = Error{key, err};
          first = true;
        }
      }
      // Outside mux_: cancelling runs the context's callbacks inline.
      if (first) cancel_();
    }
    std::lock_guard lk(mux_);
    result_[key] = batch::Result<T>{err ? T{} : std::move(r.value()), std::move(err)};
  }

  const Executor ex_;
  const std::shared_ptr<Tokens> queue_;
  TaskGroup tasks_{"batch"};
  std::mutex mux_;  // guards result_ and err_
  ResultMap result_;
  std::optional<Error> err_;
  const CancelFunc cancel_;
};

// A batch whose jobs run on ex, with a child context of parent that the batch
// cancels; options are applied in order.
template <class T>
std::pair<std::shared_ptr<Batch<T>>, ContextPtr> New(const Executor& ex, const ContextPtr& parent,
                                                     const std::vector<Option>& opts = {}) {
  Config cfg;
  for (const auto& o : opts) o(cfg);
  auto [ctx, cancel] = WithCancel(parent);
  return {std::make_shared<Batch<T>>(ex, std::move(cancel), std::move(cfg.queue)), ctx};
}

}  // namespace core::batch
