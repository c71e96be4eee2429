// Contexts: cancellation, a deadline and values, handed down a call chain.
//
// A context ends when it is cancelled, when its deadline passes or when its
// parent ends; Err() then tells which ("context canceled" or "context deadline
// exceeded", the latter a timeout). Callbacks registered with OnDone run once,
// on the thread that ends the context: for a deadline, the executor the
// context was created on (the caller's worker), so a connection's own
// callbacks run on its own thread; for a cancel, the canceller's thread, which
// may be any (the API closing a connection), so a callback must still only
// dispatch work or cancel I/O in a thread-safe way.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/sync.h"

namespace core {

extern const Error ErrContextCanceled;          // "context canceled"
extern const Error ErrContextDeadlineExceeded;  // "context deadline exceeded", a timeout

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;
using Clock = std::chrono::steady_clock;

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();

  // The root: never ends, has no deadline and no values.
  static ContextPtr Background();

  // Nil while the context runs; the reason once it has ended.
  Error Err() const;
  bool IsDone() const { return !Err().IsNil(); }
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // The value stored under key here or in an ancestor; empty when none.
  const std::any* Value(const void* key) const;

  // Suspends until the context ends (true), or until the wait itself is
  // cancelled (false).
  Task<bool> Done();

  // Runs f once when the context ends (at once, inline, when it already has).
  // Returns an id for RemoveOnDone; 0 when f already ran.
  uint64_t OnDone(std::function<void()> f);
  void RemoveOnDone(uint64_t id);

 private:
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline,
                                                        const Executor& ex);
  friend ContextPtr WithValue(const ContextPtr& parent, const void* key, std::any value);
  struct Private {};

 public:
  explicit Context(Private) {}

 private:
  void Cancel(const Error& reason);
  void AttachToParent();

  ContextPtr parent_;
  std::optional<Clock::time_point> deadline_;
  const void* key_ = nullptr;
  std::any value_;

  mutable std::mutex mu_;
  Error err_;
  uint64_t next_id_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
  uint64_t parent_registration_ = 0;
  Event done_;
  struct DeadlineTimer;
  std::shared_ptr<DeadlineTimer> timer_;
};

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
// The child's deadline is the earlier of `deadline` and the parent's. Its
// timer runs on ex, by default the calling worker (CurrentWorker()), or a
// worker of the default runtime when the caller is not on one.
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline,
                                               const Executor& ex);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout, const Executor& ex);
// A child that carries key -> value; it ends exactly when the parent ends.
ContextPtr WithValue(const ContextPtr& parent, const void* key, std::any value);

}  // namespace core
