#include "core/common/net/http2/conn_base.h"

#include <algorithm>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/net/http2/client.h"
#include "core/common/net/http2/h2_internal.h"

namespace core::net::http2::internal {

namespace {

constexpr size_t kMaxWrite = 64 * 1024;  // bytes gathered for one upstream write

}  // namespace

struct ConnBase::Writer {
  explicit Writer(const Executor& ex) : wake(ex) {}
  asio::steady_timer wake;  // the idle writer waits on it; Flush cancels the wait
  bool idle = false;
  // Reused by every write: the first used bytes are the pending write. It
  // keeps its size, so appending fills no bytes that are overwritten anyway.
  std::vector<uint8_t> out;
  size_t used = 0;

  // The next n bytes of the pending write, to be filled by the caller.
  std::span<uint8_t> Append(size_t n) {
    if (used + n > out.size()) out.resize(std::max(out.size() * 2, used + n));
    std::span<uint8_t> s = std::span<uint8_t>(out).subspan(used, n);
    used += n;
    return s;
  }
};

ConnBase::ConnBase(net::ConnPtr conn, std::string task_name)
    : conn_(std::move(conn)),
      ex_(conn_->GetExecutor()),
      tasks_(std::move(task_name)),
      writer_(std::make_unique<Writer>(ex_)) {
  writer_->out.resize(kMaxWrite + 16 * 1024);
}

ConnBase::~ConnBase() { nghttp2_session_del(h2_); }

void ConnBase::StartIo() {
  auto self = shared_from_this();
  tasks_.SpawnFn(ex_, [self]() -> Task<void> { co_await self->WriteLoop(); });
  tasks_.SpawnFn(ex_, [self]() -> Task<void> { co_await self->ReadLoop(); });
}

void ConnBase::Flush() {
  if (writer_->idle && !failed_ && nghttp2_session_want_write(h2_)) writer_->wake.cancel();
}

bool ConnBase::StopIo() {
  if (failed_) return false;
  failed_ = true;
  (void)conn_->Close();  // ends a pending read or write
  writer_->wake.cancel();
  return true;
}

void ConnBase::ResetStream(int32_t id, uint32_t code) {
  if (failed_ || id < 0 || !HasStream(id)) return;
  nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, id, code);
  Flush();
}

void ConnBase::Consume(int32_t id, size_t n) {
  if (failed_ || id < 0) return;
  nghttp2_session_consume(h2_, id, n);
  Flush();
}

void ConnBase::AttachPipe(int32_t id, const std::shared_ptr<BodyPipe>& body) {
  // The pipe lives as long as the stream, which holds it.
  std::weak_ptr<ConnBase> weak = shared_from_this();
  body->SetOnData([weak, ex = ex_, id] {
    asio::post(ex, [weak, id] {
      std::shared_ptr<ConnBase> c = weak.lock();
      if (!c || c->failed_ || !c->HasStream(id)) return;
      nghttp2_session_resume_data(c->h2_, id);
      c->Flush();
    });
  });
}

long ConnBase::TakeFromPipe(void* pipe, uint8_t*, size_t length, uint32_t* data_flags) {
  BodyPipe::Read r = static_cast<BodyPipe*>(pipe)->Peek(length);
  if (r.err) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  if (r.eof) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  if (r.deferred) return NGHTTP2_ERR_DEFERRED;
  // Only this connection's writer takes from the pipe, so the r.n bytes are
  // still there when SendFromPipe runs. An empty final frame needs no copy.
  if (r.n > 0) *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  return static_cast<long>(r.n);
}

int ConnBase::SendFromPipe(const uint8_t* framehd, size_t padlen, size_t length, void* pipe) {
  Writer& w = *writer_;
  std::copy_n(framehd, 9, w.Append(9).begin());
  if (padlen > 0) w.Append(1)[0] = static_cast<uint8_t>(padlen - 1);
  BodyPipe::Read r = static_cast<BodyPipe*>(pipe)->Take(w.Append(length));
  if (r.n != length) return NGHTTP2_ERR_CALLBACK_FAILURE;  // the frame header promised length bytes
  if (padlen > 1) std::ranges::fill(w.Append(padlen - 1), uint8_t{0});
  // A full write goes out before the session makes more frames.
  return w.used >= kMaxWrite ? NGHTTP2_ERR_PAUSE : 0;
}

Task<void> ConnBase::WriteLoop() {
  Writer& w = *writer_;
  while (!failed_) {
    w.used = 0;
    while (w.used < kMaxWrite) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(h2_, &data);
      if (n < 0) {
        Fail(H2Error("send", n));
        co_return;
      }
      if (n == 0) break;
      std::copy_n(data, n, w.Append(static_cast<size_t>(n)).begin());
    }
    if (failed_) break;  // a callback inside mem_send ended the connection
    if (w.used == 0) {
      if (!nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_)) {
        Fail(SessionEnded());  // GOAWAY exchanged and every stream done
        break;
      }
      // Nothing to send: sleep until Flush (or StopIo) cancels the wait.
      w.idle = true;
      w.wake.expires_at(asio::steady_timer::time_point::max());
      co_await w.wake.async_wait(kTuple);
      w.idle = false;
      continue;
    }
    IoResult r = co_await conn_->Write(std::span<const uint8_t>(w.out).first(w.used));
    if (r.err) {
      Fail(r.err);
      break;
    }
  }
}

Task<void> ConnBase::ReadLoop() {
  std::vector<uint8_t> in(kMaxWrite);  // a whole write of the peer's in one read
  while (!failed_) {
    IoResult r = co_await conn_->Read(std::span<uint8_t>(in));
    if (failed_) break;
    if (r.err) {
      Fail(r.err.Is(ErrEOF) ? SessionEnded() : r.err);
      break;
    }
    OnInput();
    ssize_t used = nghttp2_session_mem_recv(h2_, in.data(), r.n);
    if (failed_) break;
    if (used < 0) {
      Fail(H2Error("receive", used));
      break;
    }
    Flush();
    if (!nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_)) {
      Fail(SessionEnded());
      break;
    }
  }
}

}  // namespace core::net::http2::internal
