// Picker: runs jobs side by side and keeps the first success.
//
// WithTimeout gives the picker and a context that expires after the timeout
// and is cancelled by the first successful job; jobs capture that context and
// are expected to stop soon once it ends. Each job is a task of the picker's
// group on the picker's executor and holds the picker alive while it runs.
//
// The first success and the first error are each recorded once. Wait returns
// only when every started job has returned. Callers should Close the picker
// on every path so that the context is released and late jobs are cancelled.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/runtime.h"
#include "core/common/task_group.h"

namespace core::picker {

template <class T>
class Picker : public std::enable_shared_from_this<Picker<T>> {
 public:
  // Use WithTimeout.
  Picker(Executor ex, ContextPtr ctx, CancelFunc cancel)
      : ex_(std::move(ex)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  // job: a callable without arguments returning Task<core::Result<T>>.
  template <class F>
  void Go(F job) {
    tasks_.SpawnFn(ex_, [self = this->shared_from_this(), job = std::move(job)]() mutable -> Task<void> {
      core::Result<T> r = co_await job();
      self->Record(std::move(r));
    });
  }

  // Waits for every started job, cancels the context, and returns the first
  // success (T{} when none succeeded).
  Task<T> Wait() {
    co_await tasks_.JoinOrCancel();
    Cancel();
    std::lock_guard lk(mu_);
    co_return result_;
  }

  // The first recorded error, or nil.
  core::Error Error() {
    std::lock_guard lk(mu_);
    return err_;
  }

  // Cancels the context and the jobs still running. Always nil.
  core::Error Close() {
    Cancel();
    tasks_.Cancel();
    return core::Error();
  }

 private:
  void Record(core::Result<T> r) {
    {
      std::lock_guard lk(mu_);
      if (!r.ok()) {
        if (err_.IsNil()) err_ = r.error();
        return;
      }
      if (has_result_) return;
      has_result_ = true;
      result_ = std::move(r.value());
    }
    Cancel();
  }

  // The cancel function is used once; later calls do nothing.
  void Cancel() {
    CancelFunc cancel;
    {
      std::lock_guard lk(mu_);
      cancel = std::exchange(cancel_, nullptr);
    }
    if (cancel) cancel();
  }

  const Executor ex_;
  const ContextPtr ctx_;
  TaskGroup tasks_{"picker"};
  std::mutex mu_;  // guards the fields below
  CancelFunc cancel_;
  bool has_result_ = false;
  T result_{};
  core::Error err_;
};

// A picker whose context derives from parent and expires after timeout; its
// jobs and its deadline run on ex.
template <class T>
std::pair<std::shared_ptr<Picker<T>>, ContextPtr> WithTimeout(const Executor& ex, const ContextPtr& parent,
                                                              Clock::duration timeout) {
  auto [ctx, cancel] = core::WithTimeout(parent, timeout, ex);
  return {std::make_shared<Picker<T>>(ex, ctx, std::move(cancel)), ctx};
}

}  // namespace core::picker
