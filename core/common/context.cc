/*
 * Builds a tree of contexts in which a child owns its parent and the parent reaches the child only
 * through a weak callback. The With functions create a child and hook it on with AttachToParent.
 * Whatever ends it, be it a cancel function, a timer or the parent, goes through Cancel, which
 * records the reason and passes the end on to the callbacks.
 */
#include "core/common/context.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>

namespace core {

const Error ErrContextCanceled = Error::New("context canceled");
const Error ErrContextDeadlineExceeded = Error::NewTimeout("context deadline exceeded");

struct Context::DeadlineTimer {
  explicit DeadlineTimer(const Executor& ex) : timer(ex) {}
  asio::steady_timer timer;

  // asio timers are not thread-safe: touch one only on its executor (inline
  // when the caller already runs there, the common case).
  static void Cancel(const std::shared_ptr<DeadlineTimer>& t) {
    // The captured pointer keeps the timer alive until the cancel has run, even when its context
    // is already gone.
    asio::dispatch(t->timer.get_executor(), [t] { t->timer.cancel(); });
  }
};

// A child dropped without being cancelled would otherwise leave its callback in the parent's list
// as long as the parent runs.
Context::~Context() {
  if (parent_ && parent_registration_) parent_->RemoveOnDone(parent_registration_);
  if (timer_) DeadlineTimer::Cancel(timer_);
}

ContextPtr Context::Background() {
  static const ContextPtr background = std::make_shared<Context>(Private{});
  return background;
}

Error Context::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

const std::any* Context::Value(const void* key) const {
  for (const Context* c = this; c; c = c->parent_.get()) {
    // The nearest context wins, so a child's value hides an ancestor's under the same key; keys
    // match by address.
    if (c->key_ == key && c->value_.has_value()) return &c->value_;
  }
  return nullptr;
}

Task<bool> Context::Done() { return done_.Wait(); }

uint64_t Context::OnDone(std::function<void()> f) {
  std::unique_lock lk(mu_);
  if (err_) {
    // mu_ is not recursive, so f must run unlocked to be able to call Err() or OnDone on this
    // context.
    lk.unlock();
    f();
    return 0;
  }
  // The root never ends: keeping its callbacks would only grow memory.
  if (this == Background().get()) return next_id_++;
  const uint64_t id = next_id_++;
  callbacks_.emplace_back(id, std::move(f));
  return id;
}

void Context::RemoveOnDone(uint64_t id) {
  std::lock_guard lk(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return;
    }
  }
}

void Context::Cancel(const Error& reason) {
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard lk(mu_);
    // The first reason stands: a deadline that expires after a cancel returns here and runs no
    // callback.
    if (err_) return;
    err_ = reason;
    // Taken out to run after the lock is released, because a child's callback calls Err() and
    // RemoveOnDone on this very context.
    callbacks.swap(callbacks_);
  }
  done_.Set();
  for (auto& [id, f] : callbacks) f();
  if (timer_) DeadlineTimer::Cancel(timer_);
  if (parent_ && parent_registration_) {
    parent_->RemoveOnDone(parent_registration_);
    parent_registration_ = 0;
  }
}

void Context::AttachToParent() {
  if (!parent_) return;
  std::weak_ptr<Context> weak = weak_from_this();
  // If the parent has already ended, OnDone calls this inline and returns 0, leaving the child
  // ended and unregistered.
  parent_registration_ = parent_->OnDone([weak, parent = parent_.get()] {
    if (auto self = weak.lock()) self->Cancel(parent->Err());
  });
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  auto ctx = std::make_shared<Context>(Context::Private{});
  ctx->parent_ = parent;
  ctx->deadline_ = parent->deadline_;
  ctx->AttachToParent();
  std::weak_ptr<Context> weak = ctx;
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->Cancel(ErrContextCanceled);
          }};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  std::optional<Executor> worker = CurrentWorker();
  return WithDeadline(parent, deadline, worker ? *worker : Runtime::Default().NextExecutor());
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline,
                                               const Executor& ex) {
  // The parent's end reaches this child in time, so it needs no timer: a 10 s child of a 20 ms
  // parent takes over the 20 ms deadline.
  if (parent->deadline_ && *parent->deadline_ <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  ctx->deadline_ = deadline;
  if (ctx->IsDone()) return {ctx, cancel};
  if (deadline <= Clock::now()) {
    ctx->Cancel(ErrContextDeadlineExceeded);
    return {ctx, cancel};
  }
  ctx->timer_ = std::make_shared<Context::DeadlineTimer>(ex);
  auto timer = ctx->timer_;
  std::weak_ptr<Context> weak = ctx;
  // Armed inline when the caller runs on ex; the expiry then ends the context
  // on the caller's own thread.
  asio::dispatch(timer->timer.get_executor(), [timer, weak, deadline] {
    timer->timer.expires_at(deadline);
    // The wait holds only a weak pointer, so a pending timer does not keep a dropped context alive
    // until its deadline.
    timer->timer.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto c = weak.lock()) c->Cancel(ErrContextDeadlineExceeded);
    });
  });
  return {ctx, cancel};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout, const Executor& ex) {
  return WithDeadline(parent, Clock::now() + timeout, ex);
}

ContextPtr WithValue(const ContextPtr& parent, const void* key, std::any value) {
  auto ctx = std::make_shared<Context>(Context::Private{});
  ctx->parent_ = parent;
  ctx->deadline_ = parent->deadline_;
  ctx->key_ = key;
  ctx->value_ = std::move(value);
  ctx->AttachToParent();
  return ctx;
}

}  // namespace core
