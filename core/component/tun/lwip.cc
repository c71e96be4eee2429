/*
 * Turns lwIP's callback-driven TCP into awaitable reads and writes. OnRecv copies received data
 * into a queue that Read drains, giving window back as it goes; Write hands bytes to the pcb and
 * sleeps until OnSent reports an acknowledgement. Sleepers check the connection's state again
 * after waking, so the callbacks and setters change state first and then wake them through the
 * waiter lists. Once the connection is finished, ended in both directions or failed, pcb_ is null
 * and lwIP is no longer called for it.
 */
#include "core/component/tun/lwip.h"

// The options header declares the core lock without C linkage.
extern "C" {
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
}

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/sync.h"

namespace core::tun::lwip {

// Waits until lwIP's thread has run the callback, so the stack is ready when this returns. The
// wait also keeps the promise, a local of this frame, alive for that callback. Concurrent first
// callers block in call_once until it is done.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::promise<void> ready;
    tcpip_init([](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &ready);
    ready.get_future().wait();
  });
}

CoreLock::CoreLock() { LOCK_TCPIP_CORE(); }
CoreLock::~CoreLock() { UNLOCK_TCPIP_CORE(); }

namespace {

using namespace asio::experimental::awaitable_operators;

const Error ErrCancelled = Error::New("operation cancelled");

Error PcbError(err_t err) {
  switch (err) {
    case ERR_RST:
      return Error::FromCode(std::make_error_code(std::errc::connection_reset));
    case ERR_CLSD:
      return ErrClosed;
    // Errors other than a reset or a close share this code, ERR_ABRT and ERR_MEM among them.
    default:
      return Error::FromCode(std::make_error_code(std::errc::connection_aborted));
  }
}

// Sleeps until pred holds or the deadline passes, with mu guarding what pred reads. A default
// deadline means no limit and needs no timer. Otherwise the two waits race and the loser is
// cancelled. True does not prove that pred holds, so callers loop and look at the state again;
// false is what they report as cancelled.
template <class Pred>
Task<bool> WaitUntil(core::detail::WaiterList& list, std::mutex& mu, net::Deadline deadline, Pred pred) {
  if (deadline == net::Deadline{}) co_return co_await list.Wait(mu, pred);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  Task<bool> wait = list.Wait(mu, pred);
  auto timed = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto r = co_await (std::move(wait) || std::move(timed));
  if (r.index() == 1) co_return true;  // the caller sees the deadline
  co_return std::get<0>(r);
}

class Conn final : public PcbConn {
 public:
  Conn(tcp_pcb* pcb, Executor ex, net::Addr local, net::Addr remote)
      : pcb_(pcb), ex_(std::move(ex)), local_(std::move(local)), remote_(std::move(remote)) {
    // lwIP gets a bare pointer to this object, so the link has to be cut before the object dies.
    // The destructor's Close does that if nothing did earlier.
    tcp_arg(pcb_, this);
    tcp_recv(pcb_, &Conn::OnRecv);
    tcp_sent(pcb_, &Conn::OnSent);
    tcp_err(pcb_, &Conn::OnErr);
    // Without Nagle's algorithm a small write need not wait for the acknowledgement of the one
    // before it.
    tcp_nagle_disable(pcb_);
  }
  ~Conn() override { (void)Close(); }

  // Queued bytes come before err_ and eof_, so data that arrived ahead of a FIN or a reset is
  // still delivered. closed_ comes first of all, as Finish has thrown the queue away.
  Task<IoResult> Read(std::span<uint8_t> p) override {
    for (;;) {
      net::Deadline deadline;
      size_t n = 0;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return IoResult{0, ErrClosed};
        while (n < p.size() && !queue_.empty()) {
          std::vector<uint8_t>& front = queue_.front();
          // With chunks of 1000 and 500 bytes and a 1200-byte buffer, the first pass copies 1000
          // and pops its chunk; the second copies 200 and leaves offset_ at 200 and, after the
          // loop, queued_ at 300.
          const size_t k = std::min(p.size() - n, front.size() - offset_);
          std::memcpy(p.data() + n, front.data() + offset_, k);
          n += k;
          offset_ += k;
          if (offset_ == front.size()) {
            queue_.pop_front();
            offset_ = 0;
          }
        }
        queued_ -= n;
        if (n == 0) {
          if (err_) co_return IoResult{0, err_};
          if (eof_) co_return IoResult{0, ErrEOF};
          deadline = read_deadline_;
        }
      }
      if (n > 0) {
        // Called after mu_ is released, because Recved takes the core lock. Taking that under mu_
        // would reverse the lock order and could deadlock with OnRecv.
        Recved(n);
        co_return IoResult{n, {}};
      }
      if (deadline != net::Deadline{} && std::chrono::steady_clock::now() >= deadline) {
        co_return IoResult{0, ErrDeadlineExceeded};
      }
      // Comparing the deadline lets SetReadDeadline wake a reader that sleeps on the old value; it
      // then loops and picks up the new one.
      auto ready = [this, deadline] { return closed_ || !queue_.empty() || eof_ || err_ || read_deadline_ != deadline; };
      Task<bool> waiting = WaitUntil(readers_, mu_, deadline, ready);
      if (!co_await std::move(waiting)) co_return IoResult{0, ErrCancelled};
    }
  }

  // A relay waits here without holding a buffer: an idle flow then costs
  // little beyond its pcb.
  Task<Error> WaitReadable() override {
    for (;;) {
      net::Deadline deadline;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return ErrClosed;
        if (!queue_.empty() || eof_ || err_) co_return Error();
        deadline = read_deadline_;
      }
      if (deadline != net::Deadline{} && std::chrono::steady_clock::now() >= deadline) co_return ErrDeadlineExceeded;
      auto ready = [this, deadline] { return closed_ || !queue_.empty() || eof_ || err_ || read_deadline_ != deadline; };
      Task<bool> waiting = WaitUntil(readers_, mu_, deadline, ready);
      if (!co_await std::move(waiting)) co_return ErrCancelled;
    }
  }

  Task<IoResult> Write(std::span<const uint8_t> p) override {
    size_t done = 0;
    while (done < p.size()) {
      net::Deadline deadline;
      uint64_t sent_seen = 0;
      Error err;
      {
        CoreLock core;
        std::lock_guard lk(mu_);
        if (closed_ || write_closed_) {
          err = ErrClosed;
        } else if (err_) {
          err = err_;
        } else if (!pcb_) {
          err = ErrClosed;
        } else if (write_deadline_ != net::Deadline{} && std::chrono::steady_clock::now() >= write_deadline_) {
          err = ErrDeadlineExceeded;
        } else {
          // tcp_write takes a 16-bit length, so one pass offers at most 65535 bytes and larger
          // writes take several.
          size_t room = std::min<size_t>(tcp_sndbuf(pcb_), 0xffff);
          const size_t n = std::min(room, p.size() - done);
          if (n > 0 && tcp_sndqueuelen(pcb_) < TCP_SND_QUEUELEN) {
            // The data is copied because p belongs to the caller and may be gone before it is
            // acknowledged. MORE keeps the push flag off while further bytes of this call are to
            // follow.
            const u8_t flags = TCP_WRITE_FLAG_COPY | (done + n < p.size() ? TCP_WRITE_FLAG_MORE : 0);
            // ERR_MEM is not final: done stays as it is and the bytes are offered again after the
            // next wake-up.
            const err_t w = tcp_write(pcb_, p.data() + done, u16_t(n), flags);
            if (w == ERR_OK) {
              done += n;
            } else if (w != ERR_MEM) {
              err = PcbError(w);
            }
          }
          tcp_output(pcb_);
          // Read under mu_, which OnSent also needs. An acknowledgement that arrives before the
          // wait begins makes sent_ differ from this value, so the predicate holds at once and no
          // wake-up is lost.
          sent_seen = sent_;
          deadline = write_deadline_;
        }
      }
      if (err) co_return IoResult{done, err};
      if (done == p.size()) break;
      auto ready = [this, sent_seen, deadline] {
        return closed_ || write_closed_ || err_ || sent_ != sent_seen || write_deadline_ != deadline;
      };
      Task<bool> waiting = WaitUntil(writers_, mu_, deadline, ready);
      if (!co_await std::move(waiting)) co_return IoResult{done, ErrCancelled};
    }
    co_return IoResult{done, {}};
  }

  Error Close() override { return Finish(false); }
  void Abort() override { (void)Finish(true); }

  bool SupportsCloseWrite() const override { return true; }
  Error CloseWrite() override {
    CoreLock core;
    // Declared before the guard so that it is destroyed after mu_ is released. The other functions
    // that take waiters keep the same order.
    core::detail::Wakeups wake;
    std::lock_guard lk(mu_);
    if (closed_ || write_closed_) return {};
    write_closed_ = true;
    writers_.TakeAll(wake);
    if (!pcb_) return {};
    const err_t e = tcp_shutdown(pcb_, 0, 1);
    // The peer's FIN came first, so this ends the second direction. OnRecv does the same when the
    // FINs come in the opposite order.
    if (eof_) Release();
    return e == ERR_OK ? Error() : PcbError(e);
  }

  Error SetReadDeadline(net::Deadline t) override {
    core::detail::Wakeups wake;
    std::lock_guard lk(mu_);
    read_deadline_ = t;
    readers_.TakeAll(wake);
    return {};
  }
  Error SetWriteDeadline(net::Deadline t) override {
    core::detail::Wakeups wake;
    std::lock_guard lk(mu_);
    write_deadline_ = t;
    writers_.TakeAll(wake);
    return {};
  }

  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  Executor GetExecutor() const override { return ex_; }

  size_t Queued() const override {
    std::lock_guard lk(mu_);
    return queued_;
  }

 private:
  // Gives the window back for what the reader took.
  void Recved(size_t n) {
    CoreLock core;
    if (!pcb_) return;
    while (n > 0) {
      // tcp_recved takes a 16-bit count, so 150000 bytes go back as 65535, 65535 and 18930.
      const u16_t k = u16_t(std::min<size_t>(n, 0xffff));
      tcp_recved(pcb_, k);
      n -= k;
    }
  }

  // The first caller wins, whether it closes or aborts; later calls return at once. Unread bytes
  // are dropped and sleepers on both sides wake to find closed_ set, even when the pcb is already
  // gone.
  Error Finish(bool abort) {
    CoreLock core;
    core::detail::Wakeups wake;
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    queue_.clear();
    queued_ = 0;
    readers_.TakeAll(wake);
    writers_.TakeAll(wake);
    if (!pcb_) return {};
    tcp_pcb* pcb = Detach();
    if (abort || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    return {};
  }

  // Under both locks: lwIP keeps the pcb from now on and calls us no more.
  tcp_pcb* Detach() {
    tcp_pcb* pcb = pcb_;
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    // tcp_abort calls the error callback. Left in place, OnErr would lock mu_ again on a thread
    // that already holds it.
    tcp_err(pcb, nullptr);
    pcb_ = nullptr;
    return pcb;
  }

  // Both directions have ended: a closed pcb may be freed by lwIP at any
  // time without a callback (TIME_WAIT, the last ACK), so hand it over now.
  void Release() {
    if (tcp_close(Detach()) != ERR_OK) {
      // Only out of memory; lwIP retries the FIN from its timers.
    }
  }

  // A null p is the peer's FIN. Data is copied and its pbuf freed right away, but the window is
  // not reopened here; that waits until Read takes the bytes.
  static err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* self = static_cast<Conn*>(arg);
    if (!self) {
      if (p) {
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
      }
      return ERR_OK;
    }
    core::detail::Wakeups wake;
    std::lock_guard lk(self->mu_);
    self->readers_.TakeAll(wake);
    if (!p) {
      self->eof_ = true;
      if (self->write_closed_ && self->pcb_) self->Release();
      return ERR_OK;
    }
    std::vector<uint8_t> chunk(p->tot_len);
    pbuf_copy_partial(p, chunk.data(), p->tot_len, 0);
    self->queued_ += chunk.size();
    self->queue_.push_back(std::move(chunk));
    pbuf_free(p);
    return ERR_OK;
  }

  static err_t OnSent(void* arg, tcp_pcb*, u16_t) {
    auto* self = static_cast<Conn*>(arg);
    if (!self) return ERR_OK;
    core::detail::Wakeups wake;
    std::lock_guard lk(self->mu_);
    // Counts callbacks, not bytes: Write just needs to see that the value has changed.
    ++self->sent_;
    self->writers_.TakeAll(wake);
    return ERR_OK;
  }

  // lwIP has freed the pcb.
  static void OnErr(void* arg, err_t err) {
    auto* self = static_cast<Conn*>(arg);
    if (!self) return;
    core::detail::Wakeups wake;
    std::lock_guard lk(self->mu_);
    // Cleared without a close or abort, since the pcb's memory is no longer ours to touch. The
    // queue is kept, so a reader can drain it before it meets err_.
    self->pcb_ = nullptr;
    self->err_ = PcbError(err);
    self->readers_.TakeAll(wake);
    self->writers_.TakeAll(wake);
  }

  tcp_pcb* pcb_;  // under the core lock; null once lwIP has it back
  const Executor ex_;
  const net::Addr local_, remote_;

  mutable std::mutex mu_;
  std::deque<std::vector<uint8_t>> queue_;
  size_t offset_ = 0;  // into queue_.front()
  size_t queued_ = 0;
  bool eof_ = false;
  bool closed_ = false;
  bool write_closed_ = false;
  Error err_;
  uint64_t sent_ = 0;  // acknowledgement count, for the writer's wait
  net::Deadline read_deadline_{}, write_deadline_{};
  core::detail::WaiterList readers_, writers_;
};

}  // namespace

std::shared_ptr<PcbConn> NewPcbConn(tcp_pcb* pcb, Executor ex, net::Addr local, net::Addr remote) {
  return std::make_shared<Conn>(pcb, std::move(ex), std::move(local), std::move(remote));
}

}  // namespace core::tun::lwip
