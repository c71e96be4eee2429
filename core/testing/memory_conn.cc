/*
 * Joins two connection ends in one process through two byte queues, one per direction: the output
 * queue of one end is the input queue of the other. Write appends bytes and takes the waiting
 * readers off their list to be woken; Read waits for bytes or the end mark, then removes bytes
 * under the queue's mutex. Close and CloseWrite set the end mark on the outgoing queue, and Close
 * also marks the incoming one broken so that the other end's writes fail. Both ends share
 * ownership of the queues, so either may be destroyed first.
 */
#include "core/testing/memory_conn.h"

#include <deque>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/sync.h"

namespace core::test {
namespace {

using namespace asio::experimental::awaitable_operators;

// One direction: a byte queue with an end-of-stream mark.
struct Pipe {
  std::mutex mu;
  std::deque<uint8_t> bytes;
  bool eof = false;     // the writer half-closed or closed
  bool broken = false;  // the reader closed: writes fail
  core::detail::WaiterList readers;

  void Push(std::span<const uint8_t> p) {
    // Declared ahead of the lock, so it is destroyed after mu is released and its destructor runs
    // unlocked.
    core::detail::Wakeups wake;
    std::lock_guard lk(mu);
    bytes.insert(bytes.end(), p.begin(), p.end());
    readers.TakeAll(wake);
  }
  void MarkEof() {
    core::detail::Wakeups wake;
    std::lock_guard lk(mu);
    eof = true;
    readers.TakeAll(wake);
  }
};

class MemoryConn final : public net::Conn {
 public:
  MemoryConn(Executor ex, std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, MemoryConnOptions o)
      : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)), options_(o) {}
  ~MemoryConn() override { (void)Close(); }  // always nil: it only marks both pipes

  Task<IoResult> Read(std::span<uint8_t> p) override {
    Error e = co_await WaitReadable();
    if (e) co_return IoResult{0, e};
    Pipe* in = in_.get();
    std::lock_guard lk(in->mu);
    // Bytes queued before the end mark are still delivered; ErrEOF comes only once the queue is
    // empty.
    if (in->bytes.empty()) co_return IoResult{0, ErrEOF};
    size_t n = std::min(p.size(), in->bytes.size());
    // With max_read 3, ten queued bytes and a 16-byte span, n goes from 10 to 3 and seven bytes
    // stay for the next Read.
    if (options_.max_read) n = std::min(n, options_.max_read);
    std::copy_n(in->bytes.begin(), n, p.begin());
    in->bytes.erase(in->bytes.begin(), in->bytes.begin() + static_cast<long>(n));
    co_return IoResult{n, {}};
  }

  // Until bytes or the end are there, the read deadline passes or Close.
  Task<Error> WaitReadable() override {
    if (closed_) co_return ErrClosed;
    Pipe* in = in_.get();
    auto ready = [in] { return !in->bytes.empty() || in->eof; };
    bool woke;
    // The default value stands for no deadline, and then no timer is made. Otherwise the wait
    // races the timer, and the variant's index tells which finished first: 0 the wait, 1 the
    // timer.
    if (read_deadline_ != net::Deadline{}) {
      asio::steady_timer timer(ex_, read_deadline_);
      auto r = co_await (in->readers.Wait(in->mu, ready) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) co_return ErrDeadlineExceeded;
      woke = std::get<0>(r);
    } else {
      woke = co_await in->readers.Wait(in->mu, ready);
    }
    if (!woke) co_return Error::New("operation cancelled");
    // Checked again because Close may have run while this coroutine was suspended.
    if (closed_) co_return ErrClosed;
    co_return Error();
  }

  Task<IoResult> Write(std::span<const uint8_t> p) override {
    if (closed_ || write_closed_) co_return IoResult{0, ErrClosed};
    {
      // This lock must end before Push, which locks the same non-recursive mutex.
      std::lock_guard lk(out_->mu);
      if (out_->broken) co_return IoResult{0, Error::New("broken pipe")};
    }
    out_->Push(p);
    co_return IoResult{p.size(), {}};
  }

  Error Close() override {
    // The exchange lets only the first call through, so the destructor can call Close after an
    // explicit one.
    if (closed_.exchange(true)) return {};
    out_->MarkEof();
    {
      core::detail::Wakeups wake;
      std::lock_guard lk(in_->mu);
      in_->broken = true;
      in_->readers.TakeAll(wake);
    }
    return {};
  }

  bool SupportsCloseWrite() const override { return true; }
  Error CloseWrite() override {
    write_closed_ = true;
    out_->MarkEof();
    return {};
  }

  Error SetReadDeadline(net::Deadline t) override {
    read_deadline_ = t;
    return {};
  }
  // Write never waits, as the queue has no size limit, so a write deadline has nothing to cut
  // short.
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  net::Addr LocalAddr() const override { return net::Addr::Tcp(AddrPort(IPAddr::V4(127, 0, 0, 1), 1)); }
  net::Addr RemoteAddr() const override { return net::Addr::Tcp(AddrPort(IPAddr::V4(127, 0, 0, 1), 2)); }
  Executor GetExecutor() const override { return ex_; }

 private:
  Executor ex_;
  std::shared_ptr<Pipe> in_, out_;
  MemoryConnOptions options_;
  std::atomic<bool> closed_{false};
  bool write_closed_ = false;
  net::Deadline read_deadline_{};
};

}  // namespace

std::pair<net::ConnPtr, net::ConnPtr> MemoryConnPair(const Executor& ex, MemoryConnOptions options) {
  auto a_to_b = std::make_shared<Pipe>();
  auto b_to_a = std::make_shared<Pipe>();
  return {std::make_shared<MemoryConn>(ex, b_to_a, a_to_b, options),
          std::make_shared<MemoryConn>(ex, a_to_b, b_to_a, options)};
}

}  // namespace core::test
