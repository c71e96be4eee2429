#include "core/common/net/http2/conn_base.h"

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
  std::vector<uint8_t> out;  // reused by every write
};

ConnBase::ConnBase(net::ConnPtr conn, std::string task_name)
    : conn_(std::move(conn)),
      ex_(conn_->GetExecutor()),
      tasks_(std::move(task_name)),
      writer_(std::make_unique<Writer>(ex_)) {
  writer_->out.reserve(kMaxWrite + 16 * 1024);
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

long ConnBase::TakeFromPipe(void* pipe, uint8_t* buf, size_t length, uint32_t* data_flags) {
  BodyPipe::Read r = static_cast<BodyPipe*>(pipe)->Take({buf, length});
  if (r.err) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  if (r.eof) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  if (r.deferred) return NGHTTP2_ERR_DEFERRED;
  return static_cast<long>(r.n);
}

Task<void> ConnBase::WriteLoop() {
  Writer& w = *writer_;
  while (!failed_) {
    w.out.clear();
    while (w.out.size() < kMaxWrite) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(h2_, &data);
      if (n < 0) {
        Fail(H2Error("send", n));
        co_return;
      }
      if (n == 0) break;
      w.out.insert(w.out.end(), data, data + n);
    }
    if (failed_) break;  // a callback inside mem_send ended the connection
    if (w.out.empty()) {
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
    IoResult r = co_await conn_->Write(std::span<const uint8_t>(w.out));
    if (r.err) {
      Fail(r.err);
      break;
    }
  }
}

Task<void> ConnBase::ReadLoop() {
  std::vector<uint8_t> in(16 * 1024);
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
