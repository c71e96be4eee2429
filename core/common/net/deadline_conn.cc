#include "core/common/net/deadline_conn.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core::net {

ConnPtr NewDeadlineConn(ConnPtr conn) {
  if (dynamic_cast<DeadlineConn*>(conn.get()) != nullptr) return conn;
  return std::make_shared<DeadlineConn>(DeadlineConn::Private{}, std::move(conn));
}

DeadlineConn::DeadlineConn(Private, ConnPtr up) : WrapperConn(std::move(up)), wake_(up_->GetExecutor()) {}

Error DeadlineConn::SetReadDeadline(Deadline t) {
  deadline_ = t;
  wake_.cancel();  // the waiting Read looks at the new deadline
  return {};
}

void DeadlineConn::StartBackgroundRead(size_t size) {
  reading_ = true;
  reader_.SpawnFn(up_->GetExecutor(), [self = shared_from_this(), size]() -> Task<void> {
    pool::Buffer b = pool::Buffer::New(size);
    Error err;
    try {
      err = co_await self->up_->ReadBuffer(b);
    } catch (const boost::system::system_error& e) {
      err = Error::FromCode(e.code());  // cancelled by Close, as a rule
    }
    // Either way the waiting Read wakes with the result.
    self->ready_ = std::move(b);
    self->ready_err_ = std::move(err);
    self->reading_ = false;
    self->wake_.cancel();
  });
}

Error DeadlineConn::Close() {
  reader_.Cancel();  // thread-safe; the read ends on its own executor
  return up_->Close();
}

Task<IoResult> DeadlineConn::Read(std::span<uint8_t> p) {
  for (;;) {
    if (ready_ && !ready_.IsEmpty()) {
      const size_t n = std::min(p.size(), ready_.Len());
      std::memcpy(p.data(), ready_.Bytes().data(), n);
      ready_.Advance(n);
      if (ready_.IsEmpty()) ready_.Release();
      // An error that came with the bytes waits for the next Read.
      co_return IoResult{n, {}};
    }
    ready_.Release();
    if (ready_err_) co_return IoResult{0, std::exchange(ready_err_, Error())};
    const bool has_deadline = deadline_ != Deadline{};
    if (has_deadline && std::chrono::steady_clock::now() >= deadline_) co_return IoResult{0, ErrDeadlineExceeded};
    if (!reading_) {
      StartBackgroundRead(std::clamp<size_t>(p.size(), 2048, pool::kRelayBufferSize));
      continue;  // the read may already have finished inline
    }
    wake_.expires_at(has_deadline ? deadline_ : Deadline::max());
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    // Cancelled from outside: give up this Read; the background read goes on
    // and its bytes wait for the next one.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      co_return IoResult{0, Error::FromCode(boost::system::error_code(asio::error::operation_aborted))};
    }
  }
}

}  // namespace core::net
