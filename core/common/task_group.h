// TaskGroup: the tasks one owner started, ended together.
//
// Every task belongs to a group. A component that starts tasks of its own
// (accept loops, timers, background readers) owns a group and, when it closes,
// cancels it and awaits Join; work that may outlive its starter runs in
// ProcessTasks(), which process exit (and a test binary) can end the same way.
//
//   class Listener {
//     void Start() { tasks_.SpawnFn(ex_, [this]() -> Task<void> { co_await AcceptLoop(); }); }
//     Task<void> Close() { tasks_.Cancel(); co_await tasks_.Join(); }  // now safe to destroy
//     TaskGroup tasks_;
//   };
//
// Each child runs with its own cancellation slot. Cancel() emits terminal
// cancellation into every child on the child's executor: its pending
// operation ends with operation_aborted, and (asio's default) its next
// co_await throws operation_aborted, which ends the child quietly. Any other
// exception that escapes a child is reported (ReportUnhandled), never lost.
// Children must run on single-threaded executors (a worker of the runtime, or
// an io_context run by one thread).
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/common/runtime.h"

namespace core {

class TaskGroup {
 public:
  TaskGroup();
  // Cancels the children still running (they keep the group's shared state
  // alive and end on their own). Destroy an owner only after Join: its
  // children may still use it until then.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts task on ex as a child. Once the group is cancelled, a new child
  // starts already cancelled, so Join never waits for a late arrival.
  void Spawn(const Executor& ex, Task<void> task);
  // Same, for a coroutine function called with no arguments (kept alive
  // until it ends, like co_spawn keeps a function).
  template <class F>
  void SpawnFn(const Executor& ex, F&& fn) {
    Spawn(ex, detail::CallFn<std::decay_t<F>>(std::forward<F>(fn)));
  }

  // Cancels every child, now and later. Thread-safe, may be called repeatedly.
  void Cancel();
  bool Cancelled() const;
  // Suspends until every child has ended (true), or until the wait itself is
  // cancelled (false: children may still run).
  Task<bool> Join();
  // Children started and not yet ended.
  size_t Size() const;

 private:
  struct State;
  struct Child;
  std::shared_ptr<State> state_;
};

// The process-wide group: tasks that may outlive whoever started them.
// Spawn/SpawnFn of runtime.h start their tasks here. Never destroyed.
TaskGroup& ProcessTasks();

// Cancels the process tasks and waits for them to end, at most `limit`: exit
// must not hang on one stuck in blocking work. False when some still run.
Task<bool> EndProcessTasks(std::chrono::milliseconds limit);

}  // namespace core
