#include "core/common/net/tcp_conn.h"
#include "core/common/context.h"
#include "core/common/sync.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>
#include <thread>

#include "core/common/net/deadline_conn.h"
#include "core/testing/loopback.h"
#include "core/common/net/udp_conn.h"

namespace core::net {
namespace {

using ::core::test::RunOn;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;



// Deadlines behave the same on the socket itself and through the
// background-reader wrapper.
struct Kind {
  const char* name;
  ConnPtr (*wrap)(std::shared_ptr<TcpConn>);
};
const Kind kKinds[] = {
    {"tcp", [](std::shared_ptr<TcpConn> c) -> ConnPtr { return c; }},
    {"deadline", [](std::shared_ptr<TcpConn> c) -> ConnPtr { return NewDeadlineConn(c); }},
};

TEST(TcpConn, DeadlineInterruptsPendingReadAndClearedOneDoesNot) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    asio::io_context ctx;
    auto [a_raw, b] = test::TcpPair(ctx);
    ConnPtr a = kind.wrap(a_raw);
    RunOn(ctx, [](ConnPtr a, ConnPtr b) -> Task<void> {
      uint8_t buf[16];
      const auto ex = co_await asio::this_coro::executor;
      // Set while nothing is pending, passes while the read waits.
      EXPECT_TRUE(a->SetReadDeadline(Clock::now() + 50ms).IsNil());
      auto t0 = Clock::now();
      IoResult r = co_await a->Read(buf);
      EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded));
      EXPECT_TRUE(r.err.Timeout());
      EXPECT_LT(Clock::now() - t0, 2s);
      // Still passed: fails at once.
      r = co_await a->Read(buf);
      EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded));

      // A cleared deadline lets a later read wait for its data.
      EXPECT_TRUE(a->SetReadDeadline(Clock::now() + 30ms).IsNil());
      EXPECT_TRUE(a->SetReadDeadline(Deadline{}).IsNil());
      SpawnFn(ex, [b]() -> Task<void> {
        co_await Sleep(100ms);
        const uint8_t msg[] = {'h', 'i'};
        (void)co_await b->Write(msg);  // the read on the other end checks what arrived
      });
      r = co_await a->Read(buf);
      EXPECT_TRUE(r.err.IsNil()) << r.err.Message();
      EXPECT_EQ(r.n, 2u);

      // A deadline moved into the past while a read is pending interrupts it.
      SpawnFn(ex, [a]() -> Task<void> {
        co_await Sleep(30ms);
        EXPECT_TRUE(a->SetReadDeadline(Clock::now() - 1s).IsNil());
      });
      r = co_await a->Read(buf);
      EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded));
      (void)a->Close();  // teardown
      (void)b->Close();  // teardown
    }(a, b));
  }
}

TEST(TcpConn, DeadlineOnOneDirectionLeavesTheOtherAlone) {
  asio::io_context ctx;
  auto [a, b] = test::TcpPair(ctx);
  RunOn(ctx, [](ConnPtr a, ConnPtr b) -> Task<void> {
    EXPECT_TRUE(a->SetReadDeadline(Clock::now() + 30ms).IsNil());
    uint8_t buf[4];
    IoResult r = co_await a->Read(buf);
    EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded));
    const uint8_t msg[] = {1, 2, 3};
    r = co_await a->Write(msg);
    EXPECT_TRUE(r.err.IsNil());
    r = co_await b->Read(buf);
    EXPECT_EQ(r.n, 3u);
  }(a, b));
}

TEST(TcpConn, EndsAndClose) {
  asio::io_context ctx;
  auto [a, b] = test::TcpPair(ctx);
  std::thread closer;
  RunOn(ctx, [](std::shared_ptr<TcpConn> a, ConnPtr b, std::thread* closer) -> Task<void> {
    uint8_t buf[4];
    // Half-close: the peer reads EOF and can still write back.
    EXPECT_TRUE(a->CloseWrite().IsNil());
    IoResult r = co_await b->Read(buf);
    EXPECT_TRUE(r.err.Is(ErrEOF));
    EXPECT_EQ(r.n, 0u);
    const uint8_t msg[] = {7};
    r = co_await b->Write(msg);
    EXPECT_TRUE(r.err.IsNil());
    r = co_await a->Read(buf);
    EXPECT_EQ(r.n, 1u);
    // Close from another thread interrupts a pending read.
    *closer = std::thread([a] {
      std::this_thread::sleep_for(30ms);
      (void)a->Close();  // the reads below check the effect
      (void)a->Close();  // idempotent
    });
    r = co_await a->Read(buf);
    EXPECT_TRUE(r.err.Is(ErrClosed)) << r.err.Message();
    r = co_await a->Write(msg);
    EXPECT_TRUE(r.err.Is(ErrClosed));
    EXPECT_EQ(a->NativeHandle(), -1);
  }(a, b, &closer));
  closer.join();
}

// A context whose end closes a connection: the deadline closes it on the
// connection's own worker; a cancel from another thread (the API closing a
// connection) still ends the pending read.
TEST(TcpConn, ContextEndClosesFromTheOwnWorkerOrAnotherThread) {
  for (bool cross_thread : {false, true}) {
    SCOPED_TRACE(cross_thread ? "cancel from another thread" : "deadline");
    Executor worker = Runtime::Default().Worker(0);
    asio::io_context accept_ctx;
    asio::ip::tcp::acceptor acc(accept_ctx, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket a(worker), b(accept_ctx);
    a.connect(acc.local_endpoint());
    acc.accept(b);
    auto conn = TcpConn::New(std::move(a));

    std::promise<CancelFunc> cancel_ready;
    std::thread canceller;
    if (cross_thread) {
      canceller = std::thread([f = cancel_ready.get_future()]() mutable {
        CancelFunc cancel = f.get();
        std::this_thread::sleep_for(20ms);
        cancel();
      });
    }
    auto [read_err, closed_on_worker] =
        BlockOn(worker, [](std::shared_ptr<TcpConn> conn, bool cross_thread,
                           std::promise<CancelFunc>* cancel_ready) -> Task<std::pair<Error, bool>> {
          auto [ctx, cancel] = WithTimeout(Context::Background(), cross_thread ? 30s : 20ms);
          std::thread::id self = std::this_thread::get_id();
          auto on_worker = std::make_shared<std::atomic<bool>>(false);
          ctx->OnDone([conn, self, on_worker] {
            on_worker->store(std::this_thread::get_id() == self);
            (void)conn->Close();
          });
          if (cross_thread) cancel_ready->set_value(cancel);
          uint8_t buf[64];
          IoResult r = co_await conn->Read(buf);
          co_return std::pair{r.err, on_worker->load()};
        }(conn, cross_thread, &cancel_ready));
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(read_err);
    EXPECT_EQ(closed_on_worker, !cross_thread);
  }
}

TEST(TcpConn, OuterCancellationStopsARead) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ctx;
  auto [a, b] = test::TcpPair(ctx);
  RunOn(ctx, [](ConnPtr a) -> Task<void> {
    uint8_t buf[4];
    auto t0 = Clock::now();
    auto res = co_await (a->Read(buf) || Sleep(30ms));
    EXPECT_EQ(res.index(), 1u);
    EXPECT_LT(Clock::now() - t0, 2s);
  }(a));
}

// A socket made quick-ACK through the layers above it leaves Linux's
// delayed-ACK (interactive) mode after every read that takes bytes.
TEST(TcpConn, QuickAckAfterEachRead) {
  asio::io_context ctx;
  auto [a_raw, b] = test::TcpPair(ctx);
  ConnPtr a = NewDeadlineConn(a_raw);  // a layer above the socket
  EXPECT_FALSE(a_raw->QuickAck());
  TCPQuickAck(a);
  EXPECT_TRUE(a_raw->QuickAck());
  RunOn(ctx, [](std::shared_ptr<TcpConn> a_raw, ConnPtr a, ConnPtr b) -> Task<void> {
    const int fd = a_raw->NativeHandle();
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      const int zero = 0;
      EXPECT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &zero, sizeof(zero)), 0);  // delayed ACKs from here
      const uint8_t msg[] = {'h', 'i'};
      IoResult w = co_await b->Write(msg);
      EXPECT_TRUE(w.err.IsNil());
      uint8_t buf[16];
      IoResult r = co_await a->Read(buf);
      EXPECT_EQ(r.n, 2u);
      int on = 0;
      socklen_t len = sizeof(on);
      EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, &len), 0);
      EXPECT_EQ(on, 1);
    }
    (void)a->Close();  // teardown
    (void)b->Close();  // teardown
  }(a_raw, a, b));
}

TEST(UdpConn, WaitReadFromHandsOverPooledBuffer) {
  asio::io_context ctx;
  asio::ip::udp::socket s1(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket s2(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  auto a = UdpConn::New(std::move(s1));
  auto b = UdpConn::New(std::move(s2));
  const int64_t before = pool::DefaultAllocator().Outstanding();
  RunOn(ctx, [](PacketConnPtr a, PacketConnPtr b) -> Task<void> {
    const uint8_t msg[] = {'p', 'k', 't'};
    IoResult w = co_await a->WriteTo(msg, b->LocalAddr());
    EXPECT_TRUE(w.err.IsNil()) << w.err.Message();
    WaitReadResult r = co_await b->WaitReadFrom();
    EXPECT_TRUE(r.err.IsNil());
    EXPECT_EQ(std::string(r.Data().begin(), r.Data().end()), "pkt");
    EXPECT_EQ(r.addr, a->LocalAddr());
    // An empty datagram: no data, nothing to release.
    w = co_await a->WriteTo({}, b->LocalAddr());
    WaitReadResult empty = co_await b->WaitReadFrom();
    EXPECT_TRUE(empty.buffer.IsNull());
    EXPECT_TRUE(empty.err.IsNil());
    // A domain destination cannot go out of a plain socket.
    w = co_await a->WriteTo(msg, Addr::Domain("udp", "example.com", 53));
    EXPECT_TRUE(w.err.Is(ErrUnresolvedDestination));
  }(a, b));
  EXPECT_EQ(pool::DefaultAllocator().Outstanding(), before);
}

}  // namespace
}  // namespace core::net
