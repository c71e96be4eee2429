/*
 * Puts a pooled read buffer in front of a stream connection so that bytes can be inspected,
 * skipped or pushed back. Fill appends upstream bytes and parks a failure in err_; Read, ReadByte
 * and Discard use up what is buffered before they report it. ReadCached gives the buffer away, and
 * has_reader_ then sends reads upstream.
 */
#include "core/common/net/buffered_conn.h"

#include <algorithm>
#include <cstring>

#include "core/common/net/full_reader.h"

namespace core::net {

const Error ErrBufferFull = Error::New("bufio: buffer full");
const Error ErrInvalidUnreadByte = Error::New("bufio: invalid use of UnreadByte");

std::shared_ptr<BufferedConn> NewBufferedConn(ConnPtr conn) {
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(conn)) return b;
  return std::make_shared<BufferedConn>(BufferedConn::Private{}, std::move(conn));
}

BufferedConn::BufferedConn(Private, ConnPtr up) : WrapperConn(std::move(up)), buf_(pool::Buffer::New(kBufferedConnSize)) {}

// Clears the error as it returns it, so it is reported once and a later read tries the upstream
// again.
Error BufferedConn::TakeErr() { return std::exchange(err_, Error()); }

Task<void> BufferedConn::Fill() {
  if (buf_.Start() > 0) {
    // Slide the unread bytes to the front so the free room is contiguous.
    auto bytes = buf_.Bytes();
    // Start() counts the consumed bytes in front, so subtracting it gives the buffer's base. The
    // ranges may overlap, hence memmove.
    std::memmove(buf_.Bytes().data() - buf_.Start(), bytes.data(), bytes.size());
    const size_t n = bytes.size();
    buf_.Reset(0);
    buf_.Extend(n);
  }
  // Protocol layers may return zero bytes without an error: try a few times,
  // as a buffered reader does, before reporting no progress.
  for (int i = 0; i < 100; ++i) {
    IoResult r = co_await up_->Read(buf_.FreeBytes());
    // Bytes can arrive together with an error, so they are kept before the error is checked.
    buf_.Extend(r.n);
    if (r.err) {
      err_ = r.err;
      co_return;
    }
    if (r.n > 0) co_return;
  }
  err_ = ErrNoProgress;
}

Task<BufferedConn::PeekResult> BufferedConn::Peek(size_t n) {
  peeked_ = true;
  last_byte_ = -1;
  while (buf_.Len() < n && buf_.Len() < kBufferedConnSize && !err_) co_await Fill();
  if (buf_.Len() < n) {
    Error e = TakeErr();
    // Short without an error means the buffer is full: Peek(5000) stops at 4096 bytes.
    if (!e) e = ErrBufferFull;
    co_return PeekResult{buf_.Bytes(), e};
  }
  co_return PeekResult{buf_.Bytes().first(n), {}};
}

Task<IoResult> BufferedConn::Discard(size_t n) {
  last_byte_ = -1;
  size_t skipped = 0;
  while (skipped < n) {
    // With 3000 bytes buffered, Discard(5000) drops those, refills, then drops at most 2000 more.
    const size_t k = std::min(n - skipped, buf_.Len());
    buf_.Advance(k);
    skipped += k;
    if (skipped == n) break;
    if (err_) co_return IoResult{skipped, TakeErr()};
    co_await Fill();
  }
  co_return IoResult{skipped, {}};
}

Task<IoResult> BufferedConn::Read(std::span<uint8_t> p) {
  if (!has_reader_) co_return co_await up_->Read(p);
  if (p.empty()) co_return IoResult{0, buf_.IsEmpty() ? TakeErr() : Error()};
  if (buf_.IsEmpty()) {
    if (err_) co_return IoResult{0, TakeErr()};
    if (p.size() >= kBufferedConnSize) {
      // Large read, empty buffer: straight into p, no copy.
      IoResult r = co_await up_->Read(p);
      if (r.n > 0) last_byte_ = p[r.n - 1];
      co_return r;
    }
    buf_.Reset(0);
    IoResult r = co_await up_->Read(buf_.FreeBytes());
    buf_.Extend(r.n);
    if (r.n == 0) co_return IoResult{0, r.err};
    // The bytes go out first; the error waits for a later call.
    if (r.err) err_ = r.err;
  }
  const size_t n = std::min(p.size(), buf_.Len());
  std::memcpy(p.data(), buf_.Bytes().data(), n);
  buf_.Advance(n);
  last_byte_ = p[n - 1];
  co_return IoResult{n, {}};
}

Task<Result<uint8_t>> BufferedConn::ReadByte() {
  last_byte_ = -1;
  while (buf_.IsEmpty()) {
    if (err_) co_return TakeErr();
    co_await Fill();
  }
  const uint8_t c = buf_.Bytes()[0];
  buf_.Advance(1);
  last_byte_ = c;
  co_return c;
}

Error BufferedConn::UnreadByte() {
  // Unread bytes starting at offset 0 leave no room in front for the byte.
  if (last_byte_ < 0 || !has_reader_ || (buf_.Start() == 0 && !buf_.IsEmpty())) return ErrInvalidUnreadByte;
  if (buf_.Start() > 0) {
    buf_.ExtendHeader(1)[0] = static_cast<uint8_t>(last_byte_);
  } else {
    buf_.Reset(0);
    const uint8_t c = static_cast<uint8_t>(last_byte_);
    buf_.Write({&c, 1});
  }
  last_byte_ = -1;
  return {};
}

Task<Error> BufferedConn::ReadBuffer(pool::Buffer& b) {
  if (has_reader_ && !buf_.IsEmpty()) {
    // What does not fit in b stays buffered for the next read.
    const size_t n = b.Write(buf_.Bytes());
    buf_.Advance(n);
    last_byte_ = -1;
    co_return Error();
  }
  co_return co_await up_->ReadBuffer(b);
}

pool::Buffer BufferedConn::ReadCached() {
  // A pending read error stays with the reader, which reports it next.
  if (!has_reader_ || (buf_.IsEmpty() && err_)) return {};
  has_reader_ = false;
  if (buf_.IsEmpty()) {
    buf_.Release();
    return {};
  }
  // The buffer itself holds exactly the unread bytes: hand it over, no copy.
  return std::move(buf_);
}

Task<Error> BufferedConn::WaitReadable() {
  // A parked error counts as readable, since the next Read returns it without waiting.
  if (has_reader_ && (!buf_.IsEmpty() || err_)) co_return Error();
  Error e = co_await up_->WaitReadable();
  co_return e;
}

}  // namespace core::net
