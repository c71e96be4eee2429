/*
 * Joins two ends in memory by letting the reader copy straight out of the writer's span. Each
 * direction is a Half shared by both ends, the out_ of one being the in_ of the other. Write
 * publishes its span and waits; Read copies from it, advances taken and wakes the writer once
 * everything is taken. A Half changes only under its mutex, and it has room for one write in
 * progress, so writes of one end must not overlap.
 */
#include "core/common/net/pipe.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/sync.h"

namespace core::net {

const Error ErrClosedPipe = Error::New("io: read/write on closed pipe");

namespace {

using namespace asio::experimental::awaitable_operators;

// One direction: the write in progress, which its reader copies from.
struct Half {
  std::mutex mu;
  // Points into the memory of the Write in progress, so it may be followed only while writing is
  // true. taken never exceeds size.
  const uint8_t* data = nullptr;
  size_t size = 0, taken = 0;
  bool writing = false;
  bool eof = false;          // the writer closed
  bool reader_gone = false;  // the reader closed
  Deadline read_deadline{}, write_deadline{};
  core::detail::WaiterList readers, writers;
};

const Error ErrCancelled = Error::New("operation cancelled");

// Waits on list until pred holds (under mu), the deadline passes or the wait
// is cancelled. Returns false only when cancelled.
template <class Pred>
Task<bool> WaitUntil(core::detail::WaiterList& list, std::mutex& mu, Deadline deadline, Pred pred) {
  if (deadline == Deadline{}) co_return co_await list.Wait(mu, pred);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  Task<bool> wait = list.Wait(mu, pred);
  auto timed = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The first to finish makes the operator cancel the other, and both have ended when this
  // resumes. Index 0 is the list wait, index 1 the timer.
  auto r = co_await (std::move(wait) || std::move(timed));
  if (r.index() == 1) co_return true;  // the caller sees the deadline
  co_return std::get<0>(r);
}

class PipeConn final : public Conn {
 public:
  PipeConn(Executor ex, std::shared_ptr<Half> in, std::shared_ptr<Half> out)
      : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)) {}
  ~PipeConn() override { (void)Close(); }  // the other end must not wait forever

  Task<IoResult> Read(std::span<uint8_t> p) override {
    Half& h = *in_;
    for (;;) {
      Deadline deadline;
      {
        // Declared before the lock guard and therefore destroyed after it, when the mutex is free
        // again. The same order is kept wherever waiters are taken off a list.
        core::detail::Wakeups wake;
        std::lock_guard lk(h.mu);
        if (closed_) co_return IoResult{0, ErrClosed};
        // Data on offer comes before end of stream and deadline, so a Read gets bytes that are
        // there even when its deadline has passed.
        if (h.writing && h.taken < h.size) {
          // With 11 bytes offered and room for 4, three reads copy 4, 4 and 3 bytes, and only the
          // third wakes the writer.
          const size_t n = std::min(p.size(), h.size - h.taken);
          std::memcpy(p.data(), h.data + h.taken, n);
          h.taken += n;
          if (h.taken == h.size) h.writers.TakeAll(wake);
          co_return IoResult{n, {}};
        }
        if (h.eof) co_return IoResult{0, ErrEOF};
        deadline = h.read_deadline;
      }
      if (deadline != Deadline{} && std::chrono::steady_clock::now() >= deadline) {
        co_return IoResult{0, ErrDeadlineExceeded};
      }
      auto ready = [this, &h, deadline] {
        // A moved deadline ends the wait too, because the running timer was made for the old one;
        // the loop then starts again with the new value.
        return closed_ || (h.writing && h.taken < h.size) || h.eof || h.read_deadline != deadline;
      };
      Task<bool> waiting = WaitUntil(h.readers, h.mu, deadline, ready);
      const bool woke = co_await std::move(waiting);
      if (!woke) co_return IoResult{0, ErrCancelled};
    }
  }

  Task<IoResult> Write(std::span<const uint8_t> p) override {
    Half& h = *out_;
    if (closed_ || write_closed_) co_return IoResult{0, ErrClosed};
    // Succeeds without waiting for a reader, and even after the reader has closed, since
    // reader_gone is looked at only below.
    if (p.empty()) co_return IoResult{};
    {
      core::detail::Wakeups wake;
      std::lock_guard lk(h.mu);
      if (h.reader_gone) co_return IoResult{0, ErrClosedPipe};
      h.data = p.data();
      h.size = p.size();
      h.taken = 0;
      h.writing = true;
      h.readers.TakeAll(wake);
    }
    for (;;) {
      Deadline deadline;
      {
        std::lock_guard lk(h.mu);
        Error err;
        // Comes first, so a write that was read in full succeeds even if a close or the deadline
        // arrived before it woke.
        if (h.taken == h.size) {
        } else if (closed_) {
          err = ErrClosed;
        } else if (h.reader_gone) {
          err = ErrClosedPipe;
        } else if (h.write_deadline != Deadline{} && std::chrono::steady_clock::now() >= h.write_deadline) {
          err = ErrDeadlineExceeded;
        } else {
          deadline = h.write_deadline;
        }
        if (err || h.taken == h.size) {
          // The reader never touches p once writing is off.
          h.writing = false;
          co_return IoResult{h.taken, err};
        }
      }
      auto done = [this, &h, deadline] {
        return closed_ || h.taken == h.size || h.reader_gone || h.write_deadline != deadline;
      };
      Task<bool> waiting = WaitUntil(h.writers, h.mu, deadline, done);
      const bool woke = co_await std::move(waiting);
      if (!woke) {
        std::lock_guard lk(h.mu);
        // The span has to be withdrawn before returning, or a later Read would copy from memory
        // the caller may have released.
        h.writing = false;
        co_return IoResult{h.taken, ErrCancelled};
      }
    }
  }

  Error Close() override {
    // Only the first call gets past this, so the destructor does nothing after an explicit Close.
    if (closed_.exchange(true)) return {};
    // One mutex is held at a time, so two ends closing together cannot deadlock. All four lists
    // are woken: this end's calls then see closed_, the other end's see eof or reader_gone.
    for (Half* h : {out_.get(), in_.get()}) {
      core::detail::Wakeups wake;
      std::lock_guard lk(h->mu);
      if (h == out_.get()) h->eof = true;
      if (h == in_.get()) h->reader_gone = true;
      h->readers.TakeAll(wake);
      h->writers.TakeAll(wake);
    }
    return {};
  }

  bool SupportsCloseWrite() const override { return true; }
  Error CloseWrite() override {
    write_closed_ = true;
    core::detail::Wakeups wake;
    std::lock_guard lk(out_->mu);
    // A write still in progress stays readable, since Read looks for data before it looks at eof.
    out_->eof = true;
    out_->readers.TakeAll(wake);
    return {};
  }

  Error SetReadDeadline(Deadline t) override {
    core::detail::Wakeups wake;
    std::lock_guard lk(in_->mu);
    in_->read_deadline = t;
    in_->readers.TakeAll(wake);
    return {};
  }
  Error SetWriteDeadline(Deadline t) override {
    core::detail::Wakeups wake;
    std::lock_guard lk(out_->mu);
    out_->write_deadline = t;
    out_->writers.TakeAll(wake);
    return {};
  }

  Addr LocalAddr() const override { return PipeAddr(); }
  Addr RemoteAddr() const override { return PipeAddr(); }
  Executor GetExecutor() const override { return ex_; }

 private:
  static Addr PipeAddr() { return NewCustomAddr("pipe", "pipe", Addr()); }

  Executor ex_;
  std::shared_ptr<Half> in_, out_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> write_closed_{false};
};

}  // namespace

std::pair<ConnPtr, ConnPtr> Pipe(const Executor& ex) {
  auto a_to_b = std::make_shared<Half>();
  auto b_to_a = std::make_shared<Half>();
  // The halves are crossed: the first end reads b_to_a and writes a_to_b, the second the reverse.
  return {std::make_shared<PipeConn>(ex, b_to_a, a_to_b), std::make_shared<PipeConn>(ex, a_to_b, b_to_a)};
}

}  // namespace core::net
