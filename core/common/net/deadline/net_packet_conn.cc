#include "core/common/net/deadline/net_packet_conn.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/task_group.h"

namespace core::net::deadline {

namespace {

enum class Kind : uint8_t { kPlain, kWait, kPacket };

// One datagram read in the background, in the form every kind can deliver.
struct Record {
  pool::Buffer buffer;
  Addr addr;
  Error err;
};

const Error& ErrAborted() {
  static const Error e = Error::FromCode(boost::system::error_code(asio::error::operation_aborted));
  return e;
}

}  // namespace

// Everything here is touched on `ex` only.
struct NetPacketConn::State {
  explicit State(PacketConnPtr u) : up(std::move(u)), ex(up->GetExecutor()), wake(ex), kick(ex) {}

  PacketConnPtr up;
  Executor ex;
  Deadline deadline{};        // zero: none
  bool disable_pipe = false;  // once set, reads and read deadlines go to `up`
  bool in_read = false;       // a direct read runs

  enum class Slot : uint8_t { kIdle, kInFlight, kRecord } slot = Slot::kIdle;
  Record record;  // valid in kRecord

  // The waiting read sleeps on `wake` until the record, its deadline or a new
  // deadline; the background reader sleeps on `kick` between requests.
  asio::steady_timer wake;
  asio::steady_timer kick;
  bool read_waiting = false;
  bool reader_started = false;
  bool reader_idle = false;
  bool reader_ended = false;  // closed or dropped: later reads fail with ErrClosed
  bool stopping = false;
  bool requested = false;
  Kind req_kind = Kind::kWait;
  size_t req_size = 0;
  TaskGroup reader{"packet conn reader"};  // the background reader; cancelled by Close
};

namespace {

using State = NetPacketConn::State;

// What a read does next: read `up` directly (marking in_read when asked), or
// deliver a record (a timeout or abort is a record with only an error).
struct Step {
  bool direct = false;
  bool mark_in_read = false;
  Record record;
};

Task<Record> BackgroundRead(std::shared_ptr<State> s, Kind kind, size_t size) {
  Record rec;
  switch (kind) {
    case Kind::kPlain: {
      rec.buffer = pool::Buffer::New(std::max<size_t>(size, 1));
      PacketResult r = co_await s->up->ReadFrom(rec.buffer.FreeBytes());
      rec.buffer.Extend(std::min(r.n, rec.buffer.FreeLen()));
      rec.addr = std::move(r.addr);
      rec.err = std::move(r.err);
      break;
    }
    case Kind::kWait: {
      WaitReadResult r = co_await s->up->WaitReadFrom();
      rec.buffer = std::move(r.buffer);
      rec.addr = std::move(r.addr);
      rec.err = std::move(r.err);
      break;
    }
    case Kind::kPacket: {
      rec.buffer = pool::Buffer::New(std::max<size_t>(size, 1));
      Result<Addr> r = co_await s->up->ReadPacket(rec.buffer);
      if (r.ok()) {
        rec.addr = std::move(*r);
      } else {
        rec.err = r.error();
      }
      break;
    }
  }
  co_return rec;
}

void Deliver(State& s, Record rec) {
  s.record = std::move(rec);
  s.slot = State::Slot::kRecord;
  if (s.read_waiting) s.wake.cancel();
}

// The connection's one background reader: performs each requested read and
// puts its result into the slot, until the wrapper is dropped or closed.
Task<void> ReaderLoop(std::shared_ptr<State> s) {
  Error end = ErrClosed;
  try {
    while (!s->stopping) {
      if (!s->requested) {
        s->reader_idle = true;
        s->kick.expires_at(Deadline::max());
        co_await s->kick.async_wait(kTuple);
        s->reader_idle = false;
        continue;
      }
      s->requested = false;
      Record rec = co_await BackgroundRead(s, s->req_kind, s->req_size);
      Deliver(*s, std::move(rec));
    }
  } catch (const boost::system::system_error& e) {
    // Close cancelled the group, as a rule.
    if (e.code() != asio::error::operation_aborted) end = Error::FromCode(e.code());
  }
  s->reader_ended = true;
  // A read that waits for a result that will never come ends now.
  if (s->slot == State::Slot::kInFlight) Deliver(*s, Record{{}, {}, end});
}

void RequestBackgroundRead(const std::shared_ptr<State>& s, Kind kind, size_t size) {
  if (s->reader_ended) {
    Deliver(*s, Record{{}, {}, ErrClosed});
    return;
  }
  s->slot = State::Slot::kInFlight;
  s->requested = true;
  s->req_kind = kind;
  s->req_size = size;
  if (!s->reader_started) {
    s->reader_started = true;
    // Held by the function, not the loop's frame: the state (and its group)
    // may go with the loop's end.
    s->reader.SpawnFn(s->ex, [s]() -> Task<void> { co_await ReaderLoop(s); });
  } else if (s->reader_idle) {
    s->kick.cancel();
  }
}

Task<Step> Pipe(std::shared_ptr<State> s, Kind kind, size_t size) {
  for (;;) {
    if (s->slot == State::Slot::kRecord) {
      s->slot = State::Slot::kIdle;
      co_return Step{false, false, std::move(s->record)};
    }
    const bool has_deadline = s->deadline != Deadline{};
    if (s->slot == State::Slot::kIdle) {
      if (s->disable_pipe) co_return Step{true, false, {}};
      if (!has_deadline) co_return Step{true, true, {}};
    }
    if (has_deadline && std::chrono::steady_clock::now() >= s->deadline) {
      co_return Step{false, false, Record{{}, {}, ErrDeadlineExceeded}};
    }
    if (s->slot == State::Slot::kIdle) {
      RequestBackgroundRead(s, kind, size);
      if (s->slot == State::Slot::kRecord) continue;  // the reader has ended: its error is ready
    }

    s->wake.expires_at(has_deadline ? s->deadline : Deadline::max());
    s->read_waiting = true;
    co_await s->wake.async_wait(kTuple);
    s->read_waiting = false;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return Step{false, false, Record{{}, {}, ErrAborted()}};
  }
}

}  // namespace

NetPacketConn::NetPacketConn(Private, PacketConnPtr up) : WrapperPacketConn(up), s_(std::make_shared<State>(std::move(up))) {}

Error NetPacketConn::Close() {
  s_->reader.Cancel();  // thread-safe; the loop ends on its own executor
  return up_->Close();
}

NetPacketConn::~NetPacketConn() {
  if (!s_->reader_started) return;
  asio::post(s_->ex, [s = s_] {
    s->stopping = true;
    if (s->reader_idle) s->kick.cancel();
    if (s->slot == State::Slot::kInFlight) (void)s->up->Close();  // ends the read in flight; nobody is left to report to
  });
}

std::shared_ptr<NetPacketConn> NewNetPacketConn(PacketConnPtr conn) {
  return std::make_shared<NetPacketConn>(NetPacketConn::Private{}, std::move(conn));
}

PacketConnPtr NewEnhancePacketConn(PacketConnPtr conn) { return NewNetPacketConn(std::move(conn)); }

Task<PacketResult> NetPacketConn::ReadFrom(std::span<uint8_t> p) {
  std::shared_ptr<State> s = s_;
  Step st = co_await Pipe(s, Kind::kPlain, p.size());
  if (st.direct) {
    s->in_read = st.mark_in_read;
    PacketResult r = co_await s->up->ReadFrom(p);
    s->in_read = false;
    co_return r;
  }
  Record& rec = st.record;
  const size_t n = std::min(p.size(), rec.buffer.Len());
  if (n > 0) std::memcpy(p.data(), rec.buffer.Bytes().data(), n);
  co_return PacketResult{n, std::move(rec.addr), std::move(rec.err)};
}

Task<WaitReadResult> NetPacketConn::WaitReadFrom() {
  std::shared_ptr<State> s = s_;
  Step st = co_await Pipe(s, Kind::kWait, 0);
  if (st.direct) {
    s->in_read = st.mark_in_read;
    WaitReadResult r = co_await s->up->WaitReadFrom();
    s->in_read = false;
    co_return r;
  }
  Record& rec = st.record;
  if (rec.buffer && rec.buffer.IsEmpty()) rec.buffer.Release();  // no data: nothing to release
  co_return WaitReadResult{std::move(rec.buffer), std::move(rec.addr), std::move(rec.err)};
}

Task<Result<Addr>> NetPacketConn::ReadPacket(pool::Buffer& b) {
  std::shared_ptr<State> s = s_;
  pool::Buffer* out = &b;
  Step st = co_await Pipe(s, Kind::kPacket, b.FreeLen());
  if (st.direct) {
    s->in_read = st.mark_in_read;
    Result<Addr> r = co_await s->up->ReadPacket(*out);
    s->in_read = false;
    co_return r;
  }
  Record& rec = st.record;
  if (rec.buffer) out->Write(rec.buffer.Bytes());
  if (rec.err) co_return rec.err;
  co_return std::move(rec.addr);
}

Error NetPacketConn::SetReadDeadline(Deadline t) {
  State& s = *s_;
  if (s.disable_pipe) return s.up->SetReadDeadline(t);
  if (s.in_read) {
    // The direct read cannot be interrupted from here: hand deadlines to the
    // wrapped connection from now on.
    s.disable_pipe = true;
    return s.up->SetReadDeadline(t);
  }
  s.deadline = t;
  if (s.read_waiting) s.wake.cancel();  // the waiting read looks at the new deadline
  return {};
}

bool NetPacketConn::ReaderReplaceable() const {
  const State& s = *s_;
  if (s.slot != State::Slot::kIdle) return false;
  return s.disable_pipe || s.deadline == Deadline{};
}

}  // namespace core::net::deadline
