#include "core/common/sync.h"

#include <cassert>
#include <iterator>
#include <list>
#include <vector>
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

// Storage that waits and wake-ups give back, kept per thread so that a
// steady flow of waits (a stream writer waiting for room, a reader for data)
// allocates nothing once warm: list nodes of waiter lists, the vector of a
// Wakeups, and the blocks of waiter ops. Sanitizer builds keep nothing, so
// that a leak report names the block's real owner.
#if defined(BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING)
constexpr size_t kKeptPerThread = 0;
#else
constexpr size_t kKeptPerThread = 32;
#endif

struct Spares {
  Spares() { blocks.reserve(kKeptPerThread); }
  ~Spares();
  std::list<std::shared_ptr<WaiterOp>> nodes;      // each holds an empty pointer
  std::vector<std::shared_ptr<WaiterOp>> wakeups;  // empty, with capacity
  std::vector<void*> blocks;                       // each block_size bytes
  size_t block_size = 0;
};

// Set once this thread's spares are destroyed (thread exit): later
// give-backs free their storage at once.
thread_local bool t_spares_gone = false;

Spares::~Spares() {
  for (void* b : blocks) ::operator delete(b);
  blocks.clear();
  t_spares_gone = true;
}

Spares* ThreadSpares() {
  if (t_spares_gone) return nullptr;
  thread_local Spares spares;
  return &spares;
}

// Allocates waiter ops (with their shared count) from the thread's spares.
template <class T>
struct SpareAllocator {
  using value_type = T;
  SpareAllocator() = default;
  template <class U>
  SpareAllocator(const SpareAllocator<U>&) {}
  T* allocate(size_t n) {
    Spares* s = ThreadSpares();
    if (n == 1 && s && !s->blocks.empty() && s->block_size == sizeof(T)) {
      void* p = s->blocks.back();
      s->blocks.pop_back();
      return static_cast<T*>(p);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    Spares* s = ThreadSpares();
    if (n == 1 && s && s->blocks.size() < kKeptPerThread && (s->block_size == 0 || s->block_size == sizeof(T))) {
      s->block_size = sizeof(T);
      s->blocks.push_back(p);
      return;
    }
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const SpareAllocator<U>&) const { return true; }
};

// Appends op to list, reusing a spare node when there is one.
std::list<std::shared_ptr<WaiterOp>>::iterator Append(std::list<std::shared_ptr<WaiterOp>>& list,
                                                      std::shared_ptr<WaiterOp> op) {
  Spares* s = ThreadSpares();
  if (!s || s->nodes.empty()) return list.insert(list.end(), std::move(op));
  s->nodes.front() = std::move(op);
  list.splice(list.end(), s->nodes, s->nodes.begin());
  return std::prev(list.end());
}

// Removes the node at pos from list (its pointer is dropped first), keeping
// the node as a spare when there is room.
void Remove(std::list<std::shared_ptr<WaiterOp>>& list, std::list<std::shared_ptr<WaiterOp>>::iterator pos) {
  pos->reset();
  Spares* s = ThreadSpares();
  if (!s || s->nodes.size() >= kKeptPerThread) {
    list.erase(pos);
    return;
  }
  s->nodes.splice(s->nodes.end(), list, pos);
}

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
  if (ops_.capacity() > 0) {
    if (Spares* s = ThreadSpares(); s && s->wakeups.capacity() == 0) ops_.swap(s->wakeups);
  }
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
        auto op = std::allocate_shared<WaiterOp>(SpareAllocator<WaiterOp>(), std::move(handler), std::move(ex));
        op->pos = Append(ops_, op);
        if (slot.is_connected()) {
          slot.assign([this, mu, weak = std::weak_ptr<WaiterOp>(op)](asio::cancellation_type) {
            auto op = weak.lock();
            if (!op) return;  // already woken and gone
            std::unique_lock lk(*mu);
            if (op->taken) return;  // woken, completion on its way
            op->taken = true;
            Remove(ops_, op->pos);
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
  Remove(ops_, ops_.begin());
  op->taken = true;
  if (out.ops_.capacity() == 0) {
    if (Spares* s = ThreadSpares(); s && s->wakeups.capacity() > 0) out.ops_.swap(s->wakeups);
  }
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
  // A free mutex is taken without a trip through the executor (a hand-over
  // keeps it locked, so this never passes a waiter).
  if (TryLock()) co_return Guard(this);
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
