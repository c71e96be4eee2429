#include "core/transport/vmess/mux_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "core/common/net/full_reader.h"
#include "core/common/net/packet/packet.h"
#include "core/common/net/pipe.h"
#include "core/common/net/wrapper.h"
#include "core/common/sync.h"
#include "core/common/task_group.h"

namespace core::transport::vmess {

const Error ErrMuxBadFrame = Error::New("mux: bad frame");

namespace {

using namespace asio::experimental::awaitable_operators;

// The most a reply frame of a stream carries.
constexpr size_t kDownChunk = 16 << 10;

// Waits on list until ready holds (under mu), the deadline passes or the
// wait is cancelled. False only when cancelled.
template <class Pred>
Task<bool> WaitUntil(core::detail::WaiterList& list, std::mutex& mu, net::Deadline deadline, Pred ready) {
  if (deadline == net::Deadline{}) co_return co_await list.Wait(mu, ready);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  Task<bool> wait = list.Wait(mu, ready);
  auto timed = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto r = co_await (std::move(wait) || std::move(timed));
  if (r.index() == 1) co_return true;  // the caller sees the deadline
  co_return std::get<0>(r);
}

// What the client sent one session that its consumer has not taken yet:
// stream data, or datagrams with their destinations. Thread-safe.
class Inbox {
 public:
  struct Item {
    std::vector<uint8_t> data;
    net::Addr addr;
  };

  // Until the inbox has room (or is over); false when cancelled.
  Task<bool> WaitRoom() {
    const bool woke = co_await room_.Wait(mu_, [this] { return held_ < kMuxSessionHold || end_ || closed_; });
    co_return woke;
  }
  // Dropped once the inbox is over.
  void Push(std::span<const uint8_t> data, net::Addr addr) {
    core::detail::Wakeups wake;
    std::lock_guard lk(mu_);
    if (end_ || closed_) return;
    held_ += data.size();
    items_.push_back(Item{{data.begin(), data.end()}, std::move(addr)});
    readers_.TakeAll(wake);
  }
  // Nothing more comes. ErrEOF: the client ended the session, what is held
  // is still taken; any other error aborts it and drops what is held.
  void End(const Error& err) {
    core::detail::Wakeups wake;
    std::lock_guard lk(mu_);
    if (end_ && !end_.Is(ErrEOF)) return;
    end_ = err;
    if (!err.Is(ErrEOF)) Drop();
    readers_.TakeAll(wake);
    room_.TakeAll(wake);
  }
  // The consumer is gone: reads fail with ErrClosed, pushes are dropped.
  void Close() {
    core::detail::Wakeups wake;
    std::lock_guard lk(mu_);
    closed_ = true;
    Drop();
    readers_.TakeAll(wake);
    room_.TakeAll(wake);
  }
  void SetDeadline(net::Deadline t) {
    core::detail::Wakeups wake;
    std::lock_guard lk(mu_);
    deadline_ = t;
    readers_.TakeAll(wake);
  }

  // The next item; else ErrClosed, the end's error, ErrDeadlineExceeded, or
  // ErrContextCanceled when the wait is cancelled.
  Task<Result<Item>> Next() {
    for (;;) {
      net::Deadline deadline;
      {
        core::detail::Wakeups wake;  // resumed after the lock is released
        std::lock_guard lk(mu_);
        if (closed_) co_return ErrClosed;
        if (!items_.empty()) {
          Item it = std::move(items_.front());
          items_.pop_front();
          held_ -= it.data.size();
          room_.TakeAll(wake);
          co_return std::move(it);
        }
        if (end_) co_return end_;
        deadline = deadline_;
      }
      if (deadline != net::Deadline{} && std::chrono::steady_clock::now() >= deadline) {
        co_return ErrDeadlineExceeded;
      }
      auto ready = [this, deadline] { return closed_ || !items_.empty() || end_ || deadline_ != deadline; };
      Task<bool> waiting = WaitUntil(readers_, mu_, deadline, ready);
      const bool woke = co_await std::move(waiting);
      if (!woke) co_return ErrContextCanceled;
    }
  }

 private:
  void Drop() {
    items_.clear();
    held_ = 0;
  }

  std::mutex mu_;
  std::deque<Item> items_;
  size_t held_ = 0;
  Error end_;
  bool closed_ = false;
  net::Deadline deadline_{};
  core::detail::WaiterList readers_, room_;
};

struct Session {
  uint16_t id = 0;
  bool udp = false;
  net::Addr dest;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
};
using SessionPtr = std::shared_ptr<Session>;

// A TCP sub-connection as the handler sees it: one end of a pipe whose
// other end the server feeds and drains, with the outer connection's
// addresses.
class SubConn final : public net::WrapperConn {
 public:
  SubConn(net::ConnPtr pipe, net::Addr local, net::Addr remote)
      : net::WrapperConn(std::move(pipe)), local_(std::move(local)), remote_(std::move(remote)) {}
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  const net::Addr local_, remote_;
};

class MuxServer;

// A UDP sub-connection: reads take the session's datagrams, writes send
// Keep frames naming the reply's source. Writes run on the outer
// connection's executor (the handler gets it behind a ThreadSafePacketConn).
class MuxPacketConn final : public net::PacketConn {
 public:
  MuxPacketConn(std::shared_ptr<MuxServer> server, SessionPtr session);

  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override;
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;
  Error Close() override {
    closed_.store(true);
    session_->inbox->Close();
    return Error();
  }
  Error SetReadDeadline(net::Deadline t) override {
    session_->inbox->SetDeadline(t);
    return Error();
  }
  // A frame is never cut: the deadline fails writes that start after it.
  Error SetWriteDeadline(net::Deadline t) override {
    write_deadline_.store(t.time_since_epoch().count());
    return Error();
  }
  net::Addr LocalAddr() const override;
  Executor GetExecutor() const override;

 private:
  const std::shared_ptr<MuxServer> server_;
  const SessionPtr session_;
  std::atomic<bool> closed_{false};
  std::atomic<net::Deadline::rep> write_deadline_{0};
};

class MuxServer final : public std::enable_shared_from_this<MuxServer> {
 public:
  MuxServer(net::ConnPtr conn, MuxServerHandler handler, TaskGroup& tasks)
      : conn_(std::move(conn)), ex_(conn_->GetExecutor()), handler_(std::move(handler)), tasks_(tasks) {}

  // Reads frames until the connection ends, then ends every session and
  // cancels what still runs. Why it ended goes to Result().
  Task<void> Run() {
    Error err = co_await ReadLoop();
    done_ = true;
    for (auto& [id, s] : sessions_) s->inbox->End(ErrClosed);
    sessions_.clear();
    (void)conn_->Close();  // sub-connections cannot go on without it
    result_ = err;
    tasks_.Cancel();
  }
  const Error& Outcome() const { return result_; }

  // One frame out; frames of all sessions take turns. On the connection's
  // executor.
  Task<Error> Send(std::span<const uint8_t> frame) {
    AsyncMutex::Guard turn = co_await write_mu_.ScopedLock();
    if (!turn.Owns()) co_return ErrContextCanceled;
    if (write_err_) co_return write_err_;
    IoResult w = co_await conn_->Write(frame);
    if (w.err) {
      write_err_ = w.err;
      (void)conn_->Close();  // the stream of frames is broken: end the reader too
    }
    co_return w.err;
  }

  const net::ConnPtr& OuterConn() const { return conn_; }
  const Executor& GetExecutor() const { return ex_; }

 private:
  Task<Error> ReadLoop() {
    XUDPDecoder frames;
    int empty = 0;  // reads in a row that brought nothing
    for (;;) {
      IoResult r = co_await conn_->Read(frames.Space());
      XUDPDecoder::Out out = frames.Commit(r.n);
      if (out.err) co_return ErrMuxBadFrame;
      if (out.frame) {
        Error e = co_await Handle(*out.frame);
        if (e) co_return e;
      }
      if (r.err) {
        if (!r.err.Is(ErrEOF)) co_return r.err;
        Error end = frames.EndOfStream();
        co_return end.Is(ErrEOF) ? Error() : end;
      }
      empty = r.n == 0 && !out.frame ? empty + 1 : 0;
      if (empty == 100) co_return net::ErrNoProgress;
    }
  }

  Task<Error> Handle(const XUDPDecoder::Frame& f) {
    if (f.status == kMuxStatusKeepAlive) co_return Error();
    std::optional<MuxMeta> m = ParseMuxMeta(f.meta);
    if (!m) co_return ErrMuxBadFrame;
    switch (m->Status) {
      case kMuxStatusNew: {
        if (auto it = sessions_.find(m->SessionID); it != sessions_.end()) {
          // The id is taken again: the old session is over.
          it->second->inbox->End(ErrClosed);
          sessions_.erase(it);
        }
        auto s = std::make_shared<Session>();
        s->id = m->SessionID;
        s->udp = m->Network == kMuxNetworkUDP;
        s->dest = m->Target;
        sessions_[s->id] = s;
        if (s->udp) {
          StartFlow(s, m->GlobalID);
        } else {
          StartStream(s);
        }
        co_await Deliver(*s, *m, f);
        co_return Error();
      }
      case kMuxStatusKeep: {
        auto it = sessions_.find(m->SessionID);
        if (it == sessions_.end()) {
          ReplyEnd(m->SessionID);
          co_return Error();
        }
        SessionPtr s = it->second;
        co_await Deliver(*s, *m, f);
        co_return Error();
      }
      case kMuxStatusEnd: {
        auto it = sessions_.find(m->SessionID);
        if (it == sessions_.end()) co_return Error();
        SessionPtr s = it->second;
        co_await Deliver(*s, *m, f);
        // A stream's input ends (or, with the error option, the stream is
        // aborted); a flow simply ends.
        const bool abort = (m->Option & kMuxOptionError) && !s->udp;
        s->inbox->End(abort ? ErrClosed : ErrEOF);
        co_return Error();
      }
      default:
        co_return ErrMuxBadFrame;
    }
  }

  // Hands a frame's data to its session, waiting while the session is full.
  Task<void> Deliver(Session& s, const MuxMeta& m, const XUDPDecoder::Frame& f) {
    if (!f.has_data || (!s.udp && f.data.empty())) co_return;
    const bool room = co_await s.inbox->WaitRoom();
    if (!room) co_return;  // cancelled: the loop ends
    net::Addr to;
    if (s.udp) to = m.Network == kMuxNetworkUDP ? m.Target : s.dest;
    s.inbox->Push(f.data, std::move(to));
  }

  // A Keep frame for a session that is gone: tell the client to end it. The
  // reader does not wait for the write; while one such answer is under way,
  // others are skipped (the client's next frame for it gets one).
  void ReplyEnd(uint16_t id) {
    if (end_reply_pending_) return;
    end_reply_pending_ = true;
    tasks_.SpawnFn(ex_, [self = shared_from_this(), id]() -> Task<void> {
      struct Clear {
        MuxServer& s;
        ~Clear() { s.end_reply_pending_ = false; }
      } clear{*self};
      (void)co_await self->SendEnd(id, true);  // a failed write ends the connection anyway
    });
  }

  Task<Error> SendEnd(uint16_t id, bool error) {
    std::vector<uint8_t> f;
    MuxMeta m;
    m.SessionID = id;
    m.Status = kMuxStatusEnd;
    m.Option = error ? kMuxOptionError : 0;
    (void)AppendMuxFrame(f, m);  // no target, no data: cannot fail
    co_return co_await Send(f);
  }

  // Forgets s unless its id was taken again. True when it was still there.
  bool Forget(const SessionPtr& s) {
    auto it = sessions_.find(s->id);
    if (it == sessions_.end() || it->second != s) return false;
    sessions_.erase(it);
    return true;
  }

  void StartStream(const SessionPtr& s) {
    std::pair<net::ConnPtr, net::ConnPtr> ends = net::Pipe(ex_);
    net::ConnPtr ours = std::move(ends.first), theirs = std::move(ends.second);
    auto self = shared_from_this();
    // Client to handler: what the session's frames carried, in order.
    tasks_.SpawnFn(ex_, [s, ours]() -> Task<void> {
      for (;;) {
        Result<Inbox::Item> it = co_await s->inbox->Next();
        if (!it.ok()) {
          if (it.error().Is(ErrEOF)) {
            (void)ours->CloseWrite();  // the handler reads end of stream
          } else {
            (void)ours->Close();
          }
          co_return;
        }
        IoResult w = co_await ours->Write(it->data);
        if (w.err) {
          s->inbox->Close();  // the handler is gone: drop the rest
          co_return;
        }
      }
    });
    // Handler to client: Keep frames, then End.
    tasks_.SpawnFn(ex_, [self, s, ours]() -> Task<void> {
      std::vector<uint8_t> f(8 + kDownChunk);
      const uint8_t head[6] = {0, 4, static_cast<uint8_t>(s->id >> 8), static_cast<uint8_t>(s->id), kMuxStatusKeep,
                               kMuxOptionData};
      std::memcpy(f.data(), head, sizeof(head));
      Error err;
      for (;;) {
        IoResult r = co_await ours->Read(std::span(f).subspan(8));
        if (r.n > 0) {
          f[6] = static_cast<uint8_t>(r.n >> 8);
          f[7] = static_cast<uint8_t>(r.n);
          Error e = co_await self->Send(std::span(f).first(8 + r.n));
          if (e) {
            err = e;
            break;
          }
        }
        if (r.err) {
          err = r.err;
          break;
        }
      }
      if (self->Forget(s) && !self->done_) (void)co_await self->SendEnd(s->id, !err.Is(ErrEOF));
      (void)ours->Close();
    });
    tasks_.SpawnFn(ex_, [self, s, theirs]() -> Task<void> {
      auto sub = std::make_shared<SubConn>(theirs, self->conn_->LocalAddr(), self->conn_->RemoteAddr());
      Task<Error> handled = self->handler_.NewConnection(std::move(sub), s->dest);
      Error err = co_await std::move(handled);
      (void)theirs->Close();  // the handler is done with it
      if (err && self->handler_.NewError) self->handler_.NewError(err);
    });
  }

  void StartFlow(const SessionPtr& s, std::optional<std::array<uint8_t, 8>> globalID) {
    auto self = shared_from_this();
    auto pc = std::make_shared<MuxPacketConn>(self, s);
    tasks_.SpawnFn(ex_, [self, s, pc, globalID]() -> Task<void> {
      Task<Error> handled =
          self->handler_.NewPacketConnection(net::packet::NewThreadSafePacketConn(pc), s->dest, globalID);
      Error err = co_await std::move(handled);
      (void)pc->Close();
      if (self->Forget(s) && !self->done_) (void)co_await self->SendEnd(s->id, false);
      if (err && self->handler_.NewError) self->handler_.NewError(err);
    });
  }

  const net::ConnPtr conn_;
  const Executor ex_;
  const MuxServerHandler handler_;
  TaskGroup& tasks_;  // ServeMux's, which outlives every spawn (all come from Run)

  // Touched on ex_ only.
  std::unordered_map<uint16_t, SessionPtr> sessions_;
  bool done_ = false;
  bool end_reply_pending_ = false;
  Error result_;

  AsyncMutex write_mu_;
  Error write_err_;  // under write_mu_
};

MuxPacketConn::MuxPacketConn(std::shared_ptr<MuxServer> server, SessionPtr session)
    : server_(std::move(server)), session_(std::move(session)) {}

Task<net::PacketResult> MuxPacketConn::ReadFrom(std::span<uint8_t> p) {
  Result<Inbox::Item> it = co_await session_->inbox->Next();
  if (!it.ok()) co_return net::PacketResult{0, {}, it.error()};
  const size_t n = std::min(p.size(), it->data.size());
  if (n > 0) std::memcpy(p.data(), it->data.data(), n);
  co_return net::PacketResult{n, std::move(it->addr), {}};
}

Task<IoResult> MuxPacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  if (closed_.load()) co_return IoResult{0, ErrClosed};
  const net::Deadline dl{net::Deadline::duration(write_deadline_.load())};
  if (dl != net::Deadline{} && std::chrono::steady_clock::now() >= dl) co_return IoResult{0, ErrDeadlineExceeded};
  MuxMeta m;
  m.SessionID = session_->id;
  m.Status = kMuxStatusKeep;
  m.Option = kMuxOptionData;
  if (addr.IsValid()) {
    m.Network = kMuxNetworkUDP;
    m.Target = addr;
  }
  std::vector<uint8_t> f;
  if (Error e = AppendMuxFrame(f, m, p)) co_return IoResult{0, e};
  Error err = co_await server_->Send(f);
  co_return IoResult{err ? 0 : p.size(), err};
}

net::Addr MuxPacketConn::LocalAddr() const { return server_->OuterConn()->LocalAddr(); }
Executor MuxPacketConn::GetExecutor() const { return server_->GetExecutor(); }

// Small frames of many sub-connections share the connection (a reply of a
// few bytes, an End right after it): with Nagle's algorithm on, each would
// wait behind the client's delayed acknowledgement of the one before, tens
// of milliseconds per request. Off on the socket underneath, when there is one.
void SetNoDelay(const net::ConnPtr& conn) {
  for (net::ConnPtr c = conn; c; c = c->Upstream()) {
    if (const int fd = c->NativeHandle(); fd >= 0) {
      const int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));  // a socket that refuses keeps Nagle
      return;
    }
  }
}

}  // namespace

Task<Error> ServeMux(net::ConnPtr conn, MuxServerHandler handler) {
  SetNoDelay(conn);
  TaskGroup tasks("mux.cool server");
  auto server = std::make_shared<MuxServer>(conn, std::move(handler), tasks);
  tasks.SpawnFn(conn->GetExecutor(), [server]() -> Task<void> { co_await server->Run(); });
  co_await tasks.JoinOrCancel();
  (void)conn->Close();
  co_return server->Outcome();
}

}  // namespace core::transport::vmess
