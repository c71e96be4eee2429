// The stream connection over one QUIC stream, on a real loopback QUIC
// connection: its close order with a writer stuck in flow control, the close
// hook run once, the one result every caller gets, and the errors' identity.
#include "core/transport/tuic/common/common.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/common/task_group.h"
#include "core/transport/tuic/common/test_quic.h"

namespace core::transport::tuic {
namespace tuic_common_test {

using namespace std::chrono_literals;

TEST(TuicQuicStreamConn, CloseUnblocksAStuckWriterAndRunsTheHookOnce) {
  Executor ex = Runtime::Default().Worker(0);
  BlockOn(ex, []() -> Task<void> {
    Executor ex = co_await asio::this_coro::executor;
    test_quic::Pair p = co_await test_quic::Pair::Make(ex);
    if (!p.client) co_return;
    auto s = p.client->OpenStream();
    EXPECT_TRUE(s.ok());
    if (!s.ok()) co_return;
    auto hooks = std::make_shared<std::atomic<int>>(0);
    auto conn = NewQuicStreamConn(*s, p.client->LocalAddr(), p.client->RemoteAddr(), [hooks] { (*hooks)++; });

    // The server never reads: 16 MiB cannot all be queued, so the write
    // waits in flow control holding the write lock.
    TaskGroup tasks;
    auto write_err = std::make_shared<Error>();
    auto write_done = std::make_shared<Event>();
    tasks.SpawnFn(ex, [conn, write_err, write_done]() -> Task<void> {
      std::vector<uint8_t> big(16 << 20, 0x5a);
      IoResult r = co_await conn->Write(big);
      *write_err = r.err;
      write_done->Set();
    });
    // Let the writer reach its wait.
    for (int i = 0; i < 50 && !write_done->IsSet(); i++) {
      asio::steady_timer t(ex, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_FALSE(write_done->IsSet());

    Error first = co_await conn->AsyncClose();
    EXPECT_FALSE(first) << first.Message();
    co_await write_done->Wait();
    EXPECT_TRUE(write_err->Is(ErrDeadlineExceeded)) << write_err->Message();
    EXPECT_EQ(*hooks, 1);

    // Later closes return the first result and leave the hook alone.
    EXPECT_EQ(conn->Close(), first);
    Error again = co_await conn->AsyncClose();
    EXPECT_EQ(again, first);
    EXPECT_EQ(*hooks, 1);

    // Writing after the close fails; the addresses still answer.
    uint8_t one = 1;
    IoResult w = co_await conn->Write(std::span(&one, 1));
    EXPECT_TRUE(w.err);
    EXPECT_EQ(conn->LocalAddr(), p.client->LocalAddr());
    EXPECT_EQ(conn->RemoteAddr(), p.client->RemoteAddr());
    co_await tasks.Join();
    p.Close();
  }());
}

TEST(TuicQuicStreamConn, ThePeerReadsTheBytesThenTheEnd) {
  Executor ex = Runtime::Default().Worker(0);
  BlockOn(ex, []() -> Task<void> {
    Executor ex = co_await asio::this_coro::executor;
    test_quic::Pair p = co_await test_quic::Pair::Make(ex);
    if (!p.client) co_return;
    auto s = p.client->OpenStream();
    if (!s.ok()) co_return;
    auto hooks = std::make_shared<std::atomic<int>>(0);
    auto conn = NewQuicStreamConn(*s, {}, {}, [hooks] { (*hooks)++; });
    std::vector<uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
    IoResult w = co_await conn->Write(data);
    EXPECT_FALSE(w.err);
    // Several closes at once (a plain Close starts it; AsyncClose waits for it).
    EXPECT_FALSE(conn->Close());
    Error e = co_await conn->AsyncClose();
    EXPECT_FALSE(e);
    EXPECT_EQ(*hooks, 1);

    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    auto in = co_await p.server->AcceptStream(ctx);
    cancel();
    EXPECT_TRUE(in.ok());
    if (!in.ok()) co_return;
    std::vector<uint8_t> got, buf(65536);
    for (;;) {
      IoResult r = co_await (*in)->Read(buf);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
      if (r.err) {
        EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.Message();
        break;
      }
    }
    EXPECT_EQ(got, data);
    p.Close();
  }());
}

TEST(TuicErrors, KeepTheirIdentityThroughWrapping) {
  Error wrapped = Error::Wrap("tuic dial: %w", ErrTooManyOpenStreams);
  EXPECT_TRUE(wrapped.Is(ErrTooManyOpenStreams));
  EXPECT_FALSE(wrapped.Is(ErrClientClosed));
  EXPECT_FALSE(Error::New("tuic: too many open streams").Is(ErrTooManyOpenStreams));
  EXPECT_EQ(ErrTooManyOpenStreams.Message(), "tuic: too many open streams");
  EXPECT_EQ(ErrClientClosed.Message(), "tuic: client closed");
}

}  // namespace tuic_common_test
}  // namespace core::transport::tuic
