/*
 * Carries many streams over one connection, as smux or yamux frames or as HTTP/2 CONNECT requests.
 * In a FramedSession, stream calls queue frames in out_ and leave the connection to two loops:
 * WriteLoop swaps that buffer out and sends it, while ReadLoop decodes incoming bytes and lets
 * HandleFrame file them into each StreamState for its readers. One mutex guards this state, and
 * tasks wait on waiter lists whose conditions are tested under it. The first error recorded ends
 * the session and wakes the waiters. The h2mux sessions leave framing to the http2 code and wrap
 * each request as an H2Stream.
 */
#include "core/transport/mux/session.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/net/byte_ring.h"
#include "core/common/net/http2/client.h"
#include "core/common/net/http2/server.h"
#include "core/common/sync.h"

namespace core::transport::mux {

const Error ErrSessionClosed = Error::New("mux: session closed");
// Set when a yamux peer sends RST; the packet connection in server.cc reads it as the normal end
// of a UDP flow.
const Error ErrStreamReset = Error::New("mux: stream reset");
const Error ErrKeepAliveTimeout = Error::NewTimeout("mux: keep-alive timed out");
const Error ErrGoingAway = Error::New("mux: session going away");

namespace {

using namespace asio::experimental::awaitable_operators;
using core::detail::WaiterList;
using core::detail::Wakeups;

const Error ErrWaitCancelled = Error::New("operation cancelled");

// Largest data frame we send; smux peers read up to 65535, yamux peers up to
// the window.
constexpr size_t kMaxFrameData = 32 * 1024;
// Frames queued for the writer before stream writers wait.
constexpr size_t kMaxQueued = 1 << 20;
// smux: unread bytes of all streams before the reader stops taking frames.
constexpr size_t kSmuxMaxBuffered = 4 << 20;

// Waits on list until pred holds (under mu), the deadline passes or the wait
// is cancelled. Returns false only when cancelled.
template <class Pred>
Task<bool> WaitWithTimer(WaiterList& list, std::mutex& mu, net::Deadline deadline, Pred pred) {
  // The || operator ends with the side that finishes first and cancels the other. A timer that
  // wins still gives true, and the caller's loop finds the deadline passed on its next turn.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  Task<bool> wait = list.Wait(mu, pred);
  auto timed = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto r = co_await (std::move(wait) || std::move(timed));
  if (r.index() == 1) co_return true;  // the caller sees the deadline
  co_return std::get<0>(r);
}
// A zero deadline means none, and that case hands back the list's own task without a timer. This
// is a plain function, not a coroutine, so list and mu have to outlive the returned task.
template <class Pred>
Task<bool> WaitUntil(WaiterList& list, std::mutex& mu, net::Deadline deadline, Pred pred) {
  if (deadline == net::Deadline{}) return list.Wait(mu, std::move(pred));  // no frame of its own
  return WaitWithTimer(list, mu, deadline, std::move(pred));
}

bool Passed(net::Deadline d) { return d != net::Deadline{} && std::chrono::steady_clock::now() >= d; }

// Binds a stream to the worker that opens or accepts it, and to the fallback when the caller runs
// on none.
Executor CallerExecutor(const Executor& fallback) {
  if (std::optional<Executor> w = CurrentWorker()) return *w;
  return fallback;
}

// State of one framed stream, guarded by its session's mutex.
struct StreamState {
  // Shared by the session's map and the FramedStream, so the state outlives its removal from the
  // map in StreamClose.
  explicit StreamState(uint32_t id) : id(id) {}
  const uint32_t id;
  net::ByteRing in;
  bool eof = false;         // the peer sent FIN
  bool fin_sent = false;    // we sent FIN (or RST)
  bool closed = false;      // closed here
  Error err;                // reset, or the session's end
  // Shrinks with each data frame queued and grows with the peer's window updates.
  uint32_t send_window = kYamuxInitialWindow;  // yamux: what the peer lets us send
  uint32_t unacked = 0;     // yamux: bytes read since the last window update
  net::Deadline read_deadline{}, write_deadline{};
  WaiterList readers;
  WaiterList writers;       // yamux: writers waiting for window
};

class FramedSession;

class FramedStream final : public net::Conn {
 public:
  FramedStream(std::shared_ptr<FramedSession> s, std::shared_ptr<StreamState> st, Executor ex)
      : s_(std::move(s)), st_(std::move(st)), ex_(std::move(ex)) {}
  // Dropping the last reference closes the stream, so an abandoned one still tells the peer and
  // leaves the session's map.
  ~FramedStream() override { (void)Close(); }

  Task<IoResult> Read(std::span<uint8_t> p) override;
  Task<IoResult> Write(std::span<const uint8_t> p) override;
  Error Close() override;
  bool SupportsCloseWrite() const override { return true; }
  Error CloseWrite() override;
  Error SetReadDeadline(net::Deadline t) override;
  Error SetWriteDeadline(net::Deadline t) override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Executor GetExecutor() const override { return ex_; }

 private:
  std::shared_ptr<FramedSession> s_;
  std::shared_ptr<StreamState> st_;
  Executor ex_;
};

class FramedSession final : public Session, public std::enable_shared_from_this<FramedSession> {
 public:
  // Members are initialised in the order of their declaration, and clock_ reads options_, so
  // options_ has to stay above it. Clients number their streams 1, 3, 5 and servers 2, 4, 6, so
  // the two sides do not pick the same id.
  FramedSession(net::ConnPtr conn, Framing framing, bool client, SessionOptions options)
      : conn_(std::move(conn)),
        framing_(framing),
        client_(client),
        options_(std::move(options)),
        clock_(options_.clock ? options_.clock : RealTime()),
        decoder_(framing),
        next_id_(client ? 1 : 2) {}

  // Call once. Each task holds a reference, so the session lives until its loops return. Shutdown
  // waits for the reader and the writer and would not finish if they had not been started.
  void Start(TaskGroup& tasks) {
    const Executor ex = conn_->GetExecutor();
    auto self = shared_from_this();
    tasks.SpawnFn(ex, [self]() -> Task<void> { co_await self->ReadLoop(); });
    tasks.SpawnFn(ex, [self]() -> Task<void> { co_await self->WriteLoop(); });
    if (options_.KeepAliveInterval.count() > 0) {
      tasks.SpawnFn(ex, [self]() -> Task<void> { co_await self->KeepAliveLoop(); });
    }
  }

  // Done once the SYN is queued, without an answer from the peer. In yamux the SYN rides on a
  // window update with a delta of 0. Both refusals come before an id is used up.
  Task<Result<net::ConnPtr>> Open(ContextPtr ctx) override {
    (void)ctx;  // opening only queues a frame
    std::shared_ptr<StreamState> st;
    {
      // Declared before the lock, so it is destroyed after the mutex is released. Keep this order
      // wherever waiters are collected under mu_.
      Wakeups wake;
      std::lock_guard lk(mu_);
      if (err_) co_return err_;
      if (go_away_) co_return ErrGoingAway;
      const uint32_t id = next_id_;
      next_id_ += 2;
      st = std::make_shared<StreamState>(id);
      streams_.emplace(id, st);
      if (framing_ == Framing::kSmux) {
        (void)AppendSmuxFrame(out_, 1, kSmuxSyn, id);
      } else {
        AppendYamuxHeader(out_, kYamuxWindowUpdate, kYamuxSyn, id, 0);
      }
      writer_.TakeAll(wake);
    }
    co_return net::ConnPtr(std::make_shared<FramedStream>(shared_from_this(), st, CallerExecutor(conn_->GetExecutor())));
  }

  // Streams already queued are handed out even after the session has failed; the error shows once
  // the queue is empty. The loop checks again after a wake because another caller may have taken
  // the stream.
  Task<Result<net::ConnPtr>> Accept() override {
    std::shared_ptr<StreamState> st;
    auto ready = [this] { return !accepted_.empty() || !err_.IsNil(); };
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (!accepted_.empty()) {
          st = std::move(accepted_.front());
          accepted_.pop_front();
          break;
        }
        if (err_) co_return err_;
      }
      const bool woke = co_await accept_waiters_.Wait(mu_, ready);
      if (!woke) co_return ErrWaitCancelled;
    }
    co_return net::ConnPtr(std::make_shared<FramedStream>(shared_from_this(), st, CallerExecutor(conn_->GetExecutor())));
  }

  // A stream counts from its SYN, accepted or not, until it is closed on this side; a FIN or RST
  // from the peer does not remove it.
  int NumStreams() const override {
    std::lock_guard lk(mu_);
    return static_cast<int>(streams_.size());
  }
  // A go-away stops new streams while open ones carry on, so this can be false before IsClosed
  // turns true.
  bool CanTakeNewRequest() const override {
    std::lock_guard lk(mu_);
    return !err_ && !go_away_;
  }
  bool IsClosed() const override {
    std::lock_guard lk(mu_);
    return !err_.IsNil();
  }
  void Close() override { Fail(ErrSessionClosed); }
  // Closing makes both loops stop, and the last of them sets done_. The keep-alive task is not
  // waited for here.
  Task<void> Shutdown() override {
    Close();
    co_await done_.Wait();
  }

  // --- for the streams (under no lock) ---
  Task<IoResult> StreamRead(StreamState& st, std::span<uint8_t> p);
  Task<IoResult> StreamWrite(StreamState& st, std::span<const uint8_t> p);
  void StreamClose(StreamState& st);
  void StreamCloseWrite(StreamState& st);
  // Called after a deadline has changed. Waiting calls compare the stream's deadline with the one
  // they started with, so they return and wait again with the new one. A writer may be on either
  // of two lists, hence both are woken.
  void WakeStream(StreamState& st, bool writers) {
    Wakeups wake;
    std::lock_guard lk(mu_);
    st.readers.TakeAll(wake);
    if (writers) {
      st.writers.TakeAll(wake);
      send_waiters_.TakeAll(wake);
    }
  }
  std::mutex& Mutex() { return mu_; }
  const net::ConnPtr& Underlying() const { return conn_; }

 private:
  // Under mu_: the session ends with err; every stream and task sees it.
  void FailLocked(const Error& err, Wakeups& wake) {
    // The first error stays. It is copied to each stream because reads report the stream's own
    // err, and a stream already reset keeps its reason. The caller still has to close conn_ and
    // set closed_, which end a pending read and the keep-alive wait.
    if (err_) return;
    err_ = err;
    for (auto& [id, st] : streams_) {
      if (!st->err) st->err = err;
      st->readers.TakeAll(wake);
      st->writers.TakeAll(wake);
    }
    writer_.TakeAll(wake);
    send_waiters_.TakeAll(wake);
    reader_wait_.TakeAll(wake);
    accept_waiters_.TakeAll(wake);
  }
  void Fail(const Error& err) {
    {
      Wakeups wake;
      std::lock_guard lk(mu_);
      if (err_) return;
      FailLocked(err, wake);
    }
    (void)conn_->Close();  // ends the reader's pending read
    closed_.Set();
  }

  // Under mu_: a FIN (yamux: or RST) for st.
  void QueueFin(StreamState& st, bool reset) {
    // Lets one FIN or RST through per stream; a received RST sets fin_sent too, so nothing is sent
    // after it. The frame is only queued, so the caller has to wake the writer.
    if (st.fin_sent) return;
    st.fin_sent = true;
    if (framing_ == Framing::kSmux) {
      (void)AppendSmuxFrame(out_, 1, kSmuxFin, st.id);
    } else {
      AppendYamuxHeader(out_, kYamuxWindowUpdate, reset ? kYamuxRst : kYamuxFin, st.id, 0);
    }
  }

  Error HandleFrame(const Frame& f, Wakeups& wake);
  Task<void> ReadLoop();
  Task<void> WriteLoop();
  Task<void> KeepAliveLoop();

  friend class FramedStream;

  const net::ConnPtr conn_;
  const Framing framing_;
  const bool client_;
  const SessionOptions options_;
  const TimeSourcePtr clock_;
  FrameDecoder decoder_;  // reader task only

  mutable std::mutex mu_;
  Error err_;
  bool go_away_ = false;
  uint32_t next_id_;
  std::map<uint32_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> accepted_;
  std::vector<uint8_t> out_;   // frames for the writer
  size_t buffered_ = 0;        // smux: unread bytes of all streams
  uint32_t ping_sent_ = 0;     // yamux: the ping waiting for its answer, 0: none
  uint32_t ping_id_ = 0;
  WaiterList writer_;          // the writer task, waiting for frames
  WaiterList send_waiters_;    // stream writers, waiting for queue room or window
  WaiterList reader_wait_;     // the reader task, waiting for smux buffer room
  WaiterList accept_waiters_;
  Event closed_;               // set once the session has ended
  Event done_;                 // set once the reader and writer have returned
  // Matches the number of loops with an Ended guard; another such loop would need a higher start
  // value.
  std::atomic<int> loops_{2};
};

// Runs under mu_ and leaves the waking to the caller. An error returned here ends the whole
// session, so it is kept for protocol violations.
Error FramedSession::HandleFrame(const Frame& f, Wakeups& wake) {
  auto find = [this](uint32_t id) -> StreamState* {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  };
  if (framing_ == Framing::kSmux) {
    switch (f.type) {
      case kSmuxSyn:
        // Clients ignore a SYN, and a repeated id leaves the existing stream as it is.
        if (!client_ && !find(f.stream_id)) {
          auto st = std::make_shared<StreamState>(f.stream_id);
          streams_.emplace(f.stream_id, st);
          accepted_.push_back(std::move(st));
          accept_waiters_.TakeAll(wake);
        }
        break;
      case kSmuxFin:
        if (StreamState* st = find(f.stream_id)) {
          st->eof = true;
          st->readers.TakeAll(wake);
        }
        break;
      case kSmuxPsh:
        // Data for an unknown or finished stream is dropped and not counted, so that buffered_
        // matches the unread bytes that reads and closes take off again.
        if (StreamState* st = find(f.stream_id); st && !st->closed && !st->eof) {
          st->in.Append(f.payload);
          buffered_ += f.payload.size();
          st->readers.TakeAll(wake);
        }
        break;
      default: break;  // NOP; UPD belongs to version 2, which we do not speak
    }
    return Error();
  }
  switch (f.type) {
    case kYamuxPing:
      // A ping is answered with its own value. An answer counts only when it carries the id of the
      // ping still waiting, so a late one cannot clear a newer ping.
      if (f.flags & kYamuxSyn) {
        AppendYamuxHeader(out_, kYamuxPing, kYamuxAck, 0, f.value);
        writer_.TakeAll(wake);
      } else if ((f.flags & kYamuxAck) && f.value == ping_sent_) {
        ping_sent_ = 0;
      }
      return Error();
    case kYamuxGoAway:
      go_away_ = true;
      return Error();
    default: break;
  }
  StreamState* st = find(f.stream_id);
  // One yamux frame can do several things, so a SYN does not return here: the same frame may also
  // add window or bring data, and then end the stream through its FIN or RST flag.
  if (f.flags & kYamuxSyn) {
    if (client_ || st) return ErrBadFrame;  // servers do not open streams to us
    auto made = std::make_shared<StreamState>(f.stream_id);
    st = made.get();
    streams_.emplace(f.stream_id, made);
    accepted_.push_back(std::move(made));
    accept_waiters_.TakeAll(wake);
    AppendYamuxHeader(out_, kYamuxWindowUpdate, kYamuxAck, f.stream_id, 0);
    writer_.TakeAll(wake);
  }
  if (!st) return Error();  // a stream closed here: its late frames are dropped
  if (f.type == kYamuxWindowUpdate) {
    // The value is added to what is left: a window of 500 and an update of 1000 let 1500 bytes be
    // queued.
    st->send_window += f.value;
    st->writers.TakeAll(wake);
  } else if (!f.payload.empty()) {
    // Our receive window: what we granted minus what is unread or unacknowledged.
    if (st->in.Size() + st->unacked + f.payload.size() > kYamuxInitialWindow) return ErrBadFrame;
    if (!st->eof) st->in.Append(f.payload);
    st->readers.TakeAll(wake);
  }
  if (f.flags & kYamuxFin) {
    st->eof = true;
    st->readers.TakeAll(wake);
  }
  if (f.flags & kYamuxRst) {
    // Data received before the reset stays readable, as StreamRead looks at the buffer first.
    // Setting fin_sent makes writes fail and keeps a later close from sending a frame.
    if (!st->err) st->err = ErrStreamReset;
    st->fin_sent = true;
    st->readers.TakeAll(wake);
    st->writers.TakeAll(wake);
    send_waiters_.TakeAll(wake);
  }
  return Error();
}

Task<void> FramedSession::ReadLoop() {
  // A guard, so that the count drops on early returns and exceptions alike.
  struct Ended {
    FramedSession* s;
    ~Ended() {
      if (--s->loops_ == 0) s->done_.Set();
    }
  } ended{this};
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    IoResult r = co_await conn_->Read(buf);
    size_t at = 0;
    // One read may hold several frames or part of one. Feed reports how many bytes it used and
    // gives at most one frame per call, so the rest is fed again. Bytes that arrive together with
    // a read error are handled before that error.
    while (at < r.n) {
      bool stall = false;
      bool failed = false;
      {
        Wakeups wake;
        std::lock_guard lk(mu_);
        if (err_) co_return;
        FrameDecoder::Out out = decoder_.Feed(std::span(buf).subspan(at, r.n - at));
        at += out.used;
        Error err = out.err;
        if (!err && out.has_frame) err = HandleFrame(out.frame, wake);
        if (err) {
          FailLocked(err, wake);
          failed = true;
        }
        // smux frames here carry no window, so the only brake is to stop reading the connection.
        // That holds up all its streams until enough has been read, or a stream with unread data
        // is closed. Yamux is held by its windows instead.
        stall = framing_ == Framing::kSmux && buffered_ >= kSmuxMaxBuffered;
      }
      if (failed) {
        (void)conn_->Close();
        closed_.Set();
        co_return;
      }
      if (stall) {
        auto room = [this] { return buffered_ < kSmuxMaxBuffered || !err_.IsNil(); };
        const bool woke = co_await reader_wait_.Wait(mu_, room);
        if (!woke) {
          Fail(ErrSessionClosed);
          co_return;
        }
      }
    }
    if (r.err) {
      Fail(r.err.Is(ErrEOF) ? decoder_.EndOfStream() : r.err);
      co_return;
    }
  }
}

Task<void> FramedSession::WriteLoop() {
  struct Ended {
    FramedSession* s;
    ~Ended() {
      if (--s->loops_ == 0) s->done_.Set();
    }
  } ended{this};
  std::vector<uint8_t> sending;
  auto ready = [this] { return !out_.empty() || !err_.IsNil(); };
  for (;;) {
    // Frames queued while the last write was out go at once, without a
    // wait. Otherwise the writer first lets the stream writers that the last
    // write woke run, so that their frames share the next write.
    bool queued;
    {
      std::lock_guard lk(mu_);
      queued = ready();
    }
    if (!queued) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      std::lock_guard lk(mu_);
      queued = ready();
    }
    if (!queued) {
      const bool woke = co_await writer_.Wait(mu_, ready);
      if (!woke) {
        Fail(ErrSessionClosed);
        co_return;
      }
    }
    {
      Wakeups wake;
      std::lock_guard lk(mu_);
      // Frames still queued when the session has failed are dropped. Otherwise the swap empties
      // the queue in one step, so the write runs without the lock while streams queue more, and
      // the writers held by a full queue are woken.
      if (err_) co_return;
      sending.swap(out_);
      send_waiters_.TakeAll(wake);
    }
    // A waker that queued nothing (a close whose FIN went out before) leaves
    // nothing to send: an empty write would wait on some connections.
    if (sending.empty()) continue;
    IoResult r = co_await conn_->Write(sending);
    if (r.err) {
      Fail(r.err);
      co_return;
    }
    // Has to be empty before the next swap, or the bytes just sent would go back into the queue.
    // Its storage is reused there.
    sending.clear();
  }
}

Task<void> FramedSession::KeepAliveLoop() {
  for (;;) {
    // Waiting on closed_ too lets the task end with the session instead of after a full interval;
    // index 0 is that side.
    auto r = co_await (closed_.Wait() || clock_->Sleep(options_.KeepAliveInterval));
    if (r.index() == 0) co_return;
    Wakeups wake;
    std::lock_guard lk(mu_);
    if (err_) co_return;
    // A NOP asks for no answer, so smux keep-alives do not time out here. A yamux ping has one
    // interval to be answered: with 30 seconds, a ping sent at 30 and still waiting at 60 fails
    // the session.
    if (framing_ == Framing::kSmux) {
      (void)AppendSmuxFrame(out_, 1, kSmuxNop, 0);
    } else {
      if (ping_sent_ != 0) {
        FailLocked(ErrKeepAliveTimeout, wake);
        (void)conn_->Close();
        closed_.Set();
        co_return;
      }
      // 0 stands for no ping waiting, so the counter skips it: after 0xFFFFFFFF the first
      // increment gives 0 and the second gives 1.
      ping_sent_ = ++ping_id_ == 0 ? ++ping_id_ : ping_id_;
      AppendYamuxHeader(out_, kYamuxPing, kYamuxSyn, 0, ping_sent_);
    }
    writer_.TakeAll(wake);
  }
}

// The order of the checks matters. A local close hides unread data, but otherwise buffered bytes
// come first, ahead of EOF, a reset, a session error and even a passed deadline, which show only
// once the buffer is empty.
Task<IoResult> FramedSession::StreamRead(StreamState& st, std::span<uint8_t> p) {
  if (p.empty()) co_return IoResult{};
  for (;;) {
    net::Deadline deadline;
    {
      Wakeups wake;
      std::lock_guard lk(mu_);
      if (st.closed) co_return IoResult{0, ErrClosed};
      if (st.in.Size() > 0) {
        const size_t n = st.in.Take(p);
        if (framing_ == Framing::kSmux) {
          buffered_ -= n;
          if (buffered_ < kSmuxMaxBuffered) reader_wait_.TakeAll(wake);
        } else if (!err_) {
          st.unacked += static_cast<uint32_t>(n);
          // Window is given back in batches to save frames: with reads of a quarter of the initial
          // window each, the second one sends an update for half. unacked then returns to 0,
          // because HandleFrame counts it as window the peer does not have yet.
          if (st.unacked >= kYamuxInitialWindow / 2) {
            AppendYamuxHeader(out_, kYamuxWindowUpdate, 0, st.id, st.unacked);
            st.unacked = 0;
            writer_.TakeAll(wake);
          }
        }
        co_return IoResult{n, {}};
      }
      if (st.eof) co_return IoResult{0, ErrEOF};
      if (st.err) co_return IoResult{0, st.err};
      deadline = st.read_deadline;
    }
    if (Passed(deadline)) co_return IoResult{0, ErrDeadlineExceeded};
    StreamState* s = &st;
    auto ready = [s, deadline] {
      return s->closed || s->in.Size() > 0 || s->eof || s->err || s->read_deadline != deadline;
    };
    Task<bool> waiting = WaitUntil(st.readers, mu_, deadline, ready);
    const bool woke = co_await std::move(waiting);
    if (!woke) co_return IoResult{0, ErrWaitCancelled};
  }
}

// Success means that the bytes were queued, not that they were sent. On an error the count says
// how many were queued before it. An empty write returns at once without looking at the stream's
// state.
Task<IoResult> FramedSession::StreamWrite(StreamState& st, std::span<const uint8_t> p) {
  size_t done = 0;
  while (done < p.size()) {
    net::Deadline deadline;
    {
      Wakeups wake;
      std::lock_guard lk(mu_);
      Error err;
      if (st.closed) {
        err = ErrClosed;
      } else if (st.fin_sent) {
        // fin_sent comes from closing the write side here or from the peer's RST. st.err tells
        // them apart: a reset is reported as such, while a write after CloseWrite on a live
        // session gives ErrClosed.
        err = st.err ? st.err : ErrClosed;
      } else if (err_) {
        err = err_;
      } else if (Passed(st.write_deadline)) {
        err = ErrDeadlineExceeded;
      }
      if (err) co_return IoResult{done, err};
      size_t n = std::min(p.size() - done, kMaxFrameData);
      // With 70000 bytes left and a window of 40000, the first turn queues 32768, the second 7232,
      // and then n is 0 and the writer waits.
      if (framing_ == Framing::kYamux) n = std::min<size_t>(n, st.send_window);
      if (n > 0 && out_.size() < kMaxQueued) {
        const auto piece = p.subspan(done, n);
        if (framing_ == Framing::kSmux) {
          (void)AppendSmuxFrame(out_, 1, kSmuxPsh, st.id, piece);
        } else {
          AppendYamuxHeader(out_, kYamuxData, 0, st.id, static_cast<uint32_t>(n));
          out_.insert(out_.end(), piece.begin(), piece.end());
          st.send_window -= static_cast<uint32_t>(n);
        }
        done += n;
        writer_.TakeAll(wake);
        continue;
      }
      deadline = st.write_deadline;
    }
    // A writer out of window waits on its own stream, so that a window
    // update wakes only its stream; one held by the queue waits for the writer.
    StreamState* s = &st;
    // Read again under the lock, since the state may have changed after the block above. It
    // selects both the list and the condition, which have to agree, or a wake-up could go to the
    // wrong list.
    bool for_window;
    {
      std::lock_guard lk(mu_);
      for_window = framing_ == Framing::kYamux && st.send_window == 0;
    }
    auto ready = [this, s, deadline, for_window] {
      return s->closed || s->fin_sent || !err_.IsNil() || s->write_deadline != deadline ||
             (for_window ? s->send_window > 0 : out_.size() < kMaxQueued);
    };
    Task<bool> waiting = WaitUntil(for_window ? st.writers : send_waiters_, mu_, deadline, ready);
    const bool woke = co_await std::move(waiting);
    if (!woke) co_return IoResult{done, ErrWaitCancelled};
  }
  co_return IoResult{done, {}};
}

// A second close returns at once. Unread bytes are taken off buffered_ before the buffer is
// cleared, otherwise the smux total would stay too high and the reader could stall. Erasing the id
// makes HandleFrame drop late frames. Data queued earlier still goes out ahead of the FIN.
void FramedSession::StreamClose(StreamState& st) {
  Wakeups wake;
  std::lock_guard lk(mu_);
  if (st.closed) return;
  st.closed = true;
  if (framing_ == Framing::kSmux) {
    buffered_ -= st.in.Size();
    reader_wait_.TakeAll(wake);
  }
  st.in.Clear();
  if (!err_) {
    // A yamux stream whose peer may still send is reset, so that it stops.
    QueueFin(st, framing_ == Framing::kYamux && !st.eof);
    writer_.TakeAll(wake);
  }
  streams_.erase(st.id);
  st.readers.TakeAll(wake);
  st.writers.TakeAll(wake);
  send_waiters_.TakeAll(wake);
}

// Ends the sending side only: the stream stays in streams_ and can still be read. Blocked writers
// wake and fail, because fin_sent is now set.
void FramedSession::StreamCloseWrite(StreamState& st) {
  Wakeups wake;
  std::lock_guard lk(mu_);
  if (st.closed || err_ || st.fin_sent) return;
  QueueFin(st, false);
  writer_.TakeAll(wake);
  st.writers.TakeAll(wake);
  send_waiters_.TakeAll(wake);
}

Task<IoResult> FramedStream::Read(std::span<uint8_t> p) { return s_->StreamRead(*st_, p); }
Task<IoResult> FramedStream::Write(std::span<const uint8_t> p) { return s_->StreamWrite(*st_, p); }
Error FramedStream::Close() {
  s_->StreamClose(*st_);
  return Error();
}
Error FramedStream::CloseWrite() {
  s_->StreamCloseWrite(*st_);
  return Error();
}
// The inner block releases the mutex before WakeStream locks it again; std::mutex must not be
// locked twice by one thread. SetWriteDeadline does the same.
Error FramedStream::SetReadDeadline(net::Deadline t) {
  {
    std::lock_guard lk(s_->Mutex());
    st_->read_deadline = t;
  }
  s_->WakeStream(*st_, false);
  return Error();
}
Error FramedStream::SetWriteDeadline(net::Deadline t) {
  {
    std::lock_guard lk(s_->Mutex());
    st_->write_deadline = t;
  }
  s_->WakeStream(*st_, true);
  return Error();
}
net::Addr FramedStream::LocalAddr() const { return s_->Underlying()->LocalAddr(); }
net::Addr FramedStream::RemoteAddr() const { return s_->Underlying()->RemoteAddr(); }

// --- h2mux ---

class H2Stream final : public net::Conn {
 public:
  // Serves both ends: s is the side that is read and body the side that is written. On a client
  // these are the response and the request body, on a server the request body and the response.
  H2Stream(net::http2::StreamPtr s, net::http2::BodyPipePtr body, net::ConnPtr under, Executor ex)
      : s_(std::move(s)), body_(std::move(body)), under_(std::move(under)), ex_(std::move(ex)) {}
  ~H2Stream() override { (void)Close(); }

  Task<IoResult> Read(std::span<uint8_t> p) override {
    if (closed_) co_return IoResult{0, ErrClosed};
    if (p.empty()) co_return IoResult{};
    // The deadline is taken once, at the start of the call, here and in Write; one set later
    // applies to the next call.
    const net::Deadline deadline = read_deadline_;
    if (deadline == net::Deadline{}) {
      Task<IoResult> read = s_->Read(Context::Background(), p);
      co_return co_await std::move(read);
    }
    if (Passed(deadline)) co_return IoResult{0, ErrDeadlineExceeded};
    auto [ctx, cancel] = WithDeadline(Context::Background(), deadline, ex_);
    Task<IoResult> read = s_->Read(ctx, p);
    IoResult r = co_await std::move(read);
    cancel();
    if (r.err && ctx->Err() && !closed_) r.err = ErrDeadlineExceeded;
    co_return r;
  }
  Task<IoResult> Write(std::span<const uint8_t> p) override {
    if (closed_ || write_closed_) co_return IoResult{0, ErrClosed};
    const net::Deadline deadline = write_deadline_;
    if (Passed(deadline)) co_return IoResult{0, ErrDeadlineExceeded};
    if (deadline == net::Deadline{}) {
      Error err = co_await body_->Write(p);
      co_return IoResult{err ? 0 : p.size(), err};
    }
    // The pipe's Write is given no deadline, so a timer runs against it and the side that loses is
    // cancelled. Index 1 is the timer.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    Task<Error> write = body_->Write(p);
    auto timed = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto r = co_await (std::move(write) || std::move(timed));
    if (r.index() == 1) co_return IoResult{0, ErrDeadlineExceeded};
    Error err = std::get<0>(r);
    co_return IoResult{err ? 0 : p.size(), err};
  }
  Error Close() override {
    // The exchange lets one caller through, so the destructor does nothing after an explicit
    // Close.
    if (closed_.exchange(true)) return Error();
    body_->CloseWrite();
    s_->Cancel();
    return Error();
  }
  bool SupportsCloseWrite() const override { return true; }
  Error CloseWrite() override {
    if (!write_closed_.exchange(true)) body_->CloseWrite();
    return Error();
  }
  Error SetReadDeadline(net::Deadline t) override {
    read_deadline_ = t;
    return Error();
  }
  Error SetWriteDeadline(net::Deadline t) override {
    write_deadline_ = t;
    return Error();
  }
  net::Addr LocalAddr() const override { return under_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return under_->RemoteAddr(); }
  Executor GetExecutor() const override { return ex_; }

 private:
  net::http2::StreamPtr s_;
  net::http2::BodyPipePtr body_;
  net::ConnPtr under_;
  Executor ex_;
  std::atomic<bool> closed_{false}, write_closed_{false};
  net::Deadline read_deadline_{}, write_deadline_{};
};

class H2MuxSession final : public Session {
 public:
  // under_ keeps its own reference for the addresses and the executor, as conn is moved into the
  // client. Keep-alive is left to the HTTP/2 client, with the interval as its ReadIdleTimeout.
  H2MuxSession(net::ConnPtr conn, const SessionOptions& options) : under_(conn) {
    net::http2::ClientOptions o;
    o.ReadIdleTimeout = options.KeepAliveInterval;
    cc_ = net::http2::ClientConn::New(std::move(conn), o);
  }

  // Unlike a framed Open, this waits for the peer's response. On failure the upload pipe is closed
  // with the error, since no H2Stream will take it over.
  Task<Result<net::ConnPtr>> Open(ContextPtr ctx) override {
    auto body = std::make_shared<net::http2::BodyPipe>();
    net::http2::Request req;
    req.method = "CONNECT";
    req.authority = "localhost";
    req.body = body;
    Task<Result<net::http2::StreamPtr>> trip = cc_->RoundTrip(ctx, std::move(req));
    Result<net::http2::StreamPtr> s = co_await std::move(trip);
    if (!s.ok()) {
      body->CloseWrite(s.error());
      co_return s.error();
    }
    // A reply of 405, for example, gives the error "unexpected status: 405".
    if ((*s)->Status() != 200) {
      (*s)->Cancel();
      body->CloseWrite(ErrClosed);
      co_return Error::New("unexpected status: " + std::to_string((*s)->Status()));
    }
    co_return net::ConnPtr(std::make_shared<H2Stream>(*s, body, under_, CallerExecutor(under_->GetExecutor())));
  }
  int NumStreams() const override { return static_cast<int>(cc_->ActiveStreams()); }
  bool CanTakeNewRequest() const override { return cc_->CanTakeNewRequest(); }
  // A connection that takes no new requests but still has active streams is draining and does not
  // count as closed.
  bool IsClosed() const override { return !cc_->CanTakeNewRequest() && cc_->ActiveStreams() == 0; }
  void Close() override { cc_->Close(); }
  Task<void> Shutdown() override { co_await cc_->Shutdown(); }

 private:
  net::ConnPtr under_;
  net::http2::ClientConnPtr cc_;
};

// The server half: every CONNECT request is a stream, answered 200 at once;
// its request body carries the upload and the response body the download.
class H2MuxServerSession final : public Session {
 public:
  // under_ is declared before sc_, so it copies the pointer before conn is moved from.
  explicit H2MuxServerSession(net::ConnPtr conn) : under_(conn), sc_(net::http2::ServerConn::New(std::move(conn))) {}

  Task<Result<net::ConnPtr>> Open(ContextPtr) override { co_return Error::New("mux: a server session opens no streams"); }
  Task<Result<net::ConnPtr>> Accept() override {
    for (;;) {
      // Another method is answered with 405 and the loop goes on, so such a request does not end
      // the session.
      Result<net::http2::ServerRequestPtr> r = co_await sc_->Accept();
      if (!r.ok()) co_return r.error();
      if ((*r)->Method() != "CONNECT") {
        (void)(*r)->Respond(405, {}, true);
        (*r)->Body()->Cancel();
        continue;
      }
      net::http2::BodyPipePtr out = (*r)->Respond(200);
      co_return net::ConnPtr(
          std::make_shared<H2Stream>((*r)->Body(), std::move(out), under_, CallerExecutor(under_->GetExecutor())));
    }
  }
  int NumStreams() const override { return static_cast<int>(sc_->ActiveStreams()); }
  // This and IsClosed follow the connection's error alone, so a server session shows no draining
  // state in between.
  bool CanTakeNewRequest() const override { return !sc_->Err(); }
  bool IsClosed() const override { return !sc_->Err().IsNil(); }
  void Close() override { sc_->Close(); }
  Task<void> Shutdown() override { co_await sc_->Shutdown(); }

 private:
  net::ConnPtr under_;
  net::http2::ServerConnPtr sc_;
};

}  // namespace

// The default for sessions that only open streams, such as H2MuxSession.
Task<Result<net::ConnPtr>> Session::Accept() { co_return Error::New("mux: this session accepts no streams"); }

// The default closes without waiting; the three sessions above override it to wait as well.
Task<void> Session::Shutdown() {
  Close();
  co_return;
}

// Start cannot move into the constructor, because shared_from_this works only once a shared_ptr
// owns the object. The loops belong to tasks, so that group has to last until they have returned.
SessionPtr NewFramedSession(net::ConnPtr conn, Framing framing, bool client, TaskGroup& tasks,
                            SessionOptions options) {
  auto s = std::make_shared<FramedSession>(std::move(conn), framing, client, std::move(options));
  s->Start(tasks);
  return s;
}

SessionPtr NewH2MuxSession(net::ConnPtr conn, SessionOptions options) {
  return std::make_shared<H2MuxSession>(std::move(conn), options);
}

SessionPtr NewH2MuxServerSession(net::ConnPtr conn) { return std::make_shared<H2MuxServerSession>(std::move(conn)); }

}  // namespace core::transport::mux
