#include "core/common/net/deadline/net_packet_conn.h"
#include "core/common/sync.h"
#include "core/common/task_group.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/net/udp_conn.h"
#include "core/common/net/wrapper.h"
#include "core/testing/loopback.h"

namespace core::net::deadline {
namespace {

using ::core::test::RunOn;
using ::core::test::RunOnAndStop;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;



std::shared_ptr<UdpConn> LoopbackUdp(asio::io_context& ctx) {
  return UdpConn::New(asio::ip::udp::socket(ctx, {asio::ip::make_address("127.0.0.1"), 0}));
}

// Forwards to a socket and counts the reads in flight on it: the wrapper
// must never have two going at once (a second one could swallow a datagram
// that the first one's reader is owed).
class CountingConn final : public WrapperPacketConn {
 public:
  using WrapperPacketConn::WrapperPacketConn;
  Task<PacketResult> ReadFrom(std::span<uint8_t> p) override {
    Enter();
    PacketResult r = co_await up_->ReadFrom(p);
    --active_;
    co_return r;
  }
  Task<WaitReadResult> WaitReadFrom() override {
    Enter();
    WaitReadResult r = co_await up_->WaitReadFrom();
    --active_;
    co_return r;
  }
  Task<Result<Addr>> ReadPacket(pool::Buffer& b) override {
    Enter();
    pool::Buffer* out = &b;
    Result<Addr> r = co_await up_->ReadPacket(*out);
    --active_;
    co_return r;
  }

  int max_active_ = 0;
  int reads_ = 0;

 private:
  void Enter() {
    ++reads_;
    max_active_ = std::max(max_active_, ++active_);
  }
  int active_ = 0;
};

// One read of a given kind, reduced to (text, source, error).
struct Got {
  std::string text;
  Addr addr;
  Error err;
};
enum class ReadKind { kPlain, kWait, kPacket };
const char* Name(ReadKind k) { return k == ReadKind::kPlain ? "ReadFrom" : k == ReadKind::kWait ? "WaitReadFrom" : "ReadPacket"; }

Task<Got> ReadOne(PacketConnPtr c, ReadKind kind, size_t room = 2048) {
  Got g;
  switch (kind) {
    case ReadKind::kPlain: {
      std::vector<uint8_t> buf(room);
      PacketResult r = co_await c->ReadFrom(buf);
      g = {std::string(buf.begin(), buf.begin() + r.n), r.addr, r.err};
      break;
    }
    case ReadKind::kWait: {
      WaitReadResult r = co_await c->WaitReadFrom();
      g = {std::string(r.Data().begin(), r.Data().end()), r.addr, r.err};
      break;
    }
    case ReadKind::kPacket: {
      pool::Buffer b = pool::Buffer::New(room + 16);
      b.Reset(b.Cap() - room);  // exactly `room` bytes free
      Result<Addr> r = co_await c->ReadPacket(b);
      g = {std::string(b.Bytes().begin(), b.Bytes().end()), r.ok() ? *r : Addr{}, r.error()};
      break;
    }
  }
  co_return g;
}

Task<void> Send(PacketConnPtr from, PacketConnPtr to, std::string text) {
  IoResult r = co_await from->WriteTo({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, to->LocalAddr());
  EXPECT_TRUE(r.err.IsNil()) << r.err.Message();
}

constexpr ReadKind kKinds[] = {ReadKind::kPlain, ReadKind::kWait, ReadKind::kPacket};

// A datagram that arrives after a read timed out goes to the next read, once;
// later datagrams follow in order; one upstream read at a time; every pooled
// buffer comes back once the wrapper is gone.
TEST(NetPacketConn, LateDatagramIsDeliveredOnceByTheNextRead) {
  for (ReadKind kind : kKinds) {
    SCOPED_TRACE(Name(kind));
    const int64_t before = pool::DefaultAllocator().Outstanding();
    {
      asio::io_context ctx;
      auto peer = LoopbackUdp(ctx);
      auto counting = std::make_shared<CountingConn>(LoopbackUdp(ctx));
      auto conn = NewEnhancePacketConn(counting);
      RunOnAndStop(ctx, [](PacketConnPtr conn, PacketConnPtr peer, ReadKind kind) -> Task<void> {
        EXPECT_TRUE(conn->SetReadDeadline(Clock::now() + 30ms).IsNil());
        Got g = co_await ReadOne(conn, kind);
        EXPECT_TRUE(g.err.Is(ErrDeadlineExceeded)) << g.err.Message();
        EXPECT_TRUE(g.err.Timeout());
        EXPECT_TRUE(g.text.empty());

        co_await Send(peer, conn, "late");
        co_await Sleep(20ms);  // it lands in the slot while nobody reads
        EXPECT_TRUE(conn->SetReadDeadline(Clock::now() + 2s).IsNil());
        g = co_await ReadOne(conn, kind);
        EXPECT_TRUE(g.err.IsNil()) << g.err.Message();
        EXPECT_EQ(g.text, "late");
        EXPECT_EQ(g.addr, peer->LocalAddr());

        EXPECT_TRUE(conn->SetReadDeadline(Clock::now() + 30ms).IsNil());
        g = co_await ReadOne(conn, kind);
        EXPECT_TRUE(g.err.Is(ErrDeadlineExceeded)) << "duplicate: " << g.text;

        co_await Send(peer, conn, "one");
        co_await Send(peer, conn, "two");
        for (const char* want : {"one", "two"}) {
          EXPECT_TRUE(conn->SetReadDeadline(Clock::now() + 2s).IsNil());
          g = co_await ReadOne(conn, kind);
          EXPECT_EQ(g.text, want);
        }
        // A timed-out read leaves its background read pending for the next.
        EXPECT_TRUE(conn->SetReadDeadline(Clock::now() + 10ms).IsNil());
        g = co_await ReadOne(conn, kind);
        EXPECT_TRUE(g.err.Is(ErrDeadlineExceeded));
      }(conn, peer, kind));
      EXPECT_EQ(counting->max_active_, 1);
      EXPECT_EQ(counting->reads_, 4);  // late, one, two, and one pending at the end
      // Dropping the wrapper with that read in flight closes the socket so
      // the reader ends and its buffer goes home.
      conn.reset();
      ctx.restart();
      ctx.run_for(200ms);
    }
    EXPECT_EQ(pool::DefaultAllocator().Outstanding(), before);
  }
}

// A waiting result is a datagram whatever kind of read comes next: it is cut
// to the next reader's room, with its source.
TEST(NetPacketConn, LateDatagramGoesToNextReadOfAnyKindCutToItsRoom) {
  for (ReadKind first : kKinds) {
    for (ReadKind next : {ReadKind::kPlain, ReadKind::kPacket}) {
      SCOPED_TRACE(std::string(Name(first)) + " then " + Name(next));
      asio::io_context ctx;
      auto peer = LoopbackUdp(ctx);
      auto conn = NewEnhancePacketConn(LoopbackUdp(ctx));
      RunOnAndStop(ctx, [](PacketConnPtr conn, PacketConnPtr peer, ReadKind first, ReadKind next) -> Task<void> {
        EXPECT_TRUE(conn->SetReadDeadline(Clock::now() + 20ms).IsNil());
        Got g = co_await ReadOne(conn, first);
        EXPECT_TRUE(g.err.Is(ErrDeadlineExceeded));
        co_await Send(peer, conn, "late datagram");
        EXPECT_TRUE(conn->SetReadDeadline(Clock::now() + 2s).IsNil());
        g = co_await ReadOne(conn, next, 4);
        EXPECT_TRUE(g.err.IsNil()) << g.err.Message();
        EXPECT_EQ(g.text, "late");
        EXPECT_EQ(g.addr, peer->LocalAddr());
      }(conn, peer, first, next));
    }
  }
}

TEST(NetPacketConn, DeadlineChangesWhileAReadWaits) {
  asio::io_context ctx;
  auto peer = LoopbackUdp(ctx);
  auto conn = NewEnhancePacketConn(LoopbackUdp(ctx));
  RunOnAndStop(ctx, [](PacketConnPtr conn, PacketConnPtr peer) -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    // Past deadline: at once.
    EXPECT_TRUE(conn->SetReadDeadline(Clock::now() - 1s).IsNil());
    auto t0 = Clock::now();
    Got g = co_await ReadOne(conn, ReadKind::kWait);
    EXPECT_TRUE(g.err.Is(ErrDeadlineExceeded));
    EXPECT_LT(Clock::now() - t0, 1s);

    // Cleared while waiting: the read waits for its datagram past the old deadline.
    EXPECT_TRUE(conn->SetReadDeadline(Clock::now() + 300ms).IsNil());
    TaskGroup tasks;
    tasks.Spawn(ex, [](PacketConnPtr conn, PacketConnPtr peer) -> Task<void> {
      co_await Sleep(10ms);
      EXPECT_TRUE(conn->SetReadDeadline(Deadline{}).IsNil());
      co_await Sleep(400ms);
      co_await Send(peer, conn, "patient");
    }(conn, peer));
    g = co_await ReadOne(conn, ReadKind::kWait);
    EXPECT_TRUE(g.err.IsNil()) << g.err.Message();
    EXPECT_EQ(g.text, "patient");

    // Moved into the past while waiting: ends at once.
    EXPECT_TRUE(conn->SetReadDeadline(Clock::now() + 5s).IsNil());
    tasks.Spawn(ex, [](PacketConnPtr conn) -> Task<void> {
      co_await Sleep(20ms);
      EXPECT_TRUE(conn->SetReadDeadline(Clock::now() - 1s).IsNil());
    }(conn));
    t0 = Clock::now();
    g = co_await ReadOne(conn, ReadKind::kPlain);
    EXPECT_TRUE(g.err.Is(ErrDeadlineExceeded));
    EXPECT_LT(Clock::now() - t0, 1s);

    // The awaiting coroutine cancelled: the datagram waits for the next read.
    EXPECT_TRUE(conn->SetReadDeadline(Clock::now() + 5s).IsNil());
    asio::steady_timer quit(ex, 20ms);
    auto raced = co_await (conn->WaitReadFrom() || quit.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
    co_await Send(peer, conn, "kept");
    g = co_await ReadOne(conn, ReadKind::kWait);
    EXPECT_EQ(g.text, "kept");
    EXPECT_TRUE(co_await tasks.Join());
  }(conn, peer));
}

// Deadline bookkeeping: what ReaderReplaceable says in each state, the
// forwarding of SetDeadline, and a read deadline set during a direct read
// handing deadlines to the socket for good.
TEST(NetPacketConn, ReplaceableStatesAndForwardingForGood) {
  asio::io_context ctx;
  auto peer = LoopbackUdp(ctx);
  auto conn = NewNetPacketConn(LoopbackUdp(ctx));
  RunOnAndStop(ctx, [](std::shared_ptr<NetPacketConn> conn, PacketConnPtr peer) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    EXPECT_TRUE(conn->ReaderReplaceable());
    EXPECT_TRUE(conn->WriterReplaceable());

    // SetDeadline reaches the socket only: the wrapper still reads directly,
    // and the socket's own deadline fails that read.
    EXPECT_TRUE(conn->SetDeadline(Clock::now() - 1s).IsNil());
    EXPECT_TRUE(conn->ReaderReplaceable());
    Got g = co_await ReadOne(conn, ReadKind::kPlain);
    EXPECT_TRUE(g.err.Is(ErrDeadlineExceeded));
    EXPECT_TRUE(conn->SetDeadline(Deadline{}).IsNil());

    EXPECT_TRUE(conn->SetReadDeadline(Clock::now() + 20ms).IsNil());
    EXPECT_FALSE(conn->ReaderReplaceable());  // a deadline is stored
    g = co_await ReadOne(conn, ReadKind::kWait);
    EXPECT_FALSE(conn->ReaderReplaceable());  // background read in flight
    co_await Send(peer, conn, "x");
    co_await Sleep(20ms);
    EXPECT_TRUE(conn->SetReadDeadline(Deadline{}).IsNil());
    EXPECT_FALSE(conn->ReaderReplaceable());  // its result waits
    g = co_await ReadOne(conn, ReadKind::kWait);
    EXPECT_EQ(g.text, "x");
    EXPECT_TRUE(conn->ReaderReplaceable());

    // A direct read (no deadline) cannot be interrupted by the wrapper: the
    // deadline goes to the socket, which ends the read.
    TaskGroup tasks;
    tasks.Spawn(ex, [](std::shared_ptr<NetPacketConn> conn) -> Task<void> {
      co_await Sleep(20ms);
      EXPECT_TRUE(conn->SetReadDeadline(Clock::now() + 30ms).IsNil());
    }(conn));
    auto t0 = Clock::now();
    g = co_await ReadOne(conn, ReadKind::kPlain);
    EXPECT_TRUE(g.err.Is(ErrDeadlineExceeded));
    EXPECT_LT(Clock::now() - t0, 2s);
    // From now on reads and read deadlines go straight to the socket.
    EXPECT_TRUE(conn->SetReadDeadline(Clock::now() + 20ms).IsNil());
    EXPECT_TRUE(conn->ReaderReplaceable());
    g = co_await ReadOne(conn, ReadKind::kPacket);
    EXPECT_TRUE(g.err.Is(ErrDeadlineExceeded));
    EXPECT_TRUE(conn->SetReadDeadline(Deadline{}).IsNil());
    co_await Send(peer, conn, "direct");
    g = co_await ReadOne(conn, ReadKind::kPacket);
    EXPECT_EQ(g.text, "direct");
    EXPECT_TRUE(co_await tasks.Join());
  }(conn, peer));
}

// A connection whose reads end only when cancelled; its Close does nothing,
// like a layer whose reads do not notice that it closed.
class StuckConn final : public PacketConn {
 public:
  explicit StuckConn(const Executor& ex) : ex_(ex) {}
  Task<PacketResult> ReadFrom(std::span<uint8_t>) override {
    ++reads_;
    asio::steady_timer never(ex_, Deadline::max());
    auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return PacketResult{0, {}, Error::FromCode(ec)};
  }
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const Addr&) override { co_return IoResult{p.size(), {}}; }
  Error Close() override { return {}; }
  Error SetDeadline(Deadline) override { return {}; }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Executor GetExecutor() const override { return ex_; }
  int reads_ = 0;

 private:
  Executor ex_;
};

// Close ends the background reader even when the wrapped connection's read
// does not end by itself: the waiting read fails at once instead of at its
// deadline, and later reads fail with ErrClosed without a new upstream read.
TEST(NetPacketConn, CloseEndsTheBackgroundReaderAndTheWaitingRead) {
  asio::io_context ctx;
  auto stuck = std::make_shared<StuckConn>(ctx.get_executor());
  auto conn = NewNetPacketConn(stuck);
  RunOn(ctx, [](std::shared_ptr<NetPacketConn> conn, std::shared_ptr<StuckConn> stuck) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    EXPECT_TRUE(conn->SetReadDeadline(Clock::now() + 30s).IsNil());
    TaskGroup tasks;
    tasks.Spawn(ex, [](std::shared_ptr<NetPacketConn> conn) -> Task<void> {
      co_await Sleep(20ms);
      EXPECT_TRUE(conn->Close().IsNil());
    }(conn));
    auto t0 = Clock::now();
    Got g = co_await ReadOne(conn, ReadKind::kPlain);
    EXPECT_TRUE(g.err);
    EXPECT_LT(Clock::now() - t0, 10s);
    g = co_await ReadOne(conn, ReadKind::kWait);
    EXPECT_TRUE(g.err.Is(ErrClosed)) << g.err.Message();
    EXPECT_EQ(stuck->reads_, 1);
    EXPECT_TRUE(co_await tasks.Join());
  }(conn, stuck));
}

}  // namespace
}  // namespace core::net::deadline
