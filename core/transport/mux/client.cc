/*
 * Carries TCP streams and UDP flows over shared sessions. DialContext and ListenPacket both go
 * through OpenStream, which picks a live session by the reuse policy or has NewSession dial one,
 * and then wrap the stream it returns. The wrappers send the stream request with the first write,
 * or alone when a read comes first, and take the server's status before the first payload is read.
 * open_mu_ serialises the choice of a session, dial included, while mu_ guards sessions_ and
 * reset_ and is not held across a co_await. Reset sets the flag that makes later opens fail and
 * then waits for the sessions to end.
 */
#include "core/transport/mux/client.h"

#include <algorithm>
#include <cstring>

#include "core/common/net/wrapper.h"
#include "core/common/utils/fastrand.h"
#include "core/transport/mux/padding.h"

namespace core::transport::mux {

const Error ErrClientClosed = Error::New("mux: client closed");

std::string DestinationAddress() {
  return std::string(kDestinationHost) + ":" + std::to_string(kDestinationPort);
}

namespace {

// Returned when the wait for open_mu_ ends without the lock being owned.
const Error ErrOpenCancelled = Error::New("operation cancelled");

// The server's status, read exactly (nothing past it) and kept once whole.
class StatusReader {
 public:
  // True for a failure status too: it says that the status is complete, not that it was a success.
  bool Done() const { return done_; }
  // Nil once the status said success; the stream's error otherwise.
  Task<Error> Read(net::Conn& up) {
    // Each pass parses what is held and asks for just the bytes still missing, so a short read
    // only leads to another pass and the payload behind the status stays in the stream.
    while (!done_) {
      StatusPrefix s = ParseStatus(buf_);
      if (s.err || s.need == 0) {
        done_ = true;
        // A parse error and a refusal by the server both end up in err_, so later calls skip the
        // loop and return the same result.
        err_ = s.err ? s.err : s.stream_error;
        buf_.clear();
        break;
      }
      const size_t at = buf_.size();
      buf_.resize(at + s.need);
      IoResult r = co_await up.Read(std::span(buf_).subspan(at));
      // Trimmed to what arrived even when the read failed, so a later call goes on from the
      // partial status.
      buf_.resize(at + r.n);
      // A read error is not stored and done_ stays false. The stream ending here means the status
      // never came whole, hence the unexpected end.
      if (r.err) co_return r.err.Is(ErrEOF) ? ErrUnexpectedEOF : r.err;
    }
    co_return err_;
  }

 private:
  std::vector<uint8_t> buf_;
  bool done_ = false;
  Error err_;
};

class ClientStream final : public net::WrapperConn {
 public:
  ClientStream(net::ConnPtr up, socks5::Addr dest) : WrapperConnOf(std::move(up)), dest_(dest) {}

  // Once the request is out and the status taken, reads and writes go
  // straight to the session stream, with no coroutine frame of their own.
  Task<IoResult> Read(std::span<uint8_t> p) override {
    // A failed status is Done as well, so status_err_ keeps such a stream on the slow path, where
    // the stored error is returned again.
    if (started_ && status_.Done() && !status_err_) return up_->Read(p);
    return FirstRead(p);
  }
  Task<IoResult> Write(std::span<const uint8_t> p) override {
    if (!started_) return WriteFirst(p);
    return up_->Write(p);
  }
  std::optional<bool> NeedHandshake() const override { return !started_; }
  // Before the request went out the server knows nothing of the stream: the
  // end of the upload waits for the request (sent by the next read).
  Error CloseWrite() override {
    if (!started_) {
      close_write_pending_ = true;
      return Error();
    }
    return up_->CloseWrite();
  }

 private:
  Task<IoResult> FirstRead(std::span<uint8_t> p) {
    if (!started_) {
      // A server-first protocol: the server needs the request before it
      // can answer anything.
      IoResult w = co_await WriteFirst({});
      if (w.err) co_return IoResult{0, w.err};
      if (close_write_pending_) (void)up_->CloseWrite();  // its error shows on later writes
    }
    if (!status_.Done() || status_err_) {
      Error err = co_await status_.Read(*up_);
      if (err) {
        // Only a complete failure status is final. After a mere read error this stays false and
        // the next Read takes up the status where it stopped.
        status_err_ = status_.Done();
        co_return IoResult{0, err};
      }
    }
    co_return co_await up_->Read(p);
  }
  Task<IoResult> WriteFirst(std::span<const uint8_t> p) {
    // Set before anything can fail or suspend, so the request is attempted once and no later call
    // puts it into the stream again.
    started_ = true;
    out_.clear();
    StreamRequest req;
    req.destination = dest_;
    if (Error e = AppendStreamRequest(out_, req)) co_return IoResult{0, e};
    const size_t head = out_.size();
    // Request and payload leave in one write. An empty p sends the request alone.
    out_.insert(out_.end(), p.begin(), p.end());
    IoResult r = co_await up_->Write(out_);
    // The swap frees the memory, which clear() would keep for the life of the stream although the
    // buffer has done its work.
    std::vector<uint8_t>().swap(out_);
    // The caller must not see the request's bytes in the count: with a 20-byte head, 50 bytes
    // written are reported as 30, and 12 bytes written as 0.
    co_return IoResult{r.n > head ? r.n - head : 0, r.err};
  }

  const socks5::Addr dest_;
  bool started_ = false;
  bool status_err_ = false;
  bool close_write_pending_ = false;
  StatusReader status_;
  std::vector<uint8_t> out_;
};

// A datagram flow over one session stream. dest_ goes into the request, while each datagram names
// its own target. The request leaves in front of the first datagram, or alone when ReadFrom comes
// first.
class ClientPacketConn final : public net::StreamPacketConn {
 public:
  ClientPacketConn(net::ConnPtr stream, socks5::Addr dest) : StreamPacketConn(std::move(stream)), dest_(dest) {}

  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override {
    const socks5::Addr to = SocksOf(addr);
    out_.clear();
    if (!started_) {
      StreamRequest req;
      req.udp = true;
      req.packet_addr = true;
      req.destination = dest_;
      if (Error e = AppendStreamRequest(out_, req)) co_return IoResult{0, e};
    }
    if (to.Empty()) co_return IoResult{0, ErrBadRequest};
    if (Error e = AppendDatagram(out_, &to, p)) co_return IoResult{0, e};
    // Set only after both encodings worked, so a rejected datagram leaves the request to be
    // rebuilt by the next call. It precedes the co_await so that a ReadFrom entered during the
    // write does not send a second request.
    started_ = true;
    IoResult r = co_await stream_->Write(out_);
    // A datagram counts as sent whole or not at all; request and framing bytes are left out of the
    // count.
    co_return IoResult{r.err ? 0 : p.size(), r.err};
  }

  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override {
    if (err_) co_return net::PacketResult{0, {}, err_};
    if (!started_) {
      // The server sends nothing before the request; send it alone.
      StreamRequest req;
      req.udp = true;
      req.packet_addr = true;
      req.destination = dest_;
      out_.clear();
      if (Error e = AppendStreamRequest(out_, req)) co_return net::PacketResult{0, {}, e};
      started_ = true;
      IoResult w = co_await stream_->Write(out_);
      if (w.err) co_return net::PacketResult{0, {}, w.err};
    }
    if (!status_.Done()) {
      Error err = co_await status_.Read(*stream_);
      if (err) {
        // A complete failure status ends the flow for good; a read error in the middle of it does
        // not.
        if (status_.Done()) err_ = err;
        co_return net::PacketResult{0, {}, err};
      }
    }
    for (;;) {
      // in_ may still hold part of a datagram from an earlier call that failed. Clearing it whole
      // after a datagram relies on need not reaching past that datagram.
      DatagramPrefix d = ParseDatagram(in_, true);
      if (d.err) {
        err_ = d.err;
        co_return net::PacketResult{0, {}, err_};
      }
      if (d.need == 0) {
        // A datagram larger than p is cut: 1500 bytes into a 1000-byte buffer return 1000, and the
        // rest goes when in_ is cleared.
        const size_t n = std::min(p.size(), d.payload.size());
        std::memcpy(p.data(), d.payload.data(), n);
        net::Addr from = NetOf(d.addr);
        in_.clear();
        co_return net::PacketResult{n, std::move(from), {}};
      }
      const size_t at = in_.size();
      in_.resize(at + d.need);
      IoResult r = co_await stream_->Read(std::span(in_).subspan(at));
      in_.resize(at + r.n);
      if (r.err) {
        // A cut datagram cannot be resumed at a boundary: the flow is over.
        if (r.err.Is(ErrEOF) && !in_.empty()) r.err = ErrUnexpectedEOF;
        // An ended stream is remembered for later calls. Other errors are returned without being
        // kept, and the bytes read so far wait in in_.
        if (r.err.Is(ErrEOF) || r.err.Is(ErrUnexpectedEOF)) err_ = r.err;
        co_return net::PacketResult{0, {}, r.err};
      }
    }
  }

 private:
  const socks5::Addr dest_;
  bool started_ = false;
  StatusReader status_;
  std::vector<uint8_t> out_, in_;
  Error err_;
};

}  // namespace

net::ConnPtr NewClientStream(net::ConnPtr stream, socks5::Addr destination) {
  return std::make_shared<ClientStream>(std::move(stream), destination);
}

net::PacketConnPtr NewClientPacketConn(net::ConnPtr stream, socks5::Addr destination) {
  return std::make_shared<ClientPacketConn>(std::move(stream), destination);
}

// The name is checked before a client exists, so protocol_ is one that ParseProtocol accepted.
Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  Result<Protocol> p = ParseProtocol(options.Protocol);
  if (!p.ok()) return p.error();
  return std::shared_ptr<Client>(new Client(std::move(options), *p));
}

// policy_ is built from options_ and not from the moved-from parameter, which works because
// options_ is declared before it in the class.
Client::Client(ClientOptions options, Protocol p)
    : options_(std::move(options)),
      protocol_(p),
      policy_(ReusePolicy::FromOptions(options_.MaxConnections, options_.MinStreams, options_.MaxStreams)) {}

Client::~Client() = default;

// Closed sessions stay listed until the next OpenStream removes them, so each one is asked.
size_t Client::Sessions() const {
  std::lock_guard lk(mu_);
  return std::count_if(sessions_.begin(), sessions_.end(), [](const SessionPtr& s) { return !s->IsClosed(); });
}

// Success means only that a session stream is open. The destination travels with the first write
// or read, so a refusal shows up on reading.
Task<Result<net::ConnPtr>> Client::DialContext(ContextPtr ctx, std::string network, socks5::Addr destination) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return Error::New("mux: network " + network + " is not supported");
  }
  Task<Result<net::ConnPtr>> open = OpenStream(ctx);
  Result<net::ConnPtr> s = co_await std::move(open);
  if (!s.ok()) co_return s.error();
  co_return NewClientStream(*s, destination);
}

Task<Result<net::PacketConnPtr>> Client::ListenPacket(ContextPtr ctx, socks5::Addr destination) {
  Task<Result<net::ConnPtr>> open = OpenStream(ctx);
  Result<net::ConnPtr> s = co_await std::move(open);
  if (!s.ok()) co_return s.error();
  co_return NewClientPacketConn(*s, destination);
}

Task<Result<SessionPtr>> Client::NewSession(ContextPtr ctx) {
  std::string network = "tcp";
  std::string address = DestinationAddress();
  Task<Result<net::ConnPtr>> dial = options_.Dialer->DialContext(ctx, std::move(network), std::move(address));
  Result<net::ConnPtr> c = co_await std::move(dial);
  if (!c.ok()) co_return c.error();
  net::ConnPtr conn = *c;
  std::vector<uint8_t> preamble;
  SessionRequest req;
  req.protocol = protocol_;
  req.padding = options_.Padding;
  AppendSessionRequest(preamble, req, options_.Padding ? static_cast<uint16_t>(256 + utils::FastRandN(256)) : 0);
  IoResult w = co_await conn->Write(preamble);
  if (w.err) {
    (void)conn->Close();  // never became a session
    co_return w.err;
  }
  // Wrapped only after the preamble was written to the bare connection; from here on the session's
  // bytes pass through the padding.
  if (options_.Padding) conn = std::make_shared<PaddingConn>(conn);
  SessionOptions so;
  so.clock = options_.Clock;
  so.KeepAliveInterval = options_.KeepAliveInterval;
  switch (protocol_) {
    case Protocol::kSmux: co_return NewFramedSession(conn, Framing::kSmux, true, tasks_, so);
    case Protocol::kYamux: co_return NewFramedSession(conn, Framing::kYamux, true, tasks_, so);
    case Protocol::kH2Mux: break;
  }
  co_return NewH2MuxSession(conn, so);
}

Task<Result<net::ConnPtr>> Client::OpenStream(ContextPtr ctx) {
  SessionPtr session;
  {
    // Held during the dial too, so simultaneous callers wait and can share the new session instead
    // of each dialling one.
    AsyncMutex::Guard guard = co_await open_mu_.ScopedLock();
    if (!guard.Owns()) co_return ErrOpenCancelled;
    std::vector<ConnLoad> loads;
    {
      std::lock_guard lk(mu_);
      if (reset_) co_return ErrClientClosed;
      // Ended sessions leave the list; their tasks are joined in the group.
      auto ended = std::stable_partition(sessions_.begin(), sessions_.end(),
                                         [](const SessionPtr& s) { return !s->IsClosed(); });
      for (auto it = ended; it != sessions_.end(); ++it) {
        SessionPtr s = *it;
        const Executor ex = Runtime::Default().NextExecutor();
        // Shutdown has to be awaited, which cannot be done under mu_, so it runs in the group that
        // Reset joins.
        tasks_.SpawnFn(ex, [s]() -> Task<void> { co_await s->Shutdown(); });
      }
      sessions_.erase(ended, sessions_.end());
      for (const SessionPtr& s : sessions_) {
        // Opens still under way count as load: 3 streams and 1 opening make 4. Entries keep the
        // order of sessions_, so the index picked below fits both.
        loads.push_back(ConnLoad{s->NumStreams() + s->opening.load(), s->CanTakeNewRequest()});
      }
      if (std::optional<size_t> i = PickConnection(policy_, loads)) session = sessions_[*i];
    }
    if (!session) {
      Task<Result<SessionPtr>> make = NewSession(ctx);
      Result<SessionPtr> made = co_await std::move(make);
      if (!made.ok()) co_return made.error();
      session = *made;
      std::lock_guard lk(mu_);
      // Reset may have emptied the list during the dial. It did not see this session, so the
      // session is closed here instead of being listed.
      if (reset_) {
        session->Close();
        const Executor ex = Runtime::Default().NextExecutor();
        tasks_.SpawnFn(ex, [session]() -> Task<void> { co_await session->Shutdown(); });
        co_return ErrClientClosed;
      }
      sessions_.push_back(session);
    }
    // Raised while open_mu_ is held, so the next caller already counts this stream; Open itself
    // runs after the lock is released and does not hold up others.
    session->opening++;
  }
  Task<Result<net::ConnPtr>> open = session->Open(ctx);
  Result<net::ConnPtr> stream = co_await std::move(open);
  session->opening--;
  co_return stream;
}

// The list is taken under the lock, so a second call finds it empty. All sessions are closed
// before the first is awaited, which lets them wind down side by side, and closing the group last
// joins the shutdowns that OpenStream spawned.
Task<void> Client::Reset() {
  std::vector<SessionPtr> all;
  {
    std::lock_guard lk(mu_);
    reset_ = true;
    all.swap(sessions_);
  }
  for (const SessionPtr& s : all) s->Close();
  for (const SessionPtr& s : all) co_await s->Shutdown();
  co_await tasks_.Close();
}

}  // namespace core::transport::mux
