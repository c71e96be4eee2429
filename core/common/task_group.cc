#include "core/common/task_group.h"

#include <atomic>
#include <list>
#include <mutex>
#include <system_error>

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
  mutable std::mutex mu;
  bool cancelled = false;
  std::list<std::shared_ptr<Child>> children;
  WaitGroup running;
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

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { Cancel(); }

void TaskGroup::Spawn(const Executor& ex, Task<void> task) {
  auto child = std::make_shared<Child>(ex);
  bool cancelled;
  {
    std::lock_guard lk(state_->mu);
    cancelled = state_->cancelled;
    child->pos = state_->children.insert(state_->children.end(), child);
  }
  state_->running.Add(1);
  auto slot = child->signal.slot();
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(slot, [state = state_, child](std::exception_ptr e) {
                   child->ended = true;
                   // The group's own cancellation ends a child with this
                   // exception at its next await: that is no failure.
                   if (e && !(child->cancelled.load(std::memory_order_relaxed) && IsAbort(e))) ReportUnhandled(e);
                   {
                     std::lock_guard lk(state->mu);
                     state->children.erase(child->pos);
                   }
                   state->running.Done();
                 }));
  // Posted after the start, so the child has reached its first await.
  if (cancelled) CancelChild(child);
}

void TaskGroup::Cancel() {
  std::list<std::shared_ptr<Child>> children;
  {
    std::lock_guard lk(state_->mu);
    state_->cancelled = true;
    children = state_->children;
  }
  for (const auto& c : children) CancelChild(c);
}

bool TaskGroup::Cancelled() const {
  std::lock_guard lk(state_->mu);
  return state_->cancelled;
}

Task<bool> TaskGroup::Join() {
  auto state = state_;  // the wait may outlive a group destroyed too early
  co_return co_await state->running.Wait();
}

size_t TaskGroup::Size() const {
  std::lock_guard lk(state_->mu);
  return state_->children.size();
}

TaskGroup& ProcessTasks() {
  static TaskGroup* group = new TaskGroup;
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
