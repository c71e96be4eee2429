/*
 * Plays scripted reads and records writes in memory, so that tests can drive code that uses
 * connections without real sockets. A test queues steps, and a read takes the front one under the
 * connection's mutex. A read that has nothing to return yet waits on the list of readers and then
 * looks at the state again from the top. New data, errors, a close or a new read deadline take the
 * waiters off that list and wake them once the mutex is free. The helpers at the end cut an input
 * into chunks, turn them into a script and run reads or writes on an io context.
 */
#include "core/testing/script_conn.h"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "core/testing/bytes.h"
#include "core/testing/loopback.h"

namespace core::test {
namespace {

using namespace asio::experimental::awaitable_operators;

Error Cancelled() { return Error::FromCode(asio::error::make_error_code(asio::error::operation_aborted)); }

// A default-constructed deadline means none and never passes. One equal to the current time has
// passed.
bool Passed(net::Deadline d) { return d != net::Deadline{} && d <= std::chrono::steady_clock::now(); }

// Waits on list until ready() (under mu), the deadline or cancellation.
// Returns nil when ready, else the error that ends the wait.
template <class Ready>
Task<Error> WaitReady(detail::WaiterList& list, std::mutex& mu, Ready ready, net::Deadline deadline) {
  // No deadline must not reach the timer: a default time point lies in the past, so the timer
  // would fire at once.
  if (deadline == net::Deadline{}) {
    const bool woke = co_await list.Wait(mu, ready);
    co_return woke ? Error() : Cancelled();
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Whichever side finishes first cancels the other, and index 1 means the timer won. as_tuple
  // turns the timer's error into a value, so a cancelled timer does not throw.
  auto r = co_await (list.Wait(mu, ready) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return ErrDeadlineExceeded;
  co_return std::get<0>(r) ? Error() : Cancelled();
}

}  // namespace

// ---------------------------------------------------------------- ScriptConn

ScriptConn::ScriptConn(Executor ex)
    : ex_(std::move(ex)),
      local_(net::Addr::Tcp(AddrPort(IPAddr::V4(127, 0, 0, 1), 1))),
      remote_(net::Addr::Tcp(AddrPort(IPAddr::V4(127, 0, 0, 1), 2))) {}

ScriptConn& ScriptConn::Data(std::string_view bytes) {
  // Must stay above the lock guard: locals are destroyed in reverse order, so mu_ is already free
  // when the woken readers lock it again. The same order matters wherever this pair appears.
  core::detail::Wakeups wake;  // resumes readers after the lock is released
  std::lock_guard lk(mu_);
  // An empty chunk would make a read return zero bytes without an error, so no step is queued for
  // it.
  if (!bytes.empty()) steps_.emplace_back(std::string(bytes));
  readers_.TakeAll(wake);
  return *this;
}

ScriptConn& ScriptConn::Data(std::span<const uint8_t> bytes) {
  return Data(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

ScriptConn& ScriptConn::ReadError(Error err) {
  core::detail::Wakeups wake;  // resumes readers after the lock is released
  std::lock_guard lk(mu_);
  steps_.emplace_back(std::move(err));
  readers_.TakeAll(wake);
  return *this;
}

ScriptConn& ScriptConn::Eof() {
  core::detail::Wakeups wake;  // resumes readers after the lock is released
  std::lock_guard lk(mu_);
  // Read leaves this step at the front, so steps queued after it are never reached. A script that
  // merely ran out can still be extended and plays on.
  steps_.emplace_back(EofStep{});
  readers_.TakeAll(wake);
  return *this;
}

ScriptConn& ScriptConn::Hold() {
  std::lock_guard lk(mu_);
  // No reader is woken, since a hold gives a waiting read nothing to return.
  steps_.emplace_back(HoldStep{});
  return *this;
}

ScriptConn& ScriptConn::MaxRead(size_t n) {
  std::lock_guard lk(mu_);
  max_read_ = n;
  return *this;
}

ScriptConn& ScriptConn::FailWritesAfter(size_t bytes, Error err) {
  std::lock_guard lk(mu_);
  // The limit is compared with the size of written_, so bytes written before this call count
  // towards it.
  write_limit_ = bytes;
  write_err_ = std::move(err);
  return *this;
}

std::string ScriptConn::Written() const {
  std::lock_guard lk(mu_);
  return written_;
}

std::vector<std::string> ScriptConn::WriteCalls() const {
  std::lock_guard lk(mu_);
  return write_calls_;
}

size_t ScriptConn::Reads() const {
  std::lock_guard lk(mu_);
  return reads_;
}

bool ScriptConn::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool ScriptConn::WriteClosed() const {
  std::lock_guard lk(mu_);
  return write_closed_;
}

ScriptConn& ScriptConn::Addresses(net::Addr local, net::Addr remote) {
  std::lock_guard lk(mu_);
  local_ = std::move(local);
  remote_ = std::move(remote);
  return *this;
}

ScriptConn& ScriptConn::SetNeedHandshake(std::optional<bool> need) {
  std::lock_guard lk(mu_);
  need_handshake_ = need;
  return *this;
}

std::optional<bool> ScriptConn::NeedHandshake() const {
  std::lock_guard lk(mu_);
  return need_handshake_;
}

// The caller holds mu_. The result is false only when a hold is the sole step left on an open
// connection; an empty script is ready because the read then answers with end of stream.
bool ScriptConn::ReadyLocked() const {
  return closed_ || steps_.empty() || !std::holds_alternative<HoldStep>(steps_.front()) || steps_.size() > 1;
}

Task<IoResult> ScriptConn::Read(std::span<uint8_t> p) {
  while (true) {
    net::Deadline deadline;
    {
      std::lock_guard lk(mu_);
      // Close wins over a passed deadline, and both win over the script, so data still queued is
      // not handed out after either.
      if (closed_) co_return IoResult{0, ErrClosed};
      if (Passed(read_deadline_)) co_return IoResult{0, ErrDeadlineExceeded};
      deadline = read_deadline_;
      while (!steps_.empty() && std::holds_alternative<HoldStep>(steps_.front()) && steps_.size() > 1) {
        steps_.pop_front();  // a later step released the hold
      }
      if (steps_.empty() || std::holds_alternative<EofStep>(steps_.front())) {
        ++reads_;
        co_return IoResult{0, ErrEOF};
      }
      if (auto* err = std::get_if<Error>(&steps_.front())) {
        // Moved out before pop_front, which destroys the element err points to. The next read goes
        // on with the following step.
        Error e = std::move(*err);
        steps_.pop_front();
        ++reads_;
        co_return IoResult{0, std::move(e)};
      }
      if (auto* data = std::get_if<std::string>(&steps_.front())) {
        // With "abcdef" queued, a 10-byte buffer and max_read_ 4, the first read returns "abcd"
        // and leaves "ef" in the step; the second returns "ef" and removes the step.
        size_t n = std::min(p.size(), data->size());
        if (max_read_ > 0) n = std::min(n, max_read_);
        std::memcpy(p.data(), data->data(), n);
        data->erase(0, n);
        if (data->empty()) steps_.pop_front();
        ++reads_;
        co_return IoResult{n, {}};
      }
    }
    // Held: wait for a later step, Close, the deadline or cancellation.
    auto ready = [this] { return ReadyLocked(); };
    // The lock is released by now, so other calls can change the script meanwhile. A nil result
    // carries no data: the loop starts over and checks close, deadline and steps afresh.
    Error err = co_await WaitReady(readers_, mu_, ready, deadline);
    if (err) {
      std::lock_guard lk(mu_);
      ++reads_;
      // A close that came in before the lock was taken again hides the timeout or cancellation.
      co_return IoResult{0, closed_ ? ErrClosed : err};
    }
  }
}

Task<IoResult> ScriptConn::Write(std::span<const uint8_t> p) {
  std::lock_guard lk(mu_);
  if (closed_ || write_closed_) co_return IoResult{0, ErrClosed};
  if (Passed(write_deadline_)) co_return IoResult{0, ErrDeadlineExceeded};
  size_t n = p.size();
  Error err;
  if (write_limit_) {
    // With a limit of 10 and 8 bytes written, room is 2: a 5-byte write records 2 bytes and fails,
    // while a 2-byte write succeeds and the next one fails with room 0. The comparison keeps the
    // subtraction from wrapping when the limit is below what was already written.
    const size_t room = *write_limit_ > written_.size() ? *write_limit_ - written_.size() : 0;
    if (n > room || room == 0) {
      n = std::min(n, room);
      err = write_err_;
    }
  }
  written_.append(reinterpret_cast<const char*>(p.data()), n);
  // A write that hits the limit is recorded too, as an empty string when nothing fitted.
  write_calls_.emplace_back(reinterpret_cast<const char*>(p.data()), n);
  co_return IoResult{n, err};
}

Error ScriptConn::Close() {
  core::detail::Wakeups wake;  // resumes readers after the lock is released
  std::lock_guard lk(mu_);
  if (closed_) return {};
  closed_ = true;
  readers_.TakeAll(wake);
  return {};
}

Error ScriptConn::CloseWrite() {
  std::lock_guard lk(mu_);
  if (closed_) return ErrClosed;
  // Only writes stop: Read does not look at this flag, so the script plays on.
  write_closed_ = true;
  return {};
}

Error ScriptConn::SetReadDeadline(net::Deadline t) {
  core::detail::Wakeups wake;  // resumes readers after the lock is released
  std::lock_guard lk(mu_);
  read_deadline_ = t;
  readers_.TakeAll(wake);  // a pending read starts over with the new deadline
  return {};
}

Error ScriptConn::SetWriteDeadline(net::Deadline t) {
  std::lock_guard lk(mu_);
  write_deadline_ = t;
  return {};
}

net::Addr ScriptConn::LocalAddr() const {
  std::lock_guard lk(mu_);
  return local_;
}

net::Addr ScriptConn::RemoteAddr() const {
  std::lock_guard lk(mu_);
  return remote_;
}

// ---------------------------------------------------------- ScriptPacketConn

ScriptPacketConn::ScriptPacketConn(Executor ex)
    : ex_(std::move(ex)), local_(net::Addr::Udp(AddrPort(IPAddr::V4(127, 0, 0, 1), 1))) {}

ScriptPacketConn& ScriptPacketConn::Receive(std::string_view bytes, net::Addr from) {
  core::detail::Wakeups wake;  // resumes readers after the lock is released
  std::lock_guard lk(mu_);
  // Unlike an empty chunk on a stream, an empty datagram is queued and read as zero bytes without
  // an error.
  steps_.emplace_back(Datagram{std::string(bytes), std::move(from)});
  readers_.TakeAll(wake);
  return *this;
}

ScriptPacketConn& ScriptPacketConn::ReadError(Error err) {
  core::detail::Wakeups wake;  // resumes readers after the lock is released
  std::lock_guard lk(mu_);
  steps_.emplace_back(std::move(err));
  readers_.TakeAll(wake);
  return *this;
}

ScriptPacketConn& ScriptPacketConn::FailWritesAfter(size_t count, Error err) {
  std::lock_guard lk(mu_);
  // Compared with the size of sent_, so datagrams sent earlier count, batched ones included.
  write_limit_ = count;
  write_err_ = std::move(err);
  return *this;
}

std::vector<Datagram> ScriptPacketConn::Sent() const {
  std::lock_guard lk(mu_);
  return sent_;
}

bool ScriptPacketConn::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

Task<net::PacketResult> ScriptPacketConn::ReadFrom(std::span<uint8_t> p) {
  while (true) {
    net::Deadline deadline;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return net::PacketResult{0, {}, ErrClosed};
      if (Passed(read_deadline_)) co_return net::PacketResult{0, {}, ErrDeadlineExceeded};
      deadline = read_deadline_;
      if (!steps_.empty()) {
        Step step = std::move(steps_.front());
        // The whole step is gone whatever the buffer size: an 8-byte datagram read into 5 bytes
        // loses its last 3, and the next read starts with the next step.
        steps_.pop_front();
        if (auto* err = std::get_if<Error>(&step)) co_return net::PacketResult{0, {}, std::move(*err)};
        auto& d = std::get<Datagram>(step);
        const size_t n = std::min(p.size(), d.bytes.size());
        std::memcpy(p.data(), d.bytes.data(), n);
        co_return net::PacketResult{n, std::move(d.addr), {}};
      }
    }
    // An empty script is not ready here, so the read waits where a stream would report its end.
    auto ready = [this] { return closed_ || !steps_.empty(); };
    Error err = co_await WaitReady(readers_, mu_, ready, deadline);
    if (err) {
      std::lock_guard lk(mu_);
      co_return net::PacketResult{0, {}, closed_ ? ErrClosed : err};
    }
  }
}

Task<IoResult> ScriptPacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  std::lock_guard lk(mu_);
  if (closed_) co_return IoResult{0, ErrClosed};
  if (Passed(write_deadline_)) co_return IoResult{0, ErrDeadlineExceeded};
  if (write_limit_ && sent_.size() >= *write_limit_) co_return IoResult{0, write_err_};
  sent_.push_back(Datagram{std::string(reinterpret_cast<const char*>(p.data()), p.size()), addr});
  co_return IoResult{p.size(), {}};
}

ScriptPacketConn& ScriptPacketConn::Batched(size_t write_room) {
  std::lock_guard lk(mu_);
  batch_room_ = write_room;
  return *this;
}

ScriptPacketConn& ScriptPacketConn::RefuseOffloadOnce() {
  std::lock_guard lk(mu_);
  refuse_offload_ = true;
  return *this;
}

std::vector<bool> ScriptPacketConn::BatchWriteCalls() const {
  std::lock_guard lk(mu_);
  return batch_calls_;
}

bool ScriptPacketConn::SupportsBatch() const {
  std::lock_guard lk(mu_);
  return batch_room_.has_value();
}

size_t ScriptPacketConn::TryReadBatch(std::span<net::PacketSlot> slots) {
  std::lock_guard lk(mu_);
  // Never waits: without batching, after a close or with no datagram in front, the result is 0.
  if (!batch_room_ || closed_) return 0;
  size_t n = 0;
  while (n < slots.size() && !steps_.empty()) {
    auto* d = std::get_if<Datagram>(&steps_.front());
    if (!d) break;  // the error is the next single read's
    net::PacketSlot& s = slots[n++];
    // The datagram is consumed even if it does not fit. Its slot still counts in n and gets the
    // sender's address, but no bytes.
    if (d->bytes.size() > s.room.size()) {
      s.data = {};
    } else {
      s.data = s.room.first(d->bytes.size());
      std::memcpy(s.data.data(), d->bytes.data(), d->bytes.size());
    }
    s.addr = std::move(d->addr);
    steps_.pop_front();
  }
  return n;
}

net::BatchWriteResult ScriptPacketConn::TryWriteBatch(const net::PacketBatch& batch, const net::Addr& to,
                                                      bool offload) {
  std::lock_guard lk(mu_);
  net::BatchWriteResult r;
  if (!batch_room_ || closed_) return r;
  // Recorded before the refusal below, so a refused call appears in the list as well.
  batch_calls_.push_back(offload);
  // A batch of one datagram is not refused and leaves the flag set for a later, larger one.
  if (offload && refuse_offload_ && batch.lens.size() > 1) {
    refuse_offload_ = false;
    r.offload_refused = true;
    return r;
  }
  // The datagrams lie back to back: lengths 3 and 5 are taken from offsets 0 and 3.
  const uint8_t* p = batch.data;
  for (uint16_t len : batch.lens) {
    // The room applies to one call, since r.sent starts from zero, while write_limit_ counts over
    // all calls. Stopping early keeps the datagrams already sent, and r.sent tells the caller
    // where to resume.
    if (r.sent >= *batch_room_ || Passed(write_deadline_)) break;
    if (write_limit_ && sent_.size() >= *write_limit_) break;
    sent_.push_back(Datagram{std::string(reinterpret_cast<const char*>(p), len), to});
    p += len;
    r.sent++;
  }
  return r;
}

Error ScriptPacketConn::Close() {
  core::detail::Wakeups wake;  // resumes readers after the lock is released
  std::lock_guard lk(mu_);
  if (closed_) return {};
  closed_ = true;
  readers_.TakeAll(wake);
  return {};
}

Error ScriptPacketConn::SetReadDeadline(net::Deadline t) {
  core::detail::Wakeups wake;  // resumes readers after the lock is released
  std::lock_guard lk(mu_);
  read_deadline_ = t;
  readers_.TakeAll(wake);
  return {};
}

Error ScriptPacketConn::SetWriteDeadline(net::Deadline t) {
  std::lock_guard lk(mu_);
  write_deadline_ = t;
  return {};
}

// ---------------------------------------------------------------- Deliveries

std::vector<Delivery> Deliveries(std::string_view input) {
  // For "abc" this gives 7 deliveries: whole, splits at 1 and 2, byte by byte, and ends after 0, 1
  // and 2 bytes. An empty input gives only the whole one. Each delivery copies the input or part
  // of it, so the cost grows with the square of its length.
  const std::string in(input);
  std::vector<Delivery> out;
  out.push_back({"whole", {in}, true});
  for (size_t i = 1; i < in.size(); ++i) out.push_back({"split at " + std::to_string(i), {in.substr(0, i), in.substr(i)}, true});
  // For a single byte this would repeat the whole delivery.
  if (in.size() > 1) {
    Delivery bytes{"byte by byte", {}, true};
    for (char c : in) bytes.chunks.emplace_back(1, c);
    out.push_back(std::move(bytes));
  }
  for (size_t i = 0; i < in.size(); ++i) {
    Delivery cut{"eof after " + std::to_string(i), {}, false};
    // At 0 there is no chunk, so the stream ends on the first read.
    if (i > 0) cut.chunks.push_back(in.substr(0, i));
    out.push_back(std::move(cut));
  }
  return out;
}

std::shared_ptr<ScriptConn> ScriptFor(const Executor& ex, const Delivery& d) {
  auto conn = ScriptConn::New(ex);
  for (const auto& c : d.chunks) conn->Data(c);
  conn->Eof();
  return conn;
}

void ForEachDelivery(std::string_view input, const std::function<void(const Delivery&)>& check) {
  for (const Delivery& d : Deliveries(input)) {
    SCOPED_TRACE(d.name);
    check(d);
  }
}

ReadOut ReadAll(asio::io_context& io, net::Conn& c, size_t slice) {
  ReadOut out;
  // An io context that ran out of work stays stopped, and a later run returns at once unless it is
  // restarted.
  io.restart();
  RunOn(io, [&]() -> Task<void> {
    std::vector<uint8_t> buf(slice);
    // The bound ends the loop for a connection that never reports a final error; out.end then
    // stays nil.
    for (int i = 0; i < 100000; ++i) {
      IoResult r = co_await c.Read(buf);
      // The bytes are kept before the error is looked at, so a read that returns both loses
      // nothing.
      out.data.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
      if (r.n > 0) out.sizes.push_back(r.n);
      if (r.err.Is(ErrDeadlineExceeded)) continue;
      if (r.err) {
        out.end = r.err;
        break;
      }
    }
  }());
  return out;
}

IoResult WriteOn(asio::io_context& io, net::Conn& c, std::string_view bytes) {
  IoResult out;
  io.restart();
  // The coroutine uses out and the temporary closure by reference, so it must finish before RunOn
  // returns.
  RunOn(io, [&]() -> Task<void> { out = co_await c.Write(Bytes(bytes)); }());
  return out;
}

}  // namespace core::test
