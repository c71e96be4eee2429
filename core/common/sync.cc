#include "core/common/sync.h"

#include <cassert>
#include <stdexcept>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace core {
namespace detail {

using boost::system::error_code;

struct WaiterOp {
  // Built in place: any_completion_handler's move assignment recurses forever
  // in Boost 1.81, so it is only ever move-constructed.
  template <class H>
  WaiterOp(H&& h, Executor ex) : handler(std::forward<H>(h)), executor(std::move(ex)) {}
  asio::any_completion_handler<void(error_code)> handler;
  Executor executor;  // the waiting coroutine's executor
  std::list<std::shared_ptr<WaiterOp>>::iterator pos;
  bool taken = false;  // off the list, completion owned by a Wakeups (under the owner's mutex)
};

namespace {
void Complete(const Executor& ex, asio::any_completion_handler<void(error_code)> h, error_code ec) {
  // Never resume the waiter inline: the waker may hold locks or be another thread.
  asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}
}  // namespace

void Wakeups::Resume() {
  for (auto& op : ops_) {
    auto h = std::move(op->handler);
    Executor ex = std::move(op->executor);
    // Released before the waiter can run, so a late cancellation finds it gone.
    op.reset();
    Complete(ex, std::move(h), {});
  }
  ops_.clear();
}

Task<bool> WaiterList::Suspend(std::mutex& mu, bool (*try_take)(void*), void* arg) {
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      // Pointers, not reference captures: g++ 12 mis-handles a coroutine's
      // reference parameters captured by reference.
      [this, mu = &mu, try_take, arg](auto handler) {
        Executor ex = asio::get_associated_executor(handler);
        std::unique_lock lk(*mu);
        if (try_take(arg)) {
          lk.unlock();
          Complete(ex, std::move(handler), {});
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<WaiterOp>(std::move(handler), std::move(ex));
        op->pos = ops_.insert(ops_.end(), op);
        if (slot.is_connected()) {
          slot.assign([this, mu, weak = std::weak_ptr<WaiterOp>(op)](asio::cancellation_type) {
            auto op = weak.lock();
            if (!op) return;  // already woken and gone
            std::unique_lock lk(*mu);
            if (op->taken) return;  // woken, completion on its way
            op->taken = true;
            ops_.erase(op->pos);
            lk.unlock();
            auto h = std::move(op->handler);
            Complete(op->executor, std::move(h), asio::error::operation_aborted);
          });
        }
      },
      token);
  co_return !ec;
}

bool WaiterList::TakeOne(Wakeups& out) {
  if (ops_.empty()) return false;
  auto op = std::move(ops_.front());
  ops_.pop_front();
  op->taken = true;
  out.ops_.push_back(std::move(op));
  return true;
}

void WaiterList::TakeAll(Wakeups& out) {
  while (TakeOne(out)) {
  }
}

}  // namespace detail

Task<void> Sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

void Event::Set() {
  detail::Wakeups wake;  // declared first: resumes after the lock is gone
  std::lock_guard lk(mu_);
  if (set_) return;
  set_ = true;
  waiters_.TakeAll(wake);
}

bool Event::IsSet() const {
  std::lock_guard lk(mu_);
  return set_;
}

Task<bool> Event::Wait() {
  return waiters_.Wait(mu_, [this] { return set_; });
}

Task<bool> AsyncMutex::Lock() {
  return waiters_.Wait(mu_, [this] {
    if (locked_) return false;
    locked_ = true;
    return true;
  });
}

bool AsyncMutex::TryLock() {
  std::lock_guard lk(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::Unlock() {
  detail::Wakeups wake;  // declared first: resumes after the lock is gone
  std::lock_guard lk(mu_);
  if (!locked_) throw std::logic_error("AsyncMutex::Unlock of an unlocked mutex");
  // The lock passes straight to the oldest waiter and stays taken.
  if (!waiters_.TakeOne(wake)) locked_ = false;
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    Release();
    m_ = o.m_;
    o.m_ = nullptr;
  }
  return *this;
}

void AsyncMutex::Guard::Release() {
  if (m_) {
    m_->Unlock();
    m_ = nullptr;
  }
}

Task<AsyncMutex::Guard> AsyncMutex::ScopedLock() {
  const bool locked = co_await Lock();
  co_return Guard(locked ? this : nullptr);
}

void WaitGroup::Add(int64_t delta) {
  detail::Wakeups wake;  // declared first: resumes after the lock is gone
  std::lock_guard lk(mu_);
  count_ += delta;
  if (count_ < 0) throw std::logic_error("WaitGroup: negative counter");
  if (count_ == 0) waiters_.TakeAll(wake);
}

int64_t WaitGroup::Count() const {
  std::lock_guard lk(mu_);
  return count_;
}

Task<bool> WaitGroup::Wait() {
  return waiters_.Wait(mu_, [this] { return count_ == 0; });
}

}  // namespace core
