/*
 * Turns a deadline into the cancellation of one pending operation and back into an error. Begin
 * refuses the operation or marks it pending, Expire notes the timeout and emits the cancellation,
 * and Finish maps the resulting operation_aborted to a deadline error. Begin and Finish must
 * bracket each operation in that order.
 */
#include "core/common/net/io_direction.h"

#include <boost/asio/error.hpp>

namespace core::net::detail {

void IoDirection::SetDeadline(Deadline t, std::weak_ptr<void> alive, const Executor& ex) {
  deadline_ = t;
  timed_out_ = false;
  // A wait that has already completed can no longer be cancelled, so its queued callback arrives
  // without an error; the changed number makes it return.
  ++generation_;
  if (t == Deadline{} || t <= std::chrono::steady_clock::now()) {
    // A pending wait ends with operation_aborted, and its callback checks
    // nothing but its own captures.
    timer_.reset();
    if (t != Deadline{}) Expire();
    return;
  }
  if (!timer_) timer_ = std::make_unique<boost::asio::steady_timer>(ex);
  timer_->expires_at(t);  // cancels a pending wait
  timer_->async_wait([this, alive = std::move(alive), gen = generation_](const boost::system::error_code& ec) {
    auto owner = alive.lock();
    if (!owner || ec || gen != generation_) return;
    Expire();
  });
}

void IoDirection::Expire() {
  if (!pending_) return;  // the next operation sees the passed deadline itself
  timed_out_ = true;
  cancel_.emit(boost::asio::cancellation_type::terminal);
}

Error IoDirection::Begin(const std::atomic<bool>& closed) {
  if (closed.load(std::memory_order_acquire)) return ErrClosed;
  if (deadline_ != Deadline{} && std::chrono::steady_clock::now() >= deadline_) return ErrDeadlineExceeded;
  pending_ = true;
  timed_out_ = false;
  return {};
}

Error IoDirection::Finish(const boost::system::error_code& ec, const std::atomic<bool>& closed) {
  pending_ = false;
  if (!ec) return {};
  // Checked before the timeout, so an operation cut off by a close reports ErrClosed even if its
  // deadline fired as well.
  if (closed.load(std::memory_order_acquire)) return ErrClosed;
  if (ec == boost::asio::error::operation_aborted && timed_out_) return ErrDeadlineExceeded;
  if (ec == boost::asio::error::eof) return ErrEOF;
  return Error::FromCode(ec);
}

}  // namespace core::net::detail
