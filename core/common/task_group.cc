#include "core/common/task_group.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <system_error>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "core/common/sync.h"

namespace core {

struct TaskGroup::Child {
  explicit Child(Executor e) : ex(std::move(e)) {}
  const Executor ex;
  // Touched only on ex: the signal, and ended (set by the completion).
  asio::cancellation_signal signal;
  bool ended = false;
  std::atomic<bool> cancelled{false};
  std::list<std::shared_ptr<Child>>::iterator pos;  // under State::mu
};

struct TaskGroup::State {
  explicit State(std::string n) : name(std::move(n)) {}
  const std::string name;
  std::shared_ptr<State> parent;  // set before the group is used
  mutable std::mutex mu;
  bool cancelled = false;
  std::list<std::shared_ptr<Child>> children;
  std::vector<std::weak_ptr<State>> subgroups;  // under mu
  // This group's children and those of every group below it: until they
  // have ended (Join), and until their bodies have returned (the lifetime
  // check: a child may hold the owner's last reference until its end).
  WaitGroup running;
  std::atomic<int64_t> bodies{0};
};

namespace {

// Emits terminal cancellation into a child on its own executor, unless it has
// ended by then (its slot then belongs to nobody).
template <class C>
void CancelChild(const std::shared_ptr<C>& child) {
  child->cancelled.store(true, std::memory_order_relaxed);
  asio::post(child->ex, [child] {
    if (!child->ended) child->signal.emit(asio::cancellation_type::terminal);
  });
}

bool IsAbort(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

void TaskGroup::CancelAll(const std::shared_ptr<State>& state) {
  std::list<std::shared_ptr<Child>> children;
  std::vector<std::shared_ptr<State>> subgroups;
  {
    std::lock_guard lk(state->mu);
    state->cancelled = true;
    children = state->children;
    std::erase_if(state->subgroups, [&](const std::weak_ptr<State>& w) {
      auto g = w.lock();
      if (g) subgroups.push_back(std::move(g));
      return !g;
    });
  }
  for (const auto& c : children) CancelChild(c);
  for (const auto& g : subgroups) CancelAll(g);
}

bool LifetimeChecksAbort() {
#ifdef QUORL_ABORT_ON_LEAKED_TASKS
  return true;
#else
  return false;
#endif
}

TaskGroup::TaskGroup(std::string name) : state_(std::make_shared<State>(std::move(name))) {}

TaskGroup::TaskGroup(std::string name, TaskGroup& parent) : TaskGroup(std::move(name)) {
  state_->parent = parent.state_;
  std::lock_guard lk(parent.state_->mu);
  std::erase_if(parent.state_->subgroups, [](const std::weak_ptr<State>& w) { return w.expired(); });
  parent.state_->subgroups.push_back(state_);
  state_->cancelled = parent.state_->cancelled;  // under the parent's lock: no Cancel slips between
}

void TaskGroup::BodyEnded(State* state) {
  for (State* s = state; s; s = s->parent.get()) s->bodies.fetch_sub(1, std::memory_order_acq_rel);
}

TaskGroup::~TaskGroup() {
  const int64_t running = state_->bodies.load(std::memory_order_acquire);
  if (running == 0) return;
  char line[256];
  std::snprintf(line, sizeof(line), "task group \"%s\" destroyed with %lld task(s) still running",
                state_->name.c_str(), static_cast<long long>(running));
  if (LifetimeChecksAbort()) {
    std::fprintf(stderr, "%s\n", line);
    std::abort();
  }
  LogError(line);
  Cancel();
  // The children still use what their owner held: nothing of the group is
  // freed under them, even once they end.
  static std::mutex leaked_mu;
  static auto* leaked = new std::vector<std::shared_ptr<State>>;
  std::lock_guard lk(leaked_mu);
  leaked->push_back(state_);
}

void TaskGroup::SpawnChild(const Executor& ex, Task<void> task, bool body_counted) {
  auto child = std::make_shared<Child>(ex);
  bool cancelled;
  {
    std::lock_guard lk(state_->mu);
    cancelled = state_->cancelled;
    child->pos = state_->children.insert(state_->children.end(), child);
  }
  for (State* s = state_.get(); s; s = s->parent.get()) {
    s->running.Add(1);
    s->bodies.fetch_add(1, std::memory_order_acq_rel);
  }
  auto slot = child->signal.slot();
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(slot, [state = state_, child, body_counted](std::exception_ptr e) {
                   if (!body_counted) BodyEnded(state.get());
                   child->ended = true;
                   // The group's own cancellation ends a child with this
                   // exception at its next await: that is no failure.
                   if (e && !(child->cancelled.load(std::memory_order_relaxed) && IsAbort(e))) ReportUnhandled(e);
                   {
                     std::lock_guard lk(state->mu);
                     state->children.erase(child->pos);
                   }
                   for (State* s = state.get(); s; s = s->parent.get()) s->running.Done();
                 }));
  // Posted after the start, so the child has reached its first await.
  if (cancelled) CancelChild(child);
}

void TaskGroup::Cancel() { CancelAll(state_); }

bool TaskGroup::Cancelled() const {
  std::lock_guard lk(state_->mu);
  return state_->cancelled;
}

Task<bool> TaskGroup::Join() {
  auto state = state_;  // the wait may outlive a group destroyed too early
  co_return co_await state->running.Wait();
}

Task<void> TaskGroup::Close() {
  Cancel();
  co_await JoinOrCancel();
}

Task<void> TaskGroup::JoinOrCancel() {
  auto state = state_;
  for (;;) {
    bool ended = co_await state->running.Wait();
    if (ended) co_return;
    // Our wait was cancelled (process exit): the children end with it, and
    // we still wait for them, or the owner would go away under them.
    CancelAll(state);
    co_await asio::this_coro::reset_cancellation_state();
  }
}

size_t TaskGroup::Size() const {
  std::lock_guard lk(state_->mu);
  return state_->children.size();
}

TaskGroup& ProcessTasks() {
  static TaskGroup* group = new TaskGroup("process");
  return *group;
}

void Spawn(const Executor& ex, Task<void> task) { ProcessTasks().Spawn(ex, std::move(task)); }

Task<bool> EndProcessTasks(std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  ProcessTasks().Cancel();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  Task<bool> join = ProcessTasks().Join();
  auto ended = co_await (std::move(join) || timer.async_wait(boost::asio::use_awaitable));
  co_return ended.index() == 0;
}

}  // namespace core
