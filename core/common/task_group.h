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
//
// A group may have a parent: the parent's Cancel reaches it (and a group made
// under a cancelled parent starts cancelled), and the parent's Join waits for
// its children too. A group destroyed while children still run is a bug (its
// owner is going away under them): debug and test builds abort with the
// group's name and the count; release builds log it at error level and leak
// the group's state rather than free anything under the children. Which of
// the two a build does is LifetimeChecksAbort() (core/common/CMakeLists.txt).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "core/common/runtime.h"

namespace core {

class TaskGroup {
 public:
  // name: what the lifetime check names (the owner: "tunnel", "acceptor").
  explicit TaskGroup(std::string name = "task group");
  // A child group of parent (which must outlive this call only).
  TaskGroup(std::string name, TaskGroup& parent);
  // Children still running here: see above. Destroy an owner only after
  // Join: its children may use it until then.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts task on ex as a child. Once the group is cancelled, a new child
  // starts already cancelled, so Join never waits for a late arrival. The
  // task's parameters go only after it counts as ended: one that holds its
  // owner's last reference goes through SpawnFn.
  void Spawn(const Executor& ex, Task<void> task) { SpawnChild(ex, std::move(task), false); }
  // Same, for a coroutine function called with no arguments (kept alive
  // until it ends, like co_spawn keeps a function). A child may hold its
  // owner's last reference in fn: the owner (and this group) may then go
  // away as fn does, once the body has returned.
  template <class F>
  void SpawnFn(const Executor& ex, F&& fn) {
    SpawnChild(ex, RunFn<std::decay_t<F>>(std::forward<F>(fn), state_), true);
  }

  // Cancels every child, now and later. Thread-safe, may be called repeatedly.
  void Cancel();
  bool Cancelled() const;
  // Suspends until every child (and every child group's) has ended (true),
  // or until the wait itself is cancelled (false: children may still run).
  Task<bool> Join();
  // Cancel, then Join to the end: a cancelled wait goes on waiting, since the
  // children are cancelled and end soon. After it the owner may go away.
  Task<void> Close();
  // Join; when the wait itself is cancelled, cancels the children and still
  // waits for them (Close from then on).
  Task<void> JoinOrCancel();
  // Children started and not yet ended (not counting child groups').
  size_t Size() const;

 private:
  struct State;
  struct Child;
  // Cancels a group's children and every child group's.
  static void CancelAll(const std::shared_ptr<State>& state);
  // body_counted: task reports the end of its body itself (BodyEnded),
  // before what it holds is destroyed; otherwise its completion does.
  void SpawnChild(const Executor& ex, Task<void> task, bool body_counted);
  // A child's body returned: it no longer counts for the lifetime check
  // (Join still waits until what it holds is gone).
  static void BodyEnded(State* state);
  template <class F>
  static Task<void> RunFn(F fn, std::shared_ptr<State> state) {
    struct Ended {
      State* s;
      ~Ended() { BodyEnded(s); }
    } ended{state.get()};
    co_await fn();
  }
  std::shared_ptr<State> state_;
};

// Whether ~TaskGroup with children still running aborts (debug and test
// builds) rather than logging and leaking (release builds).
bool LifetimeChecksAbort();

// The process-wide group: tasks that may outlive whoever started them.
// Spawn/SpawnFn of runtime.h start their tasks here. Never destroyed.
TaskGroup& ProcessTasks();

// Cancels the process tasks and waits for them to end, at most `limit`: exit
// must not hang on one stuck in blocking work. False when some still run.
Task<bool> EndProcessTasks(std::chrono::milliseconds limit);

}  // namespace core
