/*
 * Carries TCP relays and UDP associations over one shared QUIC connection, dialed on first use and
 * again after an error has closed it. A request obtains the connection, takes a count, then opens
 * a stream with a Connect command or registers a pipe under a random association id. For UDP, a
 * receive loop passes incoming packets to short tasks that write them into the pipe with the
 * matching id. Closing a relay gives its count back after a delay, while a network error brings
 * down the connection and its associations. Callers hold an outer object whose destruction shuts
 * down the inner one.
 */
#include "core/transport/tuic/v4/client.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "core/common/net/packet/packet.h"
#include "core/common/net/pipe.h"
#include "core/common/net/ref_conn.h"
#include "core/common/net/wrapper.h"
#include "core/common/sync.h"
#include "core/common/task_group.h"
#include "core/common/utils/fastrand.h"
#include "core/log/log.h"
#include "core/transport/tuic/common/congestion.h"
#include "core/transport/tuic/common/task_limit.h"
#include "core/transport/tuic/v4/packet_conn.h"

namespace core::transport::tuic::v4 {

// Reported when the Response arrived intact but says that the connect failed. A Response that
// can't be read yields its own error instead.
const Error ErrConnectFailed = Error::New("connect failed");

namespace {

// A wait for a lock that was cancelled.
const Error ErrLockCancelled = Error::New("operation cancelled");

// The writing end of one association's pipe. The pipe takes one writer at
// a time, so the receive tasks take turns on `turn`.
struct udpInput {
  net::ConnPtr writer;
  AsyncMutex turn;
  // Compared by address in ForceClose and never dereferenced, so it needn't keep the connection
  // alive.
  const quic::Connection* conn = nullptr;  // the connection the association lives on
};


// A relay handed out before or after its Response: reads wait for the
// Response (read once, under RequestTimeout), writes go straight through.
class earlyConn final : public net::WrapperConn {
 public:
  // The base class is initialised first, while bufConn is still set; only then does the member
  // take the pointer over.
  earlyConn(std::shared_ptr<net::BufferedConn> bufConn, std::chrono::nanoseconds requestTimeout)
      : WrapperConnOf(bufConn), bufConn_(std::move(bufConn)), requestTimeout_(requestTimeout) {}

  // Reads the Response once; every later call returns that result.
  Task<Error> Response() {
    // Checked without the lock for the usual case, and again under it, because another reader may
    // have fetched the Response while this one waited. resErr_ is stored before resDone_, so
    // whoever sees true also sees the finished result.
    if (resDone_.load()) co_return resErr_;
    AsyncMutex::Guard guard = co_await resOnce_.ScopedLock();
    if (!guard.Owns()) co_return ErrLockCancelled;
    if (resDone_.load()) co_return resErr_;
    resErr_ = co_await ReadResponseOnce();
    resDone_ = true;
    co_return resErr_;
  }

  Task<IoResult> Read(std::span<uint8_t> p) override {
    Error err = co_await Response();
    if (err) co_return IoResult{0, err};
    co_return co_await bufConn_->Read(p);
  }
  Task<Error> ReadBuffer(pool::Buffer& b) override {
    Error err = co_await Response();
    if (err) co_return err;
    co_return co_await bufConn_->ReadBuffer(b);
  }

  // The reader may be bypassed only after the Response was consumed without error; before that, a
  // direct reader would take the Response bytes for payload.
  bool ReaderReplaceable() const override { return resDone_.load() && !resErr_; }
  bool WriterReplaceable() const override { return true; }

 private:
  Task<Error> ReadResponseOnce() {
    // The caller's read deadline gives way to the request timeout while the
    // Response is awaited, and is cleared after it.
    if (requestTimeout_.count() > 0) {
      (void)bufConn_->SetReadDeadline(std::chrono::steady_clock::now() +
                                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(requestTimeout_));
    }
    Result<v4::Response> r = co_await ReadResponse(*bufConn_);
    if (!r.ok()) {
      (void)bufConn_->Close();
      co_return r.error();
    }
    if (r->IsFailed()) {
      (void)bufConn_->Close();
      co_return ErrConnectFailed;
    }
    (void)bufConn_->SetReadDeadline(net::Deadline{});
    co_return Error();
  }

  std::shared_ptr<net::BufferedConn> bufConn_;
  const std::chrono::nanoseconds requestTimeout_;
  AsyncMutex resOnce_;
  std::atomic<bool> resDone_{false};
  Error resErr_;  // written once, before resDone_
};

// Holds the connection state and does the work. Its tasks and callbacks own shared pointers to it,
// so it can outlive the clientWrapper that callers hold. That is why the shutdown starts in the
// wrapper's destructor and not in one here.
class clientImpl : public std::enable_shared_from_this<clientImpl> {
 public:
  clientImpl(std::shared_ptr<const ClientOption> option, bool udp, constant::DialerPtr dialer, TimeSourcePtr clock)
      : opt_(std::move(option)),
        udp_(udp),
        dialerRef_(std::move(dialer)),
        clock_(clock ? std::move(clock) : RealTime()) {}

  Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr metadata, constant::DialerPtr dialer,
                                         DialFunc dial);
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, constant::DialerPtr dialer, DialFunc dial);
  void Close();
  // Closes conn (the current connection when null) with the protocol-error
  // code and err's text, and the associations on it.
  Task<void> ForceClose(quic::ConnectionPtr conn, Error err);
  void SpawnForceClose(quic::ConnectionPtr conn, Error err);
  void CancelTasks() { tasks_.Cancel(); }

  int64_t OpenStreams() const { return openStreams_.load(); }
  const constant::DialerPtr& DialerRef() const { return dialerRef_; }
  // Kept as a plain tick count so that it can be atomic. Before the first SetLastVisited it reads
  // as the clock's epoch.
  Client::WallTime LastVisited() const { return Client::WallTime(Client::WallTime::duration(lastVisited_.load())); }
  void SetLastVisited(Client::WallTime t) { lastVisited_.store(t.time_since_epoch().count()); }

 private:
  Task<Result<quic::ConnectionPtr>> GetQuicConn(ContextPtr ctx, constant::DialerPtr dialer, DialFunc dial);
  // Takes one count; false (and nothing taken) at the limit.
  bool TakeCount();
  // The connection-error check.
  void CheckConnErr(const quic::ConnectionPtr& conn, const Error& err);
  // Gives one count back after the release delay.
  void Release(quic::ConnectionPtr conn);
  void RemoveInput(uint32_t id, const udpInput* input);

  Task<void> Authenticate(quic::ConnectionPtr conn);
  Task<void> ReceiveDatagrams(quic::ConnectionPtr conn, std::shared_ptr<TaskLimit> limit);
  Task<void> ReceiveUniStreams(quic::ConnectionPtr conn, std::shared_ptr<TaskLimit> limit);
  Task<void> DeliverDatagram(const std::vector<uint8_t>& data);
  Task<void> DeliverUniStream(quic::ConnectionPtr conn, quic::StreamPtr stream);
  Task<void> WriteToInput(uint32_t id, std::span<const uint8_t> bytes);

  std::shared_ptr<const ClientOption> opt_;
  const bool udp_;
  constant::DialerPtr dialerRef_;
  TimeSourcePtr clock_;
  // Held across the whole dial in GetQuicConn, so that concurrent first requests wait and then
  // share one connection.
  AsyncMutex connMutex_;
  quic::ConnectionPtr quicConn_;  // under connMutex_
  // Counts TCP relays and UDP associations alike, including closed ones whose release delay is
  // still running.
  std::atomic<int64_t> openStreams_{0};
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> lastVisited_{0};
  // Guards udpInputMap_ for short steps and, unlike connMutex_, is never held across a co_await.
  std::mutex mapMu_;
  std::unordered_map<uint32_t, std::shared_ptr<udpInput>> udpInputMap_;
  TaskGroup tasks_{"tuic v4 client", ProcessTasks()};
};

// Returns the current connection or dials a new one. quicConn_ is set only once the dial has
// succeeded, so after a failure it stays null and the next request dials again.
Task<Result<quic::ConnectionPtr>> clientImpl::GetQuicConn(ContextPtr ctx, constant::DialerPtr dialer, DialFunc dial) {
  AsyncMutex::Guard guard = co_await connMutex_.ScopedLock();
  if (!guard.Owns()) co_return ErrLockCancelled;
  if (quicConn_) co_return quicConn_;
  auto td = co_await dial(ctx, dialer);
  if (!td.ok()) co_return td.error();
  quic::TransportPtr transport = td->first;
  net::Addr server = td->second;
  std::shared_ptr<const tls::Config> tls = opt_->TlsConfig;
  quic::Config cfg = opt_->QuicConfig;
  Result<quic::ConnectionPtr> c;
  // DialEarly can return before the handshake is complete, which lets the first commands leave
  // sooner.
  if (opt_->ReduceRtt) {
    c = co_await transport->DialEarly(ctx, server, tls, cfg);
  } else {
    c = co_await transport->Dial(ctx, server, tls, cfg);
  }
  if (!c.ok()) co_return c.error();
  quic::ConnectionPtr conn = *c;
  SetCongestionController(*conn, opt_->CongestionController, opt_->CWND);
  auto self = shared_from_this();
  Executor ex = conn->GetExecutor();
  // Made anew for each connection, so tasks left from an old connection don't use up the slots of
  // the new one.
  auto limit = std::make_shared<TaskLimit>();
  // The tasks start before quicConn_ is set, but connMutex_ is still held. A ForceClose set off by
  // an early failure waits for the lock and then finds this connection as the current one.
  tasks_.SpawnFn(ex, [self, conn]() -> Task<void> { co_await self->Authenticate(conn); });
  // A TCP client starts no receive loop, and a UDP client starts just the one for its relay mode.
  if (udp_ && opt_->UdpRelayMode == UdpRelayMode::QUIC) {
    tasks_.SpawnFn(ex, [self, conn, limit]() -> Task<void> { co_await self->ReceiveUniStreams(conn, limit); });
  } else if (udp_) {
    tasks_.SpawnFn(ex, [self, conn, limit]() -> Task<void> { co_await self->ReceiveDatagrams(conn, limit); });
  }
  quicConn_ = conn;
  openStreams_ = 0;
  co_return conn;
}

Task<void> clientImpl::Authenticate(quic::ConnectionPtr conn) {
  // Sent beside the first streams: the server holds every command until
  // the token was checked.
  Error err;
  ContextPtr bg = Context::Background();
  auto s = co_await conn->OpenUniStreamSync(bg);
  if (!s.ok()) {
    err = s.error();
  } else {
    quic::StreamPtr stream = *s;
    pool::Buffer b = Encode(NewAuthenticate(opt_->Token));
    IoResult w = co_await stream->Write(b.Bytes());
    // The write side is closed even after a failed write. If both steps fail, the write's error is
    // the one reported.
    Error cerr = stream->CloseWrite();
    err = w.err ? w.err : cerr;
  }
  if (err) CheckConnErr(conn, err);
}

// Adds first and undoes it on refusal, so two callers can't both pass on the same reading. The
// value after adding is what gets tested: with MaxOpenStreams at 3, two calls reach 1 and 2 and
// succeed, while the next reaches 3, is refused and puts the count back to 2.
bool clientImpl::TakeCount() {
  int64_t n = ++openStreams_;
  if (n >= opt_->MaxOpenStreams) {
    --openStreams_;
    return false;
  }
  return true;
}

// An error that isn't a network error leaves the connection in place for the other streams; an
// empty one does nothing.
void clientImpl::CheckConnErr(const quic::ConnectionPtr& conn, const Error& err) {
  if (err && quic::IsNetworkError(err)) SpawnForceClose(conn, err);
}

// The close runs outside tasks_, so cancelling that group doesn't stop it, and the caller doesn't
// have to wait for connMutex_. Without a connection there is no executor to borrow, so the runtime
// supplies one.
void clientImpl::SpawnForceClose(quic::ConnectionPtr conn, Error err) {
  auto self = shared_from_this();
  Executor ex = conn ? conn->GetExecutor() : Runtime::Default().NextExecutor();
  SpawnFn(ex, [self, conn, err]() -> Task<void> { co_await self->ForceClose(conn, err); });
}

Task<void> clientImpl::ForceClose(quic::ConnectionPtr conn, Error err) {
  AsyncMutex::Guard guard = co_await connMutex_.ScopedLock();
  if (!conn) conn = quicConn_;
  if (!conn) co_return;
  // A late error from an old connection must not drop its successor. If B has replaced A, another
  // error from A closes A again and leaves quicConn_ at B.
  if (conn == quicConn_ && guard.Owns()) quicConn_ = nullptr;
  conn->CloseWithError(CloseCodeProtocolError, err ? err.Message() : std::string());
  // The associations of that connection end with it; those of a newer
  // connection stay.
  std::vector<std::shared_ptr<udpInput>> ended;
  {
    std::lock_guard lk(mapMu_);
    for (auto it = udpInputMap_.begin(); it != udpInputMap_.end();) {
      if (it->second->conn == conn.get()) {
        // Collected here and closed after mapMu_ is released, so that no pipe's Close runs under
        // the lock.
        ended.push_back(it->second);
        it = udpInputMap_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& in : ended) (void)in->writer->Close();  // the pipe: its reader fails
}

void clientImpl::Release(quic::ConnectionPtr conn) {
  auto self = shared_from_this();
  tasks_.SpawnFn(conn->GetExecutor(), [self, conn]() -> Task<void> {
    co_await self->clock_->Sleep(kReleaseDelay);
    // Completes a shutdown that Close() had to put off. With two relays open at Close(), the first
    // release leaves 1 and does nothing more; the second reaches 0 and closes the connection.
    if (--self->openStreams_ == 0 && self->closed_) co_await self->ForceClose(conn, ErrClientClosed);
  });
}

void clientImpl::Close() {
  // Set before the count is read, while a release lowers the count before it reads closed_. If the
  // two overlap, at least one side sees the other's change and starts the close.
  closed_ = true;
  if (openStreams_.load() == 0) SpawnForceClose(nullptr, ErrClientClosed);
}

Task<Result<net::ConnPtr>> clientImpl::DialContext(ContextPtr ctx, constant::MetadataPtr metadata,
                                                   constant::DialerPtr dialer, DialFunc dial) {
  auto c = co_await GetQuicConn(ctx, dialer, dial);
  if (!c.ok()) co_return c.error();
  quic::ConnectionPtr conn = *c;
  if (!TakeCount()) co_return ErrTooManyOpenStreams;
  // From here a failure before the stream connection exists keeps the count
  // until a new connection resets it.
  Result<Address> addr = NewAddress(*metadata);
  if (!addr.ok()) co_return addr.error();
  pool::Buffer b = Encode(NewConnect(*addr));
  // Opened without waiting: at the peer's stream limit this fails at once,
  // and the check below drops the connection.
  auto s = conn->OpenStream();
  if (!s.ok()) {
    CheckConnErr(conn, s.error());
    co_return s.error();
  }
  auto self = shared_from_this();
  // From here on the count belongs to the stream connection: its close callback starts the delayed
  // release and keeps both client and connection alive until then.
  auto sc = NewQuicStreamConn(*s, conn->LocalAddr(), conn->RemoteAddr(), [self, conn] { self->Release(conn); });
  IoResult w = co_await sc->Write(b.Bytes());
  if (w.err) {
    (void)sc->Close();  // gives the count back through the release
    CheckConnErr(conn, w.err);
    co_return w.err;
  }
  auto ec = std::make_shared<earlyConn>(net::NewBufferedConn(sc), opt_->RequestTimeout);
  // With FastOpen the relay is returned before the server has answered, so a refusal shows up in
  // the caller's first read. Otherwise the answer is awaited here and a refusal becomes the dial's
  // error.
  if (!opt_->FastOpen) {
    Error err = co_await ec->Response();
    if (err) co_return err;
  }
  co_return net::ConnPtr(ec);
}

void clientImpl::RemoveInput(uint32_t id, const udpInput* input) {
  std::lock_guard lk(mapMu_);
  auto it = udpInputMap_.find(id);
  // The pointer is compared as well as the id: once ForceClose has erased an entry, the same id
  // may have been drawn for a newer association, which must stay.
  if (it != udpInputMap_.end() && it->second.get() == input) udpInputMap_.erase(it);
}

Task<Result<net::PacketConnPtr>> clientImpl::ListenPacket(ContextPtr ctx, constant::DialerPtr dialer, DialFunc dial) {
  auto c = co_await GetQuicConn(ctx, dialer, dial);
  if (!c.ok()) co_return c.error();
  quic::ConnectionPtr conn = *c;
  if (!TakeCount()) co_return ErrTooManyOpenStreams;
  // Receive tasks put packets into `writer`; the packet connection returned to the caller takes
  // them from `reader`.
  auto [reader, writer] = net::Pipe(conn->GetExecutor());
  auto input = std::make_shared<udpInput>();
  input->writer = writer;
  input->conn = conn.get();
  uint32_t id = 0;
  for (;;) {
    id = static_cast<uint32_t>(utils::FastRand64());
    std::lock_guard lk(mapMu_);
    // emplace inserts nothing when the id is taken, so the loop draws again until it hits a free
    // one. The lock is released between tries.
    if (udpInputMap_.emplace(id, input).second) break;
  }
  auto self = shared_from_this();
  QuicStreamPacketConn::Options o;
  o.connId = id;
  o.quicConn = conn;
  o.inputConn = net::NewBufferedConn(reader);
  o.udpRelayMode = opt_->UdpRelayMode;
  o.maxUdpRelayPacketSize = opt_->MaxUdpRelayPacketSize;
  o.deferQuicConnFn = [self, conn](const Error& err) { self->CheckConnErr(conn, err); };
  const udpInput* key = input.get();
  // Runs when the association closes. The map entry goes at once, so later packets for this id
  // find nothing, while the count follows after the delay.
  o.closeDeferFn = [self, conn, id, key] {
    self->RemoveInput(id, key);
    self->Release(conn);
  };
  co_return net::PacketConnPtr(NewQuicStreamPacketConn(std::move(o)));
}

Task<void> clientImpl::ReceiveDatagrams(quic::ConnectionPtr conn, std::shared_ptr<TaskLimit> limit) {
  auto self = shared_from_this();
  Executor ex = conn->GetExecutor();
  ContextPtr none;
  for (;;) {
    auto d = co_await conn->ReceiveDatagram(none);
    if (!d.ok()) {
      CheckConnErr(conn, d.error());
      co_return;
    }
    if (!limit->TryAcquire()) continue;  // every task busy: dropped, as the network may
    // The datagram is moved into the closure because `d` ends with this turn of the loop while the
    // task runs on.
    tasks_.SpawnFn(ex, [self, limit, data = std::move(*d)]() mutable -> Task<void> {
      TaskSlot slot{limit};
      co_await self->DeliverDatagram(data);
    });
  }
}

Task<void> clientImpl::WriteToInput(uint32_t id, std::span<const uint8_t> bytes) {
  std::shared_ptr<udpInput> input;
  {
    std::lock_guard lk(mapMu_);
    auto it = udpInputMap_.find(id);
    // Copying the shared pointer keeps the input valid if the association is removed while this
    // task waits for its turn.
    if (it != udpInputMap_.end()) input = it->second;
  }
  if (!input) co_return;  // no such association: dropped
  AsyncMutex::Guard turn = co_await input->turn.ScopedLock();
  if (!turn.Owns()) co_return;
  (void)co_await input->writer->Write(bytes);  // a closed association just drops it
}

Task<void> clientImpl::DeliverDatagram(const std::vector<uint8_t>& data) {
  // Parsed only to turn away malformed data and to learn the association id.
  auto p = ParsePacket(data);
  if (!p.ok()) co_return;  // not a Packet: dropped
  co_await WriteToInput(p->ASSOC_ID, data);  // the datagram's bytes as they came
}

Task<void> clientImpl::ReceiveUniStreams(quic::ConnectionPtr conn, std::shared_ptr<TaskLimit> limit) {
  auto self = shared_from_this();
  Executor ex = conn->GetExecutor();
  ContextPtr none;
  for (;;) {
    auto s = co_await conn->AcceptUniStream(none);
    if (!s.ok()) {
      CheckConnErr(conn, s.error());
      co_return;
    }
    // Waits for a slot where the datagram loop drops. While all slots are busy, further streams
    // stay unaccepted rather than being lost.
    bool got = co_await limit->Acquire();
    if (!got) co_return;
    tasks_.SpawnFn(ex, [self, conn, limit, stream = *s]() -> Task<void> {
      TaskSlot slot{limit};
      co_await self->DeliverUniStream(conn, stream);
    });
  }
}

// Handles one command per stream. A command other than Packet is ignored without an error.
Task<void> clientImpl::DeliverUniStream(quic::ConnectionPtr conn, quic::StreamPtr stream) {
  auto r = net::NewBufferedConn(stream);
  Error err;
  auto head = co_await ReadCommandHead(*r);
  if (!head.ok()) {
    err = head.error();
  } else if (head->TYPE == CommandType::Packet) {
    auto p = co_await ReadPacketWithHead(*head, *r);
    if (!p.ok()) {
      err = p.error();
    } else {
      // Parsing has consumed the stream's bytes, so the packet is encoded again to give the pipe
      // the same form as in datagram mode.
      pool::Buffer b = Encode(*p);
      co_await WriteToInput(p->ASSOC_ID, b.Bytes());
    }
  }
  // err is empty after a delivery or an ignored command, and the check then does nothing. Reading
  // is cancelled in either case, since nothing after the first command is used.
  CheckConnErr(conn, err);
  stream->CancelRead(0);
}

// The object callers hold. Relays it hands out carry a reference to it, so it is destroyed only
// after the last of them and the last outside holder are gone.
class clientWrapper final : public tuic::Client, public std::enable_shared_from_this<clientWrapper> {
 public:
  explicit clientWrapper(std::shared_ptr<clientImpl> impl) : impl_(std::move(impl)) {}
  ~clientWrapper() override {
    log::Debugln("Close TuicV4 Client at {}", fmt::ptr(this));
    // No I/O here: the close runs on a task of its own.
    std::shared_ptr<clientImpl> impl = impl_;
    // Captures impl and not this, because the wrapper may be gone before the task runs.
    SpawnFn(Runtime::Default().NextExecutor(), [impl]() -> Task<void> {
      quic::ConnectionPtr current;  // null: whichever connection it holds
      Error why = ErrClientClosed;
      co_await impl->ForceClose(current, why);
      // Comes after the close. Releases still asleep own references to impl and would otherwise
      // keep it alive for the rest of their delay.
      impl->CancelTasks();  // pending releases no longer matter
    });
  }

  void Close() override { impl_->Close(); }
  Task<Result<net::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::MetadataPtr metadata,
                                                   constant::DialerPtr dialer, DialFunc dial) override {
    // Keeps the wrapper alive during the dial, then passes into the returned connection.
    auto self = shared_from_this();
    auto c = co_await impl_->DialContext(ctx, metadata, dialer, dial);
    if (!c.ok()) co_return c.error();
    co_return net::NewRefConn(*c, self);
  }
  constant::DialerPtr DialerRef() const override { return impl_->DialerRef(); }
  WallTime LastVisited() const override { return impl_->LastVisited(); }
  Task<Result<net::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::MetadataPtr,
                                                          constant::DialerPtr dialer, DialFunc dial) override {
    auto self = shared_from_this();
    auto c = co_await impl_->ListenPacket(ctx, dialer, dial);
    if (!c.ok()) co_return c.error();
    co_return net::PacketConnPtr(net::packet::NewRefPacketConn(*c, self));
  }
  int64_t OpenStreams() const override { return impl_->OpenStreams(); }
  void SetLastVisited(WallTime t) override { impl_->SetLastVisited(t); }

 private:
  std::shared_ptr<clientImpl> impl_;
};

}  // namespace

// A null clock means real time. Nothing is dialed here; the first request does that.
std::shared_ptr<tuic::Client> NewClient(std::shared_ptr<const ClientOption> option, bool udp,
                                        constant::DialerPtr dialerRef, TimeSourcePtr clock) {
  auto impl = std::make_shared<clientImpl>(std::move(option), udp, std::move(dialerRef), std::move(clock));
  auto c = std::make_shared<clientWrapper>(std::move(impl));
  log::Debugln("New TuicV4 Client at {}", fmt::ptr(c.get()));
  return c;
}

}  // namespace core::transport::tuic::v4
