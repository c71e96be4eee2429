// A read-deadline wrapper for stream connections whose own reads cannot be
// interrupted. A background read fetches the next bytes; Read waits for them
// or for the read deadline, whichever comes first. Bytes that arrive after a
// deadline has fired are kept and delivered by the next Read, so a timed-out
// read loses nothing. Everything else is forwarded.
#pragma once

#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "core/common/net/wrapper.h"
#include "core/common/task_group.h"

namespace core::net {

class DeadlineConn final : public WrapperConn, public std::enable_shared_from_this<DeadlineConn> {
 public:
  struct Private {};
  DeadlineConn(Private, ConnPtr up);

  Task<IoResult> Read(std::span<uint8_t> p) override;
  Error SetReadDeadline(Deadline t) override;

  // Reads must go through the background reader; writes need nothing of us.
  bool WriterReplaceable() const override { return true; }
  // Ends the background read (a waiting Read then fails) and closes upstream.
  Error Close() override;

 private:
  void StartBackgroundRead(size_t size);

  Deadline deadline_{};
  asio::steady_timer wake_;  // cancelled to wake the waiting Read
  bool reading_ = false;
  pool::Buffer ready_;       // bytes read in the background, not yet delivered
  Error ready_err_;
  TaskGroup reader_{"deadline conn reader"};  // the background read; cancelled by Close
};

// conn when it already is a DeadlineConn, else a DeadlineConn over it.
ConnPtr NewDeadlineConn(ConnPtr conn);

}  // namespace core::net
