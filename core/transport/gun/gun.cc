/*
 * Carries byte streams inside HTTP/2 POST requests, framing each write as a gRPC message with one
 * length-delimited field. PutGunHeader builds the frame and MessageDecoder takes it apart piece by
 * piece. TransportWrap dials, does the TLS handshake and lends connections out by stream count, so
 * what Acquire takes has to go back through Release. In gunConn writes feed the request body and
 * reads drain the response body, while a separate task acquires the connection and sends the
 * request. Reads wait for that task, and a mutex settles whether it or Close gives the connection
 * back.
 */
#include "core/transport/gun/gun.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "core/component/tls/conn.h"
#include "core/component/tls/fingerprint.h"
#include "core/transport/vmess/tls.h"

namespace core::transport::gun {

const Error ErrInvalidLength = Error::New("invalid length");

namespace {

// Any gRPC client names its library in the user-agent; this one says 1.36.0.
constexpr char kGunUserAgent[] = "grpc-go/1.36.0";
constexpr size_t kGunSkip = 6;  // compressed flag, message length, field tag
constexpr size_t kGunPipeSize = 256 * 1024;

// Seven bits go into each byte, so 127 needs one byte and 128 needs two; zero still takes one.
size_t GunVarintLen(uint64_t n) {
  size_t len = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++len;
  }
  return len;
}

}  // namespace

// For n = 300 the varint takes 2 bytes and the message is 1 + 2 + 300 = 303 long, which gives 00
// 00 00 01 2F 0A AC 02 and returns 8. The room needed in out is 6 bytes plus the varint, at most
// 16. The length field has 32 bits, so n must leave the sum below 2^32.
size_t PutGunHeader(std::span<uint8_t> out, uint64_t n) {
  const size_t v = GunVarintLen(n);
  const uint64_t message = 1 + v + n;
  out[0] = 0;
  out[1] = static_cast<uint8_t>(message >> 24);
  out[2] = static_cast<uint8_t>(message >> 16);
  out[3] = static_cast<uint8_t>(message >> 8);
  out[4] = static_cast<uint8_t>(message);
  out[5] = 0x0A;
  size_t i = 6;
  for (uint64_t x = n; x >= 0x80; x >>= 7) out[i++] = static_cast<uint8_t>(x | 0x80);
  // The top group goes last and without the continuation bit; for 300 this is 300 >> 7 = 2.
  out[i++] = static_cast<uint8_t>(n >> (7 * (v - 1)));
  return i;
}

// Zero means that decoding has failed. The payload state is entered only with bytes remaining, so
// it never reports zero.
size_t MessageDecoder::Need() const {
  switch (state_) {
    case State::kSkip: return kGunSkip - skipped_;
    case State::kVarint: return 1;
    case State::kPayload: return static_cast<size_t>(std::min<uint64_t>(remain_, SIZE_MAX));
    default: return 0;
  }
}

// Handles at most one state per call and reports how much it used, so callers loop with the rest.
// The returned payload is a view into the input, not a copy.
MessageDecoder::Out MessageDecoder::Feed(std::span<const uint8_t> in) {
  const size_t take = std::min(in.size(), Need());
  switch (state_) {
    case State::kSkip:
      skipped_ += take;
      if (skipped_ == kGunSkip) state_ = State::kVarint;
      return Out{take, {}, {}};
    case State::kVarint: {
      if (take == 0) return Out{};
      const uint8_t b = in[0];
      // Nine bytes carry 63 bits, so a tenth may add only bit 63: a value above 1 there would
      // overflow 64 bits.
      if (varint_bytes_ == 10 || (varint_bytes_ == 9 && b > 1)) {
        state_ = State::kFailed;
        return Out{1, {}, ErrInvalidLength};
      }
      varint_ |= uint64_t{b & 0x7fu} << (7 * varint_bytes_);
      varint_bytes_++;
      if (b < 0x80) {
        remain_ = varint_;
        skipped_ = 0;
        varint_ = 0;
        varint_bytes_ = 0;
        // An empty message goes straight on to the next header.
        state_ = remain_ == 0 ? State::kSkip : State::kPayload;
      }
      return Out{1, {}, {}};
    }
    case State::kPayload:
      remain_ -= take;
      if (remain_ == 0) state_ = State::kSkip;
      return Out{take, in.first(take), {}};
    default:
      return Out{0, {}, ErrInvalidLength};
  }
}

std::string GunPath(std::string_view service_name) {
  return fmt::format("/{}/Tun", service_name.empty() ? std::string_view("GunService") : service_name);
}

// --- TransportWrap ---

TransportWrap::TransportWrap(DialFunc dial, std::shared_ptr<const tls::Config> tls, std::string fingerprint,
                             std::optional<tls::reality::RealityConfig> reality)
    : dial_(std::move(dial)), tls_(std::move(tls)), fingerprint_(std::move(fingerprint)), reality_(reality) {}

TransportWrap::~TransportWrap() { Close(); }

// The address belongs to the connection dialled last, which need not be the one that carries a
// given stream.
net::Addr TransportWrap::LocalAddr() const {
  std::lock_guard lk(mu_);
  return local_;
}

net::Addr TransportWrap::RemoteAddr() const {
  std::lock_guard lk(mu_);
  return remote_;
}

size_t TransportWrap::Connections() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

// Must be called with mu_ held. The stream is counted before the connection is returned, so two
// callers cannot both take the last free place.
net::http2::ClientConnPtr TransportWrap::TakeLocked() {
  // Connections that can take nothing more and carry nothing go.
  std::erase_if(conns_, [](const Entry& e) {
    if (e.streams > 0 || e.cc->CanTakeNewRequest()) return false;
    e.cc->Close();
    return true;
  });
  for (Entry& e : conns_) {
    if (e.cc->CanTakeNewRequest() && e.streams < e.cc->MaxConcurrentStreams()) {
      e.streams++;
      return e.cc;
    }
  }
  return nullptr;
}

// Looks for a usable connection, then takes the dial lock and looks again, so that callers
// arriving together share one dial instead of each making their own. The caller owes a Release for
// the connection it gets.
Task<Result<net::http2::ClientConnPtr>> TransportWrap::Acquire(ContextPtr ctx) {
  {
    std::lock_guard lk(mu_);
    if (net::http2::ClientConnPtr cc = TakeLocked()) co_return cc;
  }
  AsyncMutex::Guard g = co_await dialMu_.ScopedLock();
  // A guard without the lock means that the wait for it was cancelled.
  if (!g.Owns()) co_return ErrContextCanceled;
  {
    std::lock_guard lk(mu_);
    if (net::http2::ClientConnPtr cc = TakeLocked()) co_return cc;  // dialled while this one waited
  }
  if (Error e = ctx->Err(); e) co_return e;
  Task<Result<net::ConnPtr>> dial = DialTLS(ctx);
  Result<net::ConnPtr> c = co_await std::move(dial);
  if (!c.ok()) co_return c.error();
  net::http2::ClientConnPtr cc = net::http2::ClientConn::New(*c);
  std::lock_guard lk(mu_);
  // The count starts at 1 for the caller that dialled.
  conns_.push_back(Entry{cc, 1});
  co_return cc;
}

// A connection that is idle but usable stays for the next stream; one that can take no more is
// closed with its last stream. After Close has emptied the list nothing matches and the call does
// nothing.
void TransportWrap::Release(const net::http2::ClientConnPtr& cc) {
  std::lock_guard lk(mu_);
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (it->cc != cc) continue;
    if (it->streams > 0) it->streams--;
    if (it->streams == 0 && !it->cc->CanTakeNewRequest()) {
      it->cc->Close();
      conns_.erase(it);
    }
    return;
  }
}

// The list is taken out under the lock and closed outside it, so mu_ is not held during calls into
// the connections.
void TransportWrap::Close() {
  std::vector<Entry> conns;
  {
    std::lock_guard lk(mu_);
    conns.swap(conns_);
  }
  for (Entry& e : conns) e.cc->Close();
}

Task<void> TransportWrap::Shutdown() {
  std::vector<Entry> conns;
  {
    std::lock_guard lk(mu_);
    // The swap lets go of mu_ before the co_await below; a std::mutex held across a suspension
    // could be unlocked on another thread.
    conns.swap(conns_);
  }
  for (Entry& e : conns) co_await e.cc->Shutdown();
}

Task<Result<net::ConnPtr>> TransportWrap::DialTLS(ContextPtr ctx) {
  std::string network = "tcp", address;
  Task<Result<net::ConnPtr>> dial = dial_(ctx, network, address);
  Result<net::ConnPtr> raw = co_await std::move(dial);
  if (!raw.ok()) co_return raw.error();
  net::ConnPtr c = *raw;
  {
    std::lock_guard lk(mu_);
    local_ = c->LocalAddr();
    remote_ = c->RemoteAddr();
  }
  // Without a TLS configuration HTTP/2 runs directly on the dialled connection, with no ALPN
  // check.
  if (!tls_) co_return c;

  std::string alpn;
  Error err;
  net::ConnPtr out;
  bool check_alpn = true;
  // Stays null when no fingerprinted client could be made; the chain below then goes on to the
  // plain TLS client.
  std::shared_ptr<tls::uclient::UConn> u;
  if (!fingerprint_.empty() && reality_) {
    Task<Result<std::shared_ptr<tls::uclient::UConn>>> handshake =
        tls::reality::GetRealityConn(ctx, c, fingerprint_, tls_, *reality_);
    Result<std::shared_ptr<tls::uclient::UConn>> r = co_await std::move(handshake);
    if (!r.ok()) {
      err = r.error();
    } else {
      out = *r;
      check_alpn = false;
    }
  } else if (!fingerprint_.empty() && (u = vmess::GetFingerprintedTLSConn(c, fingerprint_, tls_))) {
    err = co_await u->HandshakeContext(ctx);
    out = u;
    if (!err) alpn = u->ConnState().NegotiatedProtocol;
  } else if (reality_) {
    err = vmess::ErrRealityNeedsFingerprint;
  } else {
    std::shared_ptr<tls::Conn> t = tls::Conn::Client(c, tls_);
    err = co_await t->HandshakeContext(ctx);
    out = t;
    if (!err) alpn = t->State().NegotiatedProtocol;
  }
  // HTTP/2 starts without further negotiation, so a peer that chose another protocol, or none, has
  // to be refused here.
  if (!err && check_alpn && alpn != "h2") {
    err = Error::New(fmt::format("http2: unexpected ALPN protocol {}, want {}", alpn, "h2"));
  }
  if (err) {
    (void)c->Close();  // the dial failed; its error is what counts
    co_return err;
  }
  co_return out;
}

// The given configuration is shared and const, so the protocol list is changed on a copy.
TransportWrapPtr NewHTTP2Client(DialFunc dial, std::shared_ptr<const tls::Config> tls, std::string fingerprint,
                                std::optional<tls::reality::RealityConfig> reality) {
  if (tls) {
    auto h2 = std::make_shared<tls::Config>(*tls);
    h2->NextProtos = {"h2"};
    tls = h2;
  }
  return std::make_shared<TransportWrap>(std::move(dial), std::move(tls), std::move(fingerprint), reality);
}

// --- Conn ---

namespace {

// One stream over one request. done_ passes the result from the request task to the reader: err_
// or response_ is set first, then the event. mu_ guards err_, response_ and cc_. The reader state
// has no lock, so two reads must not overlap.
class gunConn final : public net::Conn, public std::enable_shared_from_this<gunConn> {
 public:
  gunConn(TransportWrapPtr transport, const Config& cfg, Executor ex, bool own_transport)
      : transport_(std::move(transport)), ex_(std::move(ex)), own_transport_(own_transport),
        writer_(std::make_shared<net::http2::BodyPipe>(kGunPipeSize)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    request_.method = "POST";
    request_.scheme = "https";
    request_.authority = cfg.Host;
    request_.path = GunPath(cfg.ServiceName);
    request_.headers = {{"content-type", "application/grpc"}, {"user-agent", kGunUserAgent}};
    request_.body = writer_;
  }
  ~gunConn() override {
    cancel_();
    ClearDeadline();
  }

  // Starts the request on a task of its own.
  void Start() {
    // The first caller wins and later calls return at once. The task holds a shared pointer to
    // keep the object alive, which needs an existing owner, so the constructor cannot start it.
    if (started_.exchange(true)) return;
    auto self = shared_from_this();
    SpawnFn(ex_, [self]() -> Task<void> { co_await self->initRequest(); });
  }

  // Waits for the response, decodes up to the next payload and fills p from it. Bytes left over
  // from header reads come first; the rest is read straight into p.
  Task<IoResult> Read(std::span<uint8_t> p) override {
    if (p.empty()) co_return IoResult{};
    Start();
    bool woke = co_await done_.Wait();
    if (!woke) co_return IoResult{0, ErrContextCanceled};
    net::http2::StreamPtr res;
    {
      std::lock_guard lk(mu_);
      if (err_) co_return IoResult{0, err_};
      res = response_;
    }
    // Neither error nor response means that Close has taken the response away.
    if (!res) co_return IoResult{0, ErrClosed};
    // The header, from bytes of the body taken before or read now; a read
    // cut inside it resumes from the decoder's state.
    if (frames_.Need() == 0) co_return IoResult{0, frames_.Feed({}).err};
    while (!frames_.InPayload()) {
      if (rstart_ == rend_) {
        IoResult r = co_await res->Read(ctx_, rbuf_);
        if (r.err) co_return IoResult{0, ReadErr(r.err)};
        rstart_ = 0;
        rend_ = r.n;
        continue;
      }
      const MessageDecoder::Out out = frames_.Feed(std::span(rbuf_).subspan(rstart_, rend_ - rstart_));
      rstart_ += out.used;
      if (out.err) co_return IoResult{0, out.err};
    }
    // A read returns the payload of one message, as much as fits.
    const size_t want = std::min(p.size(), frames_.Need());
    // The loop runs until want is reached, so only an error makes a read shorter. With 250 bytes
    // of payload left and a 100-byte buffer, successive reads return 100, 100 and 50.
    size_t got = 0;
    while (got < want) {
      if (rstart_ < rend_) {
        const size_t n = std::min(want - got, rend_ - rstart_);
        // n never exceeds what the message still holds, so one call consumes all n bytes and they
        // are all payload.
        const MessageDecoder::Out out = frames_.Feed(std::span(rbuf_).subspan(rstart_, n));
        std::memcpy(p.data() + got, out.payload.data(), out.payload.size());
        rstart_ += n;
        got += n;
        continue;
      }
      // The limit of want - got keeps the next message's header out of the caller's buffer.
      IoResult r = co_await res->Read(ctx_, p.subspan(got, want - got));
      (void)frames_.Feed(p.subspan(got, r.n));  // payload, in place
      got += r.n;
      if (r.err) co_return IoResult{got, ReadErr(r.err)};
    }
    co_return IoResult{got, {}};
  }

  Task<IoResult> Write(std::span<const uint8_t> p) override {
    pool::Buffer b = pool::Buffer::New(kGunFrontHeadroom + p.size(), kGunFrontHeadroom);
    b.Write(p);
    Error e = co_await WriteBuffer(std::move(b));
    co_return IoResult{e ? 0 : p.size(), e};
  }

  // Each call makes one message. The header goes into the room in front of the data, so the pipe
  // gets a single contiguous write.
  Task<Error> WriteBuffer(pool::Buffer b) override {
    Start();
    const size_t n = b.Len();
    const size_t hs = GunVarintLen(n) + kGunSkip;
    // A buffer with too little room in front is copied into one that has it; for 300 bytes the
    // header needs 8.
    if (b.FrontHeadroom() < hs) {
      pool::Buffer copy = pool::Buffer::New(kGunFrontHeadroom + n, kGunFrontHeadroom);
      copy.Write(b.Bytes());
      b = std::move(copy);
    }
    uint8_t header[kGunFrontHeadroom];
    const size_t len = PutGunHeader(header, n);
    std::memcpy(b.ExtendHeader(len).data(), header, len);
    Error e = co_await writer_->Write(b.Bytes());
    // The pipe's error says only that the body ended, so the request's own failure is reported
    // when there is one.
    if (e) {
      std::lock_guard lk(mu_);
      co_return err_ ? err_ : ErrClosed;
    }
    co_return Error{};
  }

  size_t FrontHeadroom() const override { return kGunFrontHeadroom; }

  bool SupportsCloseWrite() const override { return true; }
  // Ends the request body; the response keeps coming.
  Error CloseWrite() override {
    writer_->CloseWrite();
    return {};
  }

  // closed_ is set before mu_ is taken, and initRequest relies on that order. Moving response_ and
  // cc_ out under the lock ensures that only one side releases the connection.
  Error Close() override {
    if (closed_.exchange(true)) return {};
    ClearDeadline();
    net::http2::StreamPtr res;
    net::http2::ClientConnPtr cc;
    {
      std::lock_guard lk(mu_);
      res = std::move(response_);
      cc = std::move(cc_);
    }
    if (res) res->Cancel();
    writer_->CloseWrite();
    cancel_();   // a request still starting gives up
    done_.Set();  // a reader waiting for it wakes
    if (cc) transport_->Release(cc);
    if (own_transport_) transport_->Close();  // its one connection goes with this stream
    return {};
  }

  // A zero moment clears the deadline; any other closes the connection once
  // it has passed.
  Error SetDeadline(net::Deadline t) override {
    ClearDeadline();
    if (t == net::Deadline{} || closed_.load()) return {};
    auto [ctx, cancel] = WithDeadline(Context::Background(), t, ex_);
    // The context is kept by this object, so a strong pointer in its callback would form a cycle
    // and keep the connection alive.
    std::weak_ptr<gunConn> weak = weak_from_this();
    const uint64_t reg = ctx->OnDone([weak] {
      if (auto self = weak.lock()) (void)self->Close();  // the deadline passed
    });
    std::lock_guard lk(deadline_mu_);
    deadline_ctx_ = ctx;
    deadline_cancel_ = cancel;
    deadline_reg_ = reg;
    return {};
  }
  Error SetReadDeadline(net::Deadline t) override { return SetDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return SetDeadline(t); }

  net::Addr LocalAddr() const override { return transport_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return transport_->RemoteAddr(); }
  Executor GetExecutor() const override { return ex_; }

 private:
  // Close cancels the stream, so an error seen after it is reported as ErrClosed, whatever the
  // stream said.
  Error ReadErr(const Error& e) {
    if (closed_.load()) return ErrClosed;
    return e;
  }

  void ClearDeadline() {
    ContextPtr ctx;
    CancelFunc cancel;
    uint64_t reg = 0;
    {
      std::lock_guard lk(deadline_mu_);
      ctx = std::move(deadline_ctx_);
      cancel = std::move(deadline_cancel_);
      reg = deadline_reg_;
      deadline_reg_ = 0;
    }
    if (!ctx) return;
    // The callback has to go before cancel ends the context, or clearing a deadline could close
    // the connection.
    if (reg != 0) ctx->RemoveOnDone(reg);
    cancel();
  }

  // Acquires a connection, records it, sends the request and stores the response. Each way out
  // sets done_, directly or through Fail; a path that missed it would leave readers waiting.
  Task<void> initRequest() {
    Task<Result<net::http2::ClientConnPtr>> acquire = transport_->Acquire(ctx_);
    Result<net::http2::ClientConnPtr> cc = co_await std::move(acquire);
    if (!cc.ok()) {
      Fail(cc.error());
      co_return;
    }
    {
      std::lock_guard lk(mu_);
      cc_ = *cc;
    }
    if (closed_.load()) {
      // Close ran before the connection was recorded.
      std::lock_guard lk(mu_);
      // The exchange empties cc_, so if Close already took the connection nothing is released
      // twice.
      if (cc_) transport_->Release(std::exchange(cc_, nullptr));
      done_.Set();
      co_return;
    }
    Task<Result<net::http2::StreamPtr>> rt = (*cc)->RoundTrip(ctx_, request_);
    Result<net::http2::StreamPtr> s = co_await std::move(rt);
    if (!s.ok()) {
      Fail(s.error());
      std::lock_guard lk(mu_);
      if (cc_) transport_->Release(std::exchange(cc_, nullptr));
      co_return;
    }
    bool keep = false;
    {
      std::lock_guard lk(mu_);
      // Checked under mu_: either the response is stored before Close collects it, or closed_ is
      // seen here and the stream is cancelled below.
      keep = !closed_.load();
      if (keep) response_ = *s;
    }
    if (!keep) (*s)->Cancel();  // Close came first
    done_.Set();
  }

  void Fail(const Error& e) {
    {
      std::lock_guard lk(mu_);
      // The first error stays, and it is stored before done_ is set so that a woken reader finds
      // it.
      if (!err_) err_ = closed_.load() ? ErrClosed : e;
    }
    writer_->CloseWrite();
    done_.Set();
  }

  const TransportWrapPtr transport_;
  const Executor ex_;
  const bool own_transport_;
  const net::http2::BodyPipePtr writer_;
  net::http2::Request request_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  Event done_;  // the request has its response or its error
  std::mutex mu_;
  Error err_;
  net::http2::StreamPtr response_;
  net::http2::ClientConnPtr cc_;
  // Reader state: bytes of the response body taken but not yet fed.
  std::array<uint8_t, 4096> rbuf_{};
  size_t rstart_ = 0, rend_ = 0;
  MessageDecoder frames_;
  // The deadline's timer.
  std::mutex deadline_mu_;
  ContextPtr deadline_ctx_;
  CancelFunc deadline_cancel_;
  uint64_t deadline_reg_ = 0;
};

// On a worker thread the stream stays with that worker; elsewhere it gets a new connection
// executor.
Executor GunExecutor() {
  if (std::optional<Executor> w = CurrentWorker()) return *w;
  return NewConnectionExecutor();
}

}  // namespace

// The transport is shared with other streams, so closing this one only gives its place back.
net::ConnPtr StreamGunWithTransport(TransportWrapPtr transport, const Config& cfg) {
  auto c = std::make_shared<gunConn>(std::move(transport), cfg, GunExecutor(), false);
  c->Start();
  return c;
}

net::ConnPtr StreamGunWithConn(net::ConnPtr conn, std::shared_ptr<const tls::Config> tls, const Config& cfg,
                               std::optional<tls::reality::RealityConfig> reality) {
  // Hands out the same connection at each call, so this transport serves one stream and is closed
  // with it.
  DialFunc dial = [conn](ContextPtr, std::string, std::string) -> Task<Result<net::ConnPtr>> { co_return conn; };
  // The stream runs on the executor of the connection it was given.
  Executor ex = conn->GetExecutor();
  auto c = std::make_shared<gunConn>(NewHTTP2Client(std::move(dial), std::move(tls), cfg.ClientFingerprint, reality),
                                     cfg, ex, true);
  c->Start();
  return c;
}

}  // namespace core::transport::gun
