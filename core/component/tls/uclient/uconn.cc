#include "core/component/tls/uclient/uconn.h"

#include <algorithm>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace core::tls::uclient {

namespace {
// Plaintext encrypted per upstream write: four full records.
constexpr size_t kWriteBatch = 4 * kMaxPlaintext;
// Room asked of the engine per upstream read: up to four whole records, so
// that one Read can hand out 64 KiB.
constexpr size_t kReadRoom = 4 * (kRecordHeader + kMaxCiphertext);

Error Canceled() { return Error::FromCode(std::make_error_code(std::errc::operation_canceled)); }
}  // namespace

UConn::UConn(Private, net::ConnPtr up, Config config, ClientHelloID id)
    : net::WrapperConn(std::move(up)), engine_(std::move(config), std::move(id)) {}

std::shared_ptr<UConn> UClient(net::ConnPtr conn, Config config, ClientHelloID id) {
  config.SessionTicketsDisabled = true;
  return std::make_shared<UConn>(UConn::Private{}, std::move(conn), std::move(config), std::move(id));
}

Task<Error> UConn::Handshake() {
  ContextPtr none;
  co_return co_await HandshakeContext(none);
}

Task<Error> UConn::HandshakeContext(ContextPtr ctx) {
  if (handshake_done_) co_return handshake_err_;
  AsyncMutex::Guard guard = co_await handshake_mu_.ScopedLock();
  if (!guard.Owns()) co_return Canceled();
  if (handshake_done_) co_return handshake_err_;  // a concurrent caller ran it
  Error err;
  if (!ctx) {
    err = co_await RunHandshake();
  } else if (Error done = ctx->Err()) {
    err = done;
  } else {
    using namespace asio::experimental::awaitable_operators;
    std::variant<Error, bool> r = co_await (RunHandshake() || ctx->Done());
    if (r.index() == 0) {
      err = std::get<0>(r);
    } else {
      err = ctx->Err();
      if (!err) err = Canceled();
    }
  }
  // The engine may be mid-flight after any failure: the result is final.
  handshake_err_ = err;
  handshake_done_ = true;
  co_return err;
}

Task<Error> UConn::WebsocketHandshake() {
  if (Error e = engine_.BuildHandshakeState()) co_return e;
  static const std::vector<std::string> kHTTP11 = {"http/1.1"};
  // Replaces the preset's list in place, or appends the extension before
  // the trailing GREASE and padding; the second build recomputes padding.
  engine_.State().Hello.SetExtension(kExtALPN, ALPNBody(kHTTP11));
  if (Error e = engine_.BuildHandshakeState()) co_return e;
  co_return co_await Handshake();
}

Task<Error> UConn::RunHandshake() {
  if (Error e = engine_.Start()) co_return e;
  for (;;) {
    // Each result bound to a local first: g++ 12 mishandles co_await in a condition.
    Error flushed = co_await Flush();
    if (flushed) co_return flushed;
    if (engine_.HandshakeComplete()) co_return Error();
    Error filled = co_await Fill();
    if (filled) co_return filled;
    if (Error e = engine_.Process()) {
      (void)co_await Flush();  // the alert, if the upstream still takes it
      co_return e;
    }
  }
}

Task<Error> UConn::Fill() {
  std::span<uint8_t> room = engine_.InputSpace(kReadRoom);
  IoResult r = co_await up_->Read(room);
  engine_.CommitInput(r.n);
  if (r.err.Is(ErrEOF)) co_return engine_.RawInput().empty() ? ErrEOF : ErrUnexpectedEOF;
  co_return r.err;
}

Task<Error> UConn::Flush() {
  if (engine_.Output().empty()) co_return Error();
  AsyncMutex::Guard guard = co_await write_mu_.ScopedLock();
  if (!guard.Owns()) co_return Canceled();
  co_return co_await FlushLocked();
}

Task<Error> UConn::FlushLocked() {
  while (!engine_.Output().empty()) {
    if (write_err_) co_return write_err_;
    // The batch leaves the engine before the await, so that records the
    // reader queues meanwhile (a KeyUpdate answer) land in fresh storage.
    engine_.TakeOutput(wbuf_);
    IoResult r = co_await up_->Write(wbuf_);
    wbuf_.clear();
    if (r.err) {
      write_err_ = r.err;
      co_return r.err;
    }
  }
  co_return Error();
}

Task<IoResult> UConn::Write(std::span<const uint8_t> p) {
  if (!handshake_done_) {
    Error e = co_await Handshake();
    if (e) co_return IoResult{0, e};
  }
  if (handshake_err_) co_return IoResult{0, handshake_err_};
  AsyncMutex::Guard guard = co_await write_mu_.ScopedLock();
  if (!guard.Owns()) co_return IoResult{0, Canceled()};
  if (write_err_) co_return IoResult{0, write_err_};
  size_t done = 0;
  while (done < p.size()) {
    size_t n = std::min(kWriteBatch, p.size() - done);
    if (Error e = engine_.Write(p.subspan(done, n))) co_return IoResult{done, e};
    Error flushed = co_await FlushLocked();
    if (flushed) co_return IoResult{done, flushed};
    done += n;
  }
  co_return IoResult{done, Error()};
}

Task<IoResult> UConn::Read(std::span<uint8_t> p) {
  if (!handshake_done_) {
    Error e = co_await Handshake();
    if (e) co_return IoResult{0, e};
  }
  if (handshake_err_) co_return IoResult{0, handshake_err_};
  for (;;) {
    if (!engine_.Input().empty()) {
      size_t n = engine_.Read(p);
      // Records already received fill the rest of p, without waiting.
      while (n < p.size() && engine_.Output().empty() && !engine_.PeerClosed()) {
        if (engine_.Process() || engine_.Input().empty()) break;  // an error shows on the next Read
        n += engine_.Read(p.subspan(n));
      }
      co_return IoResult{n, Error()};
    }
    if (engine_.PeerClosed()) co_return IoResult{0, ErrEOF};
    if (read_err_) co_return IoResult{0, read_err_};
    Error perr = engine_.Process();
    if (!engine_.Output().empty()) {
      // A KeyUpdate answer, or the alert of a failure. Its error shows on
      // the write side.
      (void)co_await Flush();
    }
    if (perr) {
      read_err_ = perr;
      continue;
    }
    if (!engine_.Input().empty() || engine_.PeerClosed()) continue;
    if (upstream_ended_) {
      read_err_ = engine_.RawInput().empty() ? ErrEOF : ErrUnexpectedEOF;
      continue;
    }
    Error ferr = co_await Fill();
    if (ferr.Is(ErrEOF) || ferr.Is(ErrUnexpectedEOF)) {
      upstream_ended_ = true;  // records that came with the end are read first
    } else if (ferr) {
      // Deadlines and cancellation are not final: whatever arrived stays.
      co_return IoResult{0, ferr};
    }
  }
}

Error UConn::CloseWrite() {
  if (!engine_.HandshakeComplete()) return Error::New("tls: CloseWrite called before handshake complete");
  if (Error e = engine_.CloseNotify()) return e;
  // Best effort: the peer may be gone.
  tasks_.SpawnFn(GetExecutor(), [self = shared_from_this()]() -> Task<void> { (void)co_await self->Flush(); });
  return {};
}

Error UConn::Close() {
  tasks_.Cancel();  // a pending close_notify flush has nowhere to go now
  return up_->Close();
}

net::Leftover UConn::TakeLeftover() {
  net::Leftover out;
  if (std::span<const uint8_t> in = engine_.Input(); !in.empty()) {
    out.input = pool::Buffer::Of(in);
    engine_.ConsumeInput(in.size());
  }
  if (std::span<const uint8_t> raw = engine_.RawInput(); !raw.empty()) {
    out.raw = pool::Buffer::Of(raw);
    engine_.ConsumeRawInput(raw.size());
  }
  return out;
}

}  // namespace core::tls::uclient
