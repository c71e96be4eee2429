#include "core/component/tls/conn.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "core/common/netip.h"
#include "core/log/log.h"
#include "core/component/tls/openssl_util.h"

namespace core::tls {

const Error ErrShutdown = Error::New("tls: protocol is shutdown");

namespace {

constexpr size_t kRecordHeader = 5;
// The largest record on the wire: 2^14 plaintext plus TLS 1.2's 2048 bytes of
// expansion allowance.
constexpr size_t kMaxCiphertext = 16384 + 2048;
constexpr size_t kRawBufferSize = pool::kRelayBufferSize;
constexpr size_t kMaxPlaintext = 16384;
// What a record adds to its plaintext, at most: header, explicit nonce or IV,
// tag or MAC, CBC padding, TLS 1.3's content type.
constexpr size_t kMaxRecordOverhead = 256;
// Plaintext per SSL_write and per upstream write: four full records, so a
// relay's 64 KiB write costs one upstream write.
constexpr size_t kWriteChunk = 4 * kMaxPlaintext;
// Output room for small writes and the handshake (pooled), and for a whole
// chunk (beyond the pool's largest class, so kept between writes).
constexpr size_t kOutBufferSize = pool::kRelayBufferSize;
constexpr size_t kBulkOutBufferSize = 4 * (kMaxPlaintext + kMaxRecordOverhead);

// A socket write moves at most 64 KiB per system call. Cut at records, so
// that the peer's read ends on a record boundary rather than holding a
// partial record that it must move before its next read.
constexpr size_t kMaxUpstreamWrite = 65536;
// How long a closing connection waits for a write under way and for its
// close_notify to leave.
constexpr auto kCloseNotifyTimeout = std::chrono::seconds(5);

// The longest prefix of whole records in b of at most limit bytes (at least
// one record; all of b when it does not parse as records).
size_t WholeRecords(std::span<const uint8_t> b, size_t limit) {
  size_t n = 0;
  while (n + kRecordHeader <= b.size()) {
    size_t next = n + kRecordHeader + (size_t{b[n + 3]} << 8 | b[n + 4]);
    if (next > b.size() || (next > limit && n > 0)) break;
    n = next;
  }
  return n == 0 ? b.size() : n;
}

// Output room that SSL_write needs for n bytes of plaintext.
constexpr size_t OutRoom(size_t n) { return n + (n + kMaxPlaintext - 1) / kMaxPlaintext * kMaxRecordOverhead; }
static_assert(OutRoom(kWriteChunk) <= kBulkOutBufferSize);

}  // namespace

// The OpenSSL callbacks reach the connection's private state through this.
struct ConnAccess {
  static int BioRead(BIO* b, char* out, size_t len, size_t* got) {
    auto* c = static_cast<Conn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    size_t n = std::min(len, c->complete_);
    if (n == 0) {
      BIO_set_retry_read(b);
      return 0;
    }
    std::memcpy(out, c->raw_.Bytes().data(), n);
    c->raw_.Advance(n);
    c->complete_ -= n;
    *got = n;
    return 1;
  }

  static int BioWrite(BIO* b, const char* in, size_t len, size_t* put) {
    auto* c = static_cast<Conn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (c->out_.IsNull()) c->out_ = pool::Buffer::New(kOutBufferSize);
    size_t n = c->out_.Write({reinterpret_cast<const uint8_t*>(in), len});
    if (n == 0) {
      BIO_set_retry_write(b);
      return 0;
    }
    *put = n;
    return 1;
  }

  static long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
  static int BioCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static BIO_METHOD* Method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "core tls conn");
      BIO_meth_set_read_ex(m, BioRead);
      BIO_meth_set_write_ex(m, BioWrite);
      BIO_meth_set_ctrl(m, BioCtrl);
      BIO_meth_set_create(m, BioCreate);
      return m;
    }();
    return m;
  }

  // Standard verification (unless switched off), then the caller's check,
  // over the chain exactly as the server presented it.
  static int Verify(X509_STORE_CTX* sctx, void*) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* c = static_cast<Conn*>(SSL_get_app_data(ssl));
    const Config& config = *c->config_;
    if (!config.InsecureSkipVerify && X509_verify_cert(sctx) != 1) {
      int code = X509_STORE_CTX_get_error(sctx);
      c->verify_err_ = Error::New(std::string("tls: failed to verify certificate: x509: ") +
                                  X509_verify_cert_error_string(code));
      return 0;
    }
    if (config.VerifyPeerCertificate) {
      std::vector<std::vector<uint8_t>> raw;
      STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(sctx);
      auto add = [&raw](X509* x) {
        int len = i2d_X509(x, nullptr);
        if (len <= 0) return;
        std::vector<uint8_t> der(static_cast<size_t>(len));
        unsigned char* p = der.data();
        i2d_X509(x, &p);
        raw.push_back(std::move(der));
      };
      if (chain && sk_X509_num(chain) > 0) {
        for (int i = 0; i < sk_X509_num(chain); i++) add(sk_X509_value(chain, i));
      } else if (X509* leaf = X509_STORE_CTX_get0_cert(sctx)) {
        add(leaf);
      }
      if (Error e = config.VerifyPeerCertificate(raw)) {
        c->verify_err_ = e;
        return 0;
      }
    }
    return 1;
  }
};

std::shared_ptr<Conn> Conn::Client(net::ConnPtr upstream, std::shared_ptr<const Config> config) {
  return std::make_shared<Conn>(Private{}, std::move(upstream), std::move(config), false);
}

std::shared_ptr<Conn> Conn::Server(net::ConnPtr upstream, std::shared_ptr<const Config> config) {
  return std::make_shared<Conn>(Private{}, std::move(upstream), std::move(config), true);
}

Conn::Conn(Private, net::ConnPtr upstream, std::shared_ptr<const Config> config, bool server)
    : net::WrapperConn(std::move(upstream)),
      config_(config ? std::move(config) : std::make_shared<Config>()),
      server_(server) {
  auto ctx = detail::ContextFor(*config_, server_, &ConnAccess::Verify, &setup_err_);
  if (!ctx) return;
  ssl_ = SSL_new(ctx.get());  // holds its own reference to the context
  if (!ssl_) {
    setup_err_ = Error::New("tls: " + detail::TakeOpenSSLError("cannot create connection"));
    return;
  }
  SSL_set_app_data(ssl_, this);
  BIO* bio = BIO_new(ConnAccess::Method());
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // takes our one reference (it adds the second itself)
  if (server_) {
    SSL_set_accept_state(ssl_);
    return;
  }
  SSL_set_connect_state(ssl_);
  const std::string& name = config_->ServerName;
  if (name.empty() && !config_->InsecureSkipVerify) {
    setup_err_ = Error::New("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
    return;
  }
  bool is_ip = IPAddr::Parse(name).ok();
  if (!name.empty() && !is_ip && !config_->OmitServerName) SSL_set_tlsext_host_name(ssl_, name.c_str());
  if (!name.empty() && !config_->InsecureSkipVerify) {
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str());
    } else {
      SSL_set1_host(ssl_, name.c_str());
    }
  }
  if (!config_->NextProtos.empty()) {
    std::vector<uint8_t> wire;
    for (const auto& p : config_->NextProtos) {
      if (p.empty() || p.size() > 255) {
        setup_err_ = Error::New("tls: invalid NextProtos value");
        return;
      }
      wire.push_back(static_cast<uint8_t>(p.size()));
      wire.insert(wire.end(), p.begin(), p.end());
    }
    SSL_set_alpn_protos(ssl_, wire.data(), static_cast<unsigned>(wire.size()));
  }
  ERR_clear_error();
}

Conn::~Conn() {
  if (ssl_) SSL_free(ssl_);
}

Error Conn::SslError(int ret, const char* what) {
  int code = SSL_get_error(ssl_, ret);
  if (code == SSL_ERROR_ZERO_RETURN) return ErrEOF;
  if (verify_err_) return verify_err_;
  if (record_err_) return record_err_;
  return Error::New(std::string("tls: ") + detail::TakeOpenSSLError(what));
}

// Marks every whole record at the front of raw_ as readable by OpenSSL.
void Conn::ScanRecords() {
  std::span<const uint8_t> b = raw_.Bytes();
  while (complete_ + kRecordHeader <= b.size()) {
    size_t len = size_t{b[complete_ + 3]} << 8 | b[complete_ + 4];
    if (len > kMaxCiphertext) {
      record_err_ = Error::New("tls: oversized record received with length " + std::to_string(len));
      return;
    }
    if (complete_ + kRecordHeader + len > b.size()) return;
    complete_ += kRecordHeader + len;
  }
}

Task<Error> Conn::FillRaw() {
  if (record_err_) co_return record_err_;
  if (raw_.IsNull()) raw_ = pool::Buffer::New(kRawBufferSize);
  if (raw_.FreeLen() < kMaxCiphertext + kRecordHeader) {
    // Move the partial record to the front, so a whole one always fits.
    size_t n = raw_.Len();
    const uint8_t* src = raw_.Bytes().data();
    raw_.Reset(0);
    std::memmove(raw_.FreeBytes().data(), src, n);
    raw_.Extend(n);
  }
  IoResult r = co_await up_->Read(raw_.FreeBytes());
  raw_.Extend(r.n);
  ScanRecords();
  // Whole records in front of a bad header are still delivered; the error
  // comes with the next fill, when they are used up. Bytes of another stream
  // behind the last record (a flow that left TLS) then stay for TakeLeftover.
  if (r.n > 0) co_return complete_ > 0 ? Error() : record_err_;
  if (r.err && r.err.Is(ErrEOF) && !raw_.IsEmpty()) co_return ErrUnexpectedEOF;
  co_return r.err;
}

Task<Error> Conn::Flush() {
  if (out_.IsNull() || out_.IsEmpty()) co_return write_err_;
  AsyncMutex::Guard g = co_await write_mu_.ScopedLock();
  if (!g.Owns()) co_return Error::New("operation cancelled");
  co_return co_await FlushLocked();
}

Task<Error> Conn::FlushLocked() {
  // Output that OpenSSL adds while a write is pending goes out in this loop.
  while (!out_.IsNull() && !out_.IsEmpty()) {
    if (write_err_) co_return write_err_;
    pool::Buffer sending = std::move(out_);
    while (!sending.IsEmpty() && !write_err_) {
      size_t n = WholeRecords(sending.Bytes(), kMaxUpstreamWrite);
      IoResult r = co_await up_->Write(sending.Bytes().first(n));
      if (r.err) write_err_ = r.err;
      sending.Advance(n);
    }
    if (out_.IsNull()) {  // keep the buffer for the next records
      sending.Reset(0);
      out_ = std::move(sending);
    }
  }
  ParkOut();
  co_return write_err_;
}

void Conn::ParkOut() {
  if (out_.Cap() == kBulkOutBufferSize) {
    out_.Reset(0);
    bulk_out_ = std::move(out_);  // the next bulk write needs no allocation
  }
  out_.Release();  // back to the pool while idle
}

Task<Error> Conn::Handshake() {
  NoteThread();
  if (hs_done_) co_return hs_err_;
  if (hs_started_) {
    bool ok = co_await hs_event_.Wait();
    if (!ok) co_return Error::New("operation cancelled");
    co_return hs_err_;
  }
  hs_started_ = true;
  Error err = co_await RunHandshake();
  hs_err_ = err;
  hs_done_ = true;
  hs_event_.Set();
  co_return err;
}

Task<Error> Conn::RunHandshake() {
  if (setup_err_) co_return setup_err_;
  if (closed_) co_return ErrClosed;
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    Error failure = r == 1 ? Error() : SslError(r, "handshake failure");
    bool want_read = r != 1 && SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ;
    Error flushed = co_await Flush();  // our flight, or the alert of a failure
    if (r == 1) co_return flushed;
    if (!want_read) co_return failure.Is(ErrEOF) ? Error::New("tls: peer closed during handshake") : failure;
    if (flushed) co_return flushed;
    Error fill = co_await FillRaw();
    if (fill) co_return fill;
  }
}

Task<Error> Conn::HandshakeContext(ContextPtr ctx) {
  if (!ctx) co_return co_await Handshake();
  std::weak_ptr<Conn> weak = weak_from_this();
  uint64_t id = ctx->OnDone([weak] {
    if (auto c = weak.lock()) (void)c->Close();  // the pending handshake fails with its own error
  });
  Error err = co_await Handshake();
  ctx->RemoveOnDone(id);
  if (err && ctx->Err()) co_return ctx->Err();
  co_return err;
}

ConnectionState Conn::State() const {
  ConnectionState s;
  if (!ssl_ || !hs_done_ || hs_err_) return s;
  s.HandshakeComplete = true;
  s.Version = static_cast<uint16_t>(SSL_version(ssl_));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) s.CipherSuite = SSL_CIPHER_get_protocol_id(c);
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
  if (alpn) s.NegotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  if (const char* sni = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) s.ServerName = sni;
  return s;
}

Task<IoResult> Conn::Read(std::span<uint8_t> p) {
  if (closed_) co_return IoResult{0, ErrClosed};
  NoteThread();
  Error hs = hs_err_;
  if (!hs_done_) hs = co_await Handshake();  // no coroutine frame once done
  if (hs) co_return IoResult{0, hs};
  if (p.empty()) co_return IoResult{};
  for (;;) {
    size_t total = 0;
    bool need_raw = false;
    // Decrypt whole records while they fit; OpenSSL sees no partial record.
    // A successful SSL_read_ex leaves the error queue empty, so one clear
    // per pass is enough for SSL_get_error to tell the truth.
    ERR_clear_error();
    while (!read_err_ && total < p.size()) {
      size_t n = 0;
      int r = SSL_read_ex(ssl_, p.data() + total, p.size() - total, &n);
      if (r == 1) {
        total += n;
        if (complete_ == 0 && SSL_pending(ssl_) == 0) break;
        continue;
      }
      int code = SSL_get_error(ssl_, r);
      if (code == SSL_ERROR_WANT_READ) {
        need_raw = true;
        break;
      }
      if (code == SSL_ERROR_WANT_WRITE) break;  // flushed below, then retried
      read_err_ = SslError(r, "read failure");
    }
    if (!out_.IsNull() && !out_.IsEmpty() && write_mu_.TryLock()) {
      // Records OpenSSL answered with (an alert, a key update): send them
      // unless a writer is busy, whose flush loop then takes them along.
      write_mu_.Unlock();
      (void)co_await Flush();  // its error shows on the next write
    }
    if (!raw_.IsNull() && raw_.IsEmpty()) raw_.Release();  // back to the pool while idle
    if (total > 0) co_return IoResult{total, {}};
    if (read_err_) co_return IoResult{0, read_err_};
    if (!need_raw) continue;
    Error fill = co_await FillRaw();
    if (fill) {
      // Deadlines and cancellation leave the stream intact; the rest ends it.
      if (fill.Is(ErrEOF) || fill.Is(ErrUnexpectedEOF) || fill == record_err_) read_err_ = fill;
      co_return IoResult{0, fill};
    }
  }
}

Task<Error> Conn::WaitReadable() {
  const bool held = complete_ > 0 || (ssl_ != nullptr && SSL_pending(ssl_) > 0);
  if (closed_ || !hs_done_ || hs_err_ || read_err_ || record_err_ || held) co_return Error();
  Error e = co_await up_->WaitReadable();
  co_return e;
}

Task<IoResult> Conn::Write(std::span<const uint8_t> p) {
  if (closed_) co_return IoResult{0, ErrClosed};
  NoteThread();
  // Held for the whole call, so that a closing connection sends its
  // close_notify after the last record of this write, not between two.
  AsyncMutex::Guard op;
  if (write_op_mu_.TryLock()) {
    op = AsyncMutex::Guard(&write_op_mu_);
  } else {
    op = co_await write_op_mu_.ScopedLock();
    if (!op.Owns()) co_return IoResult{0, Error::New("operation cancelled")};
    if (closed_) co_return IoResult{0, ErrClosed};
  }
  Error hs = hs_err_;
  if (!hs_done_) hs = co_await Handshake();
  if (hs) co_return IoResult{0, hs};
  if (shutdown_sent_) co_return IoResult{0, ErrShutdown};
  size_t done = 0;
  bool bulk = false;
  while (done < p.size()) {
    if (write_err_) co_return IoResult{done, write_err_};
    size_t chunk = std::min(p.size() - done, kWriteChunk);
    // Records of one chunk leave in one upstream write: what is queued goes
    // first when the chunk would not fit behind it.
    if (!out_.IsNull() && out_.FreeLen() < OutRoom(chunk)) {
      Error e = co_await Flush();
      if (e) co_return IoResult{done, e};
    }
    if (out_.IsNull() && OutRoom(chunk) > kOutBufferSize) {
      out_ = bulk_out_.IsNull() ? pool::Buffer::New(kBulkOutBufferSize) : std::move(bulk_out_);
      bulk = true;
    }
    ERR_clear_error();
    size_t n = 0;
    int r = SSL_write_ex(ssl_, p.data() + done, chunk, &n);
    if (r != 1) {
      int code = SSL_get_error(ssl_, r);
      if (code == SSL_ERROR_WANT_WRITE) continue;  // flushed at the top
      write_err_ = SslError(r, "write failure");
      co_return IoResult{done, write_err_};
    }
    done += n;
  }
  Error e = co_await Flush();
  // A connection that stopped writing in bulk keeps no large buffer.
  if (!bulk) bulk_out_.Release();
  co_return IoResult{e ? 0 : done, e};
}

Error Conn::CloseWrite() {
  if (closed_) return ErrClosed;
  if (!hs_done_ || hs_err_) return Error::New("tls: CloseWrite called before handshake complete");
  if (shutdown_sent_) return {};
  shutdown_sent_ = true;
  ERR_clear_error();
  SSL_shutdown(ssl_);  // queues close_notify
  ERR_clear_error();
  flushing_ = true;
  tasks_.SpawnFn(GetExecutor(), [self = shared_from_this()]() -> Task<void> {
    Error e = co_await self->Flush();
    // Best effort: close_notify is already out.
    if (!e && self->up_->SupportsCloseWrite()) (void)self->up_->CloseWrite();
    self->flushing_ = false;
  });
  return {};
}

Error Conn::Close() {
  if (closed_.exchange(true)) return {};
  if (!ssl_ || !hs_done_ || hs_err_) {
    tasks_.Cancel();
    return up_->Close();
  }
  // At once when nothing is being written: on the connection's own thread
  // (OpenSSL state is not shared across threads), straight onto a socket.
  int fd = up_->NativeHandle();
  if (fd >= 0 && owner_ == std::this_thread::get_id() && !flushing_ && write_op_mu_.TryLock()) {
    if (write_mu_.TryLock()) {
      if (!shutdown_sent_) {
        shutdown_sent_ = true;
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
      }
      if (!out_.IsNull() && !out_.IsEmpty()) {
        ::send(fd, out_.Bytes().data(), out_.Len(), MSG_DONTWAIT | MSG_NOSIGNAL);
        out_.Reset(0);
      }
      write_mu_.Unlock();
      write_op_mu_.Unlock();
      tasks_.Cancel();
      return up_->Close();
    }
    write_op_mu_.Unlock();
  }
  // Otherwise the close_notify follows the write under way: a task of its
  // own waits for it, sends the alert and closes the upstream.
  SpawnFn(GetExecutor(), [self = shared_from_this()]() -> Task<void> {
    Error err = co_await self->CloseSteps();
    if (err) log::Debugln("[TLS] {}", err.Message());
  });
  return {};
}

Task<Error> Conn::AsyncClose() {
  if (closed_.exchange(true)) co_return Error();
  co_return co_await CloseSteps();
}

Task<Error> Conn::CloseSteps() {
  Error alert;
  if (ssl_ && hs_done_ && !hs_err_) {
    // Bounds both the write under way and the alert.
    (void)up_->SetWriteDeadline(std::chrono::steady_clock::now() + kCloseNotifyTimeout);
    AsyncMutex::Guard op = co_await write_op_mu_.ScopedLock();
    AsyncMutex::Guard g;
    if (op.Owns()) g = co_await write_mu_.ScopedLock();
    if (!g.Owns()) {
      alert = Error::New("operation cancelled");
    } else {
      if (!shutdown_sent_) {
        shutdown_sent_ = true;
        ERR_clear_error();
        SSL_shutdown(ssl_);  // queues close_notify
        ERR_clear_error();
      }
      alert = co_await FlushLocked();
    }
  }
  // A close_notify flush of CloseWrite has found its bytes sent above (or
  // failed with them): it ends before the upstream goes.
  tasks_.Cancel();
  bool joined = co_await tasks_.Join();
  (void)joined;  // cancelled ourselves: the upstream closes all the same
  Error cerr = co_await up_->AsyncClose();
  if (cerr) co_return cerr;
  if (alert) co_return Error::Wrap("tls: close_notify not sent: %w", alert);
  co_return Error();
}

net::Leftover Conn::TakeLeftover() {
  net::Leftover out;
  if (!ssl_) return out;
  if (size_t pending = static_cast<size_t>(SSL_pending(ssl_)); pending > 0) {
    out.input = pool::Buffer::New(pending);
    while (SSL_pending(ssl_) > 0 && out.input.FreeLen() > 0) {
      size_t n = 0;
      if (SSL_read_ex(ssl_, out.input.FreeBytes().data(), out.input.FreeLen(), &n) != 1) break;
      out.input.Extend(n);
    }
    ERR_clear_error();
  }
  if (!raw_.IsNull() && !raw_.IsEmpty()) {
    out.raw = pool::Buffer::Of(raw_.Bytes());
    raw_.Reset(0);
    complete_ = 0;
  }
  return out;
}

}  // namespace core::tls
