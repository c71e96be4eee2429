#include "core/transport/quic/stream.h"

#include <boost/asio/dispatch.hpp>

#include <cstring>

namespace core::transport::quic::detail {

namespace {
// Bytes a stream keeps queued (sent but unacknowledged, plus unsent) before
// Write waits: bounds memory per stream (to this plus one chunk) while
// keeping the path busy.
constexpr uint64_t kSendBuffer = 4 << 20;
}  // namespace

const Error ErrSendOnly = Error::New("quic: read from a send-only stream");
const Error ErrReceiveOnly = Error::New("quic: write to a receive-only stream");

StreamImpl::StreamImpl(std::shared_ptr<ConnImpl> conn, int64_t id, bool local)
    : conn_(std::move(conn)), id_(id), read_waiter_(conn_->GetExecutor()), write_waiter_(conn_->GetExecutor()) {
  if (id & 0x2) {
    if (local) {
      read_err_ = ErrSendOnly;
    } else {
      write_err_ = ErrReceiveOnly;
      fin_sent_ = true;
    }
  }
}

Task<IoResult> StreamImpl::Read(std::span<uint8_t> p) {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return IoResult{0, ErrClosed};
    if (recv_head_ < recv_.size()) {
      size_t n = std::min(p.size(), recv_.size() - recv_head_);
      std::memcpy(p.data(), recv_.data() + recv_head_, n);
      recv_head_ += n;
      if (recv_head_ == recv_.size()) {
        recv_.clear();
        recv_head_ = 0;
      }
      conn_->Consumed(id_, n);
      co_return IoResult{n, {}};
    }
    if (read_err_) co_return IoResult{0, read_err_};
    if (fin_received_) co_return IoResult{0, ErrEOF};
    if (read_deadline_ != net::Deadline{} && std::chrono::steady_clock::now() >= read_deadline_) {
      co_return IoResult{0, ErrDeadlineExceeded};
    }
    bool ok = co_await read_waiter_.Wait(read_deadline_);
    if (!ok) co_return IoResult{0, Aborted()};
  }
}

Task<IoResult> StreamImpl::Write(std::span<const uint8_t> p) {
  auto self = shared_from_this();
  size_t done = 0;
  while (done < p.size()) {
    if (closed_ || fin_queued_) co_return IoResult{done, ErrClosed};
    if (write_err_) co_return IoResult{done, write_err_};
    if (write_deadline_ != net::Deadline{} && std::chrono::steady_clock::now() >= write_deadline_) {
      co_return IoResult{done, ErrDeadlineExceeded};
    }
    uint64_t queued = end_ - acked_;
    if (queued >= kSendBuffer) {
      bool ok = co_await write_waiter_.Wait(write_deadline_);
      if (!ok) co_return IoResult{done, Aborted()};
      continue;
    }
    // In pool buffers: large writes would otherwise map and unmap fresh
    // memory for every chunk. A chunk is whole even when it takes the queue
    // past its bound by less than a chunk: filling up to the bound would cut
    // the queue into pieces the size of each acknowledgement (thousands of
    // small chunks over many streams, too many for the pool to keep).
    size_t n = std::min<uint64_t>(p.size() - done, pool::kMaxClassSize);
    pool::Slice c = pool::Get(static_cast<int64_t>(n));
    std::memcpy(c.data(), p.data() + done, n);
    chunks_.push_back(std::move(c));
    end_ += n;
    done += n;
    conn_->Wake();
  }
  co_return IoResult{done, {}};
}

bool StreamImpl::Sendable() const {
  return !blocked && !write_err_ && (sent_ < end_ || (fin_queued_ && !fin_sent_));
}

size_t StreamImpl::Vecs(ngtcp2_vec* v, size_t max, bool* fin) const {
  size_t n = 0;
  uint64_t total = 0;
  // Start at the first chunk not wholly sent, found from where the last
  // call found it (the queue holds many chunks; most are sent, unacknowledged).
  size_t i = hint_idx_;
  uint64_t off = hint_off_;
  if (i > chunks_.size() || off > sent_) {
    i = 0;
    off = base_;
  }
  while (i < chunks_.size() && off + chunks_[i].size() <= sent_) off += chunks_[i++].size();
  hint_idx_ = i;
  hint_off_ = off;
  for (; i < chunks_.size(); i++) {
    const pool::Slice& c = chunks_[i];
    uint64_t cend = off + c.size();
    if (cend > sent_) {
      size_t start = static_cast<size_t>(std::max(off, sent_) - off);
      v[n].base = const_cast<uint8_t*>(c.data() + start);
      v[n].len = c.size() - start;
      total += v[n].len;
      if (++n == max) break;
    }
    off = cend;
  }
  // FIN goes with the last bytes (or alone) once everything is handed over.
  *fin = fin_queued_ && !fin_sent_ && sent_ + total == end_;
  return n;
}

void StreamImpl::Advance(int64_t n, bool fin) {
  if (n > 0) sent_ += static_cast<uint64_t>(n);
  if (fin && sent_ == end_ && n >= 0) fin_sent_ = true;
}

void StreamImpl::Acked(uint64_t end) {
  if (end <= acked_) return;
  acked_ = end;
  while (!chunks_.empty() && base_ + chunks_.front().size() <= acked_) {
    base_ += chunks_.front().size();
    (void)pool::Put(std::move(chunks_.front()));  // a class size: always taken back
    chunks_.pop_front();
    if (hint_idx_ > 0) {
      hint_idx_--;
    } else {
      hint_off_ = base_;
    }
  }
  if (end_ - acked_ < kSendBuffer) write_waiter_.Notify();  // a writer waits only for room
}

void StreamImpl::Rewind() {
  sent_ = acked_;
  hint_idx_ = 0;
  hint_off_ = base_;
  fin_sent_ = false;
  blocked = false;
}

void StreamImpl::DropSend(Error err) {
  if (!write_err_) write_err_ = std::move(err);
  write_waiter_.Notify();
}

void StreamImpl::Deliver(const uint8_t* data, size_t len, bool fin) {
  if (closed_ || read_err_) {
    conn_->Consumed(id_, len);  // nobody reads it: keep the credit flowing
  } else {
    // A reader that takes less than arrives between its reads never empties
    // the buffer: drop what it has read once that is at least what is left
    // to read, so the buffer stays within twice the unread bytes (the flow
    // control window) and no byte is moved more than once per read.
    const size_t unread = recv_.size() - recv_head_;
    if (recv_head_ >= kCompactAfter && recv_head_ >= unread) {
      recv_.erase(0, recv_head_);
      recv_head_ = 0;
    }
    recv_.append(reinterpret_cast<const char*>(data), len);
  }
  if (fin) fin_received_ = true;
  read_waiter_.Notify();
}

void StreamImpl::FailRead(Error err) {
  if (!read_err_) read_err_ = std::move(err);
  read_waiter_.Notify();
}

void StreamImpl::Fail(Error err) {
  if (!read_err_ && !fin_received_) read_err_ = err;
  if (!write_err_) write_err_ = err;
  finished_ = true;
  read_waiter_.Notify();
  write_waiter_.Notify();
}

Error StreamImpl::CloseWrite() {
  if (fin_queued_ || finished_) return Error();
  fin_queued_ = true;
  conn_->Wake();
  return Error();
}

Error StreamImpl::Close() {
  if (closed_.exchange(true)) return Error();
  asio::dispatch(conn_->GetExecutor(), [self = shared_from_this()] { self->CloseOnExecutor(); });
  return Error();
}

void StreamImpl::CloseOnExecutor() {
  read_waiter_.Notify();
  write_waiter_.Notify();
  if (finished_ || conn_->Ended()) return;
  if (!fin_queued_ && !write_err_) {
    fin_queued_ = true;
  }
  if (!fin_received_ && !read_err_) {
    read_err_ = ErrClosed;
    (void)ngtcp2_conn_shutdown_stream_read(conn_->Raw(), id_, 0);  // the stream may be gone already
    size_t held = recv_.size() - recv_head_;
    recv_.clear();
    recv_head_ = 0;
    if (held) conn_->Consumed(id_, held);
  }
  conn_->Wake();
}

void StreamImpl::CancelRead(uint64_t code) {
  if (finished_ || conn_->Ended() || read_err_ || fin_received_) return;
  read_err_ = Error::New("quic: stream reading was cancelled");
  (void)ngtcp2_conn_shutdown_stream_read(conn_->Raw(), id_, code);  // the stream may be gone already
  read_waiter_.Notify();
  conn_->Wake();
}

void StreamImpl::CancelWrite(uint64_t code) {
  if (finished_ || conn_->Ended() || write_err_ || fin_sent_) return;
  write_err_ = Error::New("quic: stream writing was cancelled");
  (void)ngtcp2_conn_shutdown_stream_write(conn_->Raw(), id_, code);  // the stream may be gone already
  write_waiter_.Notify();
  conn_->Wake();
}

Error StreamImpl::SetReadDeadline(net::Deadline t) {
  asio::dispatch(conn_->GetExecutor(), [self = shared_from_this(), t] {
    self->read_deadline_ = t;
    self->read_waiter_.Notify();
  });
  return Error();
}

Error StreamImpl::SetWriteDeadline(net::Deadline t) {
  asio::dispatch(conn_->GetExecutor(), [self = shared_from_this(), t] {
    self->write_deadline_ = t;
    self->write_waiter_.Notify();
  });
  return Error();
}

}  // namespace core::transport::quic::detail
