// One direction (read or write) of a socket-backed connection: its deadline,
// the timer that enforces it, and the cancellation signal bound to the
// pending operation. Internal to the socket connections.
//
// A deadline cancels only the operation of its own direction (a socket's
// cancel() would abort both). Without a deadline no timer runs, so plain
// reads cost nothing extra; the timer is made for the first deadline in the
// future and goes when the deadline is cleared, so that an idle connection
// does not carry two.
#pragma once

#include <atomic>
#include <memory>
#include <boost/system/error_code.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime.h"

namespace core::net::detail {

class IoDirection {
 public:
  IoDirection() = default;

  // Sets or clears (Deadline{}) the deadline; a timer on ex enforces it.
  // `alive` keeps the owner alive only as long as it exists: the timer
  // callback must not outlive it.
  void SetDeadline(Deadline t, std::weak_ptr<void> alive, const Executor& ex);

  // Before an operation: ErrClosed / ErrDeadlineExceeded when it must not
  // start; nil otherwise (the operation is then pending).
  Error Begin(const std::atomic<bool>& closed);
  // After it: the operation's result code mapped to the core's errors.
  Error Finish(const boost::system::error_code& ec, const std::atomic<bool>& closed);

  // A completion token that binds this direction's cancellation slot.
  template <class Token>
  auto Bind(Token token) {
    return boost::asio::bind_cancellation_slot(cancel_.slot(), std::move(token));
  }

  // Routes the awaiting coroutine's cancellation to the pending operation for
  // the lifetime of this object.
  class OuterCancel {
   public:
    OuterCancel(IoDirection& d, boost::asio::cancellation_slot outer) : outer_(outer) {
      if (outer_.is_connected()) {
        auto* sig = &d.cancel_;
        outer_.assign([sig](boost::asio::cancellation_type t) { sig->emit(t); });
      }
    }
    ~OuterCancel() {
      if (outer_.is_connected()) outer_.clear();
    }
    OuterCancel(const OuterCancel&) = delete;
    OuterCancel& operator=(const OuterCancel&) = delete;

   private:
    boost::asio::cancellation_slot outer_;
  };

  // Called by Close on the executor: no timer callback fires afterwards.
  void Stop() { timer_.reset(); }

 private:
  void Expire();

  std::unique_ptr<boost::asio::steady_timer> timer_;  // while a deadline is set
  boost::asio::cancellation_signal cancel_;
  Deadline deadline_{};
  bool pending_ = false;
  bool timed_out_ = false;
  uint64_t generation_ = 0;
};

}  // namespace core::net::detail
