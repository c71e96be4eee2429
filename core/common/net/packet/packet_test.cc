/*
 * Exercises the packet wrappers over loopback UDP sockets and over a fake connection that yields
 * after each byte it writes. The tests check buffer accounting, that an owner outlives a pending
 * read, and that writers on two threads neither mix their bytes nor leave the connection's thread.
 * Handlers run only while a test drives its io_context, so the order of the run calls decides what
 * has happened at each check.
 */
#include "core/common/net/packet/packet.h"
#include "core/common/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/net/endpoint.h"
#include "core/common/net/udp_conn.h"
#include "core/testing/fake_clock.h"
#include "core/testing/loopback.h"

namespace core::net::packet {
namespace {

using ::core::test::RunOnAndStop;

using namespace std::chrono_literals;


// Port 0 lets the system choose a free port, so several sockets can exist at once; LocalAddr gives
// the chosen one.
std::shared_ptr<UdpConn> LoopbackUdp(asio::io_context& ctx) {
  return UdpConn::New(asio::ip::udp::socket(ctx, {asio::ip::make_address("127.0.0.1"), 0}));
}

// A connection whose writes put their bytes on a shared wire one byte at a
// time, yielding between bytes: two writes that overlap interleave there.
class SlowWireConn final : public PacketConn {
 public:
  explicit SlowWireConn(Executor ex) : ex_(std::move(ex)) {}

  Task<IoResult> WriteTo(std::span<const uint8_t> p, const Addr&) override {
    // A default id means that no owner is set yet, and nothing is checked then. The flag is never
    // lowered, so a single write on a wrong thread is remembered to the end.
    if (!wrong_thread_ && owner_ != std::thread::id{} && owner_ != std::this_thread::get_id()) wrong_thread_ = true;
    for (uint8_t c : p) {
      wire_.push_back(c);
      co_await asio::post(ex_, asio::use_awaitable);
    }
    co_return IoResult{p.size(), {}};
  }
  Task<PacketResult> ReadFrom(std::span<uint8_t> p) override {
    // Completes at once without waiting for input; p must have room for one byte.
    p[0] = 'r';
    co_return PacketResult{1, {}, {}};
  }
  Error Close() override { return {}; }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Executor GetExecutor() const override { return ex_; }

  Executor ex_;
  std::vector<uint8_t> wire_;  // touched on ex_ only
  std::thread::id owner_;
  bool wrong_thread_ = false;
};

// Compares addresses rather than behaviour: the very same object has to come back, with no wrapper
// around it.
TEST(Enhance, EveryPacketConnIsAlreadyEnhanced) {
  asio::io_context ctx;
  auto udp = LoopbackUdp(ctx);
  EXPECT_EQ(NewEnhancePacketConn(udp).get(), udp.get());
}

// The pool read over a real socket: data in a pooled buffer with its source,
// an empty datagram gives no buffer, and every buffer goes home.
TEST(Enhance, WaitReadFromHandsOutPooledBuffersThatAllReturn) {
  asio::io_context ctx;
  // Taken before the first read and compared only after the coroutine has ended, because r1 keeps
  // its buffer until then.
  const int64_t before = pool::DefaultAllocator().Outstanding();
  auto a = LoopbackUdp(ctx);
  auto b = LoopbackUdp(ctx);
  RunOnAndStop(ctx, [](PacketConnPtr a, PacketConnPtr b) -> Task<void> {
    EnhancePacketConnPtr eb = NewEnhancePacketConn(b);
    const std::string msg = "hello datagram";
    // The reads below check what arrived.
    (void)co_await a->WriteTo({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}, eb->LocalAddr());
    (void)co_await a->WriteTo({}, eb->LocalAddr());

    // The checks rely on the datagrams arriving in the order sent: first the text, then the empty
    // one.
    WaitReadResult r1 = co_await eb->WaitReadFrom();
    EXPECT_TRUE(r1.err.IsNil());
    EXPECT_EQ(std::string(r1.Data().begin(), r1.Data().end()), msg);
    EXPECT_EQ(r1.buffer.Cap(), pool::kPacketBufferSize);
    EXPECT_EQ(r1.addr, a->LocalAddr());
    EXPECT_EQ(pool::DefaultAllocator().Outstanding() > 0, true);

    WaitReadResult r2 = co_await eb->WaitReadFrom();
    EXPECT_TRUE(r2.err.IsNil());
    EXPECT_TRUE(r2.buffer.IsNull());
    EXPECT_EQ(r2.addr, a->LocalAddr());
  }(a, b));
  EXPECT_EQ(pool::DefaultAllocator().Outstanding(), before);
}

TEST(RefPacketConn, ForwardsAndKeepsOwnerUntilPendingReadEnds) {
  asio::io_context ctx;
  auto a = LoopbackUdp(ctx);
  auto b = LoopbackUdp(ctx);
  auto owner = std::make_shared<int>(7);
  std::weak_ptr<int> owner_alive = owner;
  EnhancePacketConnPtr rc = NewRefPacketConn(b, owner);
  // From here on the test has no reference of its own, so owner_alive shows when the wrapper and
  // its reads have let go.
  owner.reset();
  EXPECT_EQ(rc->Upstream(), b);
  EXPECT_TRUE(rc->ReaderReplaceable());
  EXPECT_TRUE(rc->WriterReplaceable());
  EXPECT_EQ(rc->LocalAddr(), b->LocalAddr());

  bool read_done = false;
  TaskGroup tasks;
  tasks.Spawn(ctx.get_executor(), [](EnhancePacketConnPtr rc, bool* done) -> Task<void> {
    WaitReadResult r = co_await rc->WaitReadFrom();
    EXPECT_TRUE(r.err.Is(ErrClosed)) << r.err.Message();
    *done = true;
  }(rc, &read_done));
  // Lets the read start and suspend on the empty socket, so that the following steps meet an
  // operation in flight.
  test::RunUntilIdle(ctx);
  // The wrapper is gone but its pending read still holds the owner.
  rc.reset();
  test::RunUntilIdle(ctx);
  EXPECT_FALSE(owner_alive.expired());
  EXPECT_FALSE(read_done);
  // Closing the socket is what ends the read: it completes with ErrClosed, its frame goes, and the
  // last reference to the owner goes with it.
  EXPECT_TRUE(b->Close().IsNil());
  test::RunUntilIdle(ctx);
  EXPECT_TRUE(read_done);
  EXPECT_TRUE(owner_alive.expired());

  // Writes and buffer writes reach the peer.
  auto c = LoopbackUdp(ctx);
  auto rc2 = NewRefPacketConn(c, std::make_shared<int>(1));
  // A context that has run out of work counts as stopped, and further runs would return at once
  // without this.
  ctx.restart();
  RunOnAndStop(ctx, [](PacketConnPtr rc, PacketConnPtr a) -> Task<void> {
    const uint8_t one[] = {1, 2, 3};
    IoResult w = co_await rc->WriteTo(one, a->LocalAddr());
    EXPECT_TRUE(w.err.IsNil());
    Error e = co_await rc->WritePacket(pool::Buffer::Of(one), a->LocalAddr());
    EXPECT_TRUE(e.IsNil());
    // WriteTo and WritePacket sent the same three bytes, so the two reads need not know which
    // datagram comes first.
    for (int i = 0; i < 2; ++i) {
      WaitReadResult r = co_await a->WaitReadFrom();
      EXPECT_EQ(r.buffer.Len(), 3u);
      EXPECT_EQ(r.addr, rc->LocalAddr());
    }
  }(rc2, a));
}

// Writers on two threads, each writing datagrams of its own byte, through the
// wrapper: the wire holds whole datagrams only, every write ran on the
// connection's thread, and a reader got through while the writers queued.
TEST(ThreadSafePacketConn, WritesFromSeveralTasksNeverInterleave) {
  asio::io_context conn_ctx;
  asio::io_context other_ctx;
  auto slow = std::make_shared<SlowWireConn>(conn_ctx.get_executor());
  EnhancePacketConnPtr ts = NewThreadSafePacketConn(slow);
  EXPECT_EQ(ts->Upstream(), slow);
  EXPECT_TRUE(ts->ReaderReplaceable());
  EXPECT_FALSE(ts->WriterReplaceable());

  constexpr int kWritersPerCtx = 3, kDatagrams = 20, kLen = 9;
  std::atomic<int> finished{0};
  // The coroutines reach their captures through this closure object, so it is declared before
  // tasks and outlives it.
  auto writer = [&](uint8_t id) -> Task<void> {
    std::vector<uint8_t> d(kLen, id);
    for (int i = 0; i < kDatagrams; ++i) {
      IoResult r = co_await ts->WriteTo(d, Addr{});
      EXPECT_EQ(r.n, d.size());
    }
    finished.fetch_add(1);
  };
  TaskGroup tasks;
  for (int w = 0; w < kWritersPerCtx; ++w) {
    // Each writer has a byte of its own: a, b and c on the connection's context, A, B and C on the
    // other, so a mixed datagram can be told from a whole one.
    tasks.Spawn(conn_ctx.get_executor(), writer(uint8_t('a' + w)));
    tasks.Spawn(other_ctx.get_executor(), writer(uint8_t('A' + w)));
  }
  bool reader_done_early = false;
  tasks.SpawnFn(conn_ctx.get_executor(), [&]() -> Task<void> {
    uint8_t b[4];
    PacketResult r = co_await ts->ReadFrom(b);
    EXPECT_EQ(r.n, 1u);
    // Early means that no writer had yet sent all 20 of its datagrams when the read returned.
    reader_done_early = finished.load() == 0;
  });

  // Set before the second thread starts. This thread alone runs conn_ctx, so its id is the one
  // that writes must see.
  slow->owner_ = std::this_thread::get_id();
  // Without the guard conn_ctx could run out of work while the remaining writers are busy on
  // other_ctx; it would then stop, and later run_for calls would do nothing.
  auto keep_conn_ctx = asio::make_work_guard(conn_ctx);
  std::thread other([&] {
    auto guard = asio::make_work_guard(other_ctx);
    other_ctx.run_for(10s);
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Short slices let finished be looked at again between them, and the ten-second limit turns a
  // hang into a failed check.
  while (finished.load() < 2 * kWritersPerCtx && std::chrono::steady_clock::now() < deadline) {
    conn_ctx.run_for(10ms);
  }
  // The thread's own work guard would otherwise keep run_for going for its full ten seconds, and
  // join would wait for it.
  other_ctx.stop();
  other.join();

  ASSERT_EQ(finished.load(), 2 * kWritersPerCtx);
  EXPECT_TRUE(reader_done_early);
  EXPECT_FALSE(slow->wrong_thread_);
  const auto& wire = slow->wire_;
  // Six writers times 20 datagrams times 9 bytes makes 1080 bytes.
  ASSERT_EQ(wire.size(), size_t{2 * kWritersPerCtx * kDatagrams * kLen});
  // Steps through the wire in blocks of nine: for i = 9, bytes 10 to 17 must equal byte 9.
  for (size_t i = 0; i < wire.size(); i += kLen) {
    for (size_t j = 1; j < kLen; ++j) ASSERT_EQ(wire[i + j], wire[i]) << "interleaved at byte " << i + j;
  }
}

}  // namespace
}  // namespace core::net::packet
