/*
 * Runs both ends of a pipe on one io_context and checks that a write ends with its last byte read,
 * that deadlines interrupt waiting calls, and what each end sees after a half or full close. Where
 * a call has to wait, a spawned task makes it while the test's own coroutine acts on the other end
 * or moves the deadline.
 */
#include "core/common/net/pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/common/sync.h"
#include "core/common/task_group.h"
#include "core/testing/loopback.h"
#include "core/testing/bytes.h"

namespace core::net {
namespace {

using namespace std::chrono_literals;

using core::test::Bytes;

TEST(Pipe, WriteWaitsUntilTheReaderHasAll) {
  asio::io_context io;
  auto [a, b] = Pipe(io.get_executor());
  bool written = false;
  std::string got;
  // The closure holding the captures is a temporary that lasts until RunOn returns, so the
  // coroutine may use them throughout.
  test::RunOn(io, [&, a = a, b = b]() -> Task<void> {
    TaskGroup tasks;
    const Executor ex = co_await asio::this_coro::executor;
    tasks.SpawnFn(ex, [&]() -> Task<void> {
      IoResult w = co_await a->Write(Bytes("hello world"));
      EXPECT_FALSE(w.err);
      EXPECT_EQ(w.n, 11u);
      written = true;
    });
    // Four bytes of room make three reads of 4, 4 and 3. Before each one, 0, 4 and 8 of the 11
    // bytes are taken, so the write must still be waiting.
    uint8_t buf[4];
    while (got.size() < 11) {
      co_await Sleep(1ms);
      EXPECT_FALSE(written);  // nothing is buffered: the writer waits for us
      IoResult r = co_await b->Read(buf);
      EXPECT_FALSE(r.err);
      if (r.err) break;
      got.append(reinterpret_cast<char*>(buf), r.n);
    }
    (void)co_await tasks.Join();
    EXPECT_TRUE(written);
  }());
  EXPECT_EQ(got, "hello world");
  EXPECT_EQ(a->LocalAddr().String(), "pipe");
  EXPECT_FALSE(a->RemoteAddr().AddrPortValue().IsValid());
}

TEST(Pipe, DeadlinesAndMovingThem) {
  asio::io_context io;
  auto [a, b] = Pipe(io.get_executor());
  test::RunOn(io, [&, a = a, b = b]() -> Task<void> {
    uint8_t buf[8];
    (void)b->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
    IoResult r = co_await b->Read(buf);
    EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded)) << r.err.Message();
    // A read without a deadline is interrupted by setting one of now.
    (void)b->SetReadDeadline({});
    TaskGroup tasks;
    Error pending;
    const Executor ex = co_await asio::this_coro::executor;
    tasks.SpawnFn(ex, [&]() -> Task<void> {
      IoResult p = co_await b->Read(buf);
      pending = p.err;
    });
    // Gives the spawned read time to start waiting, so that the new deadline has to wake it rather
    // than be found at its start.
    co_await Sleep(5ms);
    (void)b->SetReadDeadline(std::chrono::steady_clock::now());
    (void)co_await tasks.Join();
    EXPECT_TRUE(pending.Is(ErrDeadlineExceeded)) << pending.Message();
    // A write nobody reads times out too, having sent nothing.
    (void)a->SetWriteDeadline(std::chrono::steady_clock::now() + 20ms);
    IoResult w = co_await a->Write(Bytes("x"));
    EXPECT_TRUE(w.err.Is(ErrDeadlineExceeded));
    EXPECT_EQ(w.n, 0u);
  }());
}

TEST(Pipe, CloseAndHalfClose) {
  asio::io_context io;
  auto [a, b] = Pipe(io.get_executor());
  test::RunOn(io, [&, a = a, b = b]() -> Task<void> {
    uint8_t buf[8];
    EXPECT_FALSE(a->CloseWrite());
    IoResult r = co_await b->Read(buf);
    EXPECT_TRUE(r.err.Is(ErrEOF));
    // b may still write after a half-closed.
    TaskGroup tasks;
    const Executor ex = co_await asio::this_coro::executor;
    tasks.SpawnFn(ex, [&]() -> Task<void> {
      IoResult w = co_await b->Write(Bytes("ok"));
      EXPECT_FALSE(w.err);
    });
    // Both bytes fit the eight-byte buffer, so one Read takes the whole write and lets it finish.
    IoResult r2 = co_await a->Read(buf);
    EXPECT_EQ(r2.n, 2u);
    (void)co_await tasks.Join();
    // A writer waiting when the reader closes fails; the closer's own calls fail.
    tasks.SpawnFn(ex, [&]() -> Task<void> {
      IoResult w = co_await b->Write(Bytes("lost"));
      EXPECT_TRUE(w.err.Is(ErrClosedPipe)) << w.err.Message();
    });
    // Lets the write begin waiting first. Otherwise it could find the reader gone at its start,
    // which gives the same error by another path.
    co_await Sleep(2ms);
    EXPECT_FALSE(a->Close());
    (void)co_await tasks.Join();
    IoResult r3 = co_await a->Read(buf);
    EXPECT_TRUE(r3.err.Is(ErrClosed));
    // b itself was not closed, so its read reports the end of the stream and not ErrClosed.
    IoResult r4 = co_await b->Read(buf);
    EXPECT_TRUE(r4.err.Is(ErrEOF));
  }());
}

}  // namespace
}  // namespace core::net
