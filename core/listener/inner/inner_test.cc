/*
 * Drives HandleTcp first with no queue set, then with a recording queue in the tunnel's place, and
 * checks the queued metadata and that bytes cross the pipe.
 */
#include "core/listener/inner/inner.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/common/net/buffered_conn.h"
#include "core/testing/loopback.h"

namespace core::listener::inner {
namespace {

// Stores each context and finishes without waiting, so the item can be inspected as soon as
// HandleTcp returns.
class RecordingQueue final : public constant::QueueSender<constant::ConnContextPtr> {
 public:
  Task<void> Send(constant::ConnContextPtr item) override {
    items.push_back(std::move(item));
    co_return;
  }
  std::vector<constant::ConnContextPtr> items;
};

TEST(Inner, UninitializedThenThroughTheQueue) {
  asio::io_context io;
  test::RunOn(io, []() -> Task<void> {
    // Has to precede New, since the queue slot is shared by the whole process and starts empty.
    Result<net::ConnPtr> none = co_await HandleTcp("example.com:80");
    EXPECT_FALSE(none.ok());
    EXPECT_TRUE(none.error().Is(ErrTCPUninitialized));
    EXPECT_EQ(none.error().Message(), "tcp uninitialized");

    auto q = std::make_shared<RecordingQueue>();
    New(q);
    Result<net::ConnPtr> c = co_await HandleTcp("example.com:8080");
    EXPECT_TRUE(c.ok());
    // EXPECT macros carry on after a failure, and ASSERT macros use a plain return, which a
    // coroutine forbids; this guards *c and items[0].
    if (!c.ok() || q->items.size() != 1) co_return;
    const constant::Metadata& m = *q->items[0]->Metadata();
    EXPECT_EQ(m.Type, constant::Type::Inner);
    EXPECT_EQ(m.Host, "example.com");
    EXPECT_EQ(m.DstPort, 8080);
    EXPECT_FALSE(m.SrcIP.IsValid());  // a pipe has no IP address
    EXPECT_FALSE(m.InIP.IsValid());

    // The two ends are connected: what the request writes, the tunnel reads.
    auto far = q->items[0]->Conn();
    TaskGroup tasks;
    const Executor ex = co_await asio::this_coro::executor;
    // Writes in a separate task, so the Read below is reached even if the pipe holds a write until
    // its peer reads.
    tasks.SpawnFn(ex, [c = *c]() -> Task<void> {
      const std::string req = "GET / HTTP/1.1\r\n\r\n";
      (void)co_await c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
    });
    uint8_t buf[64];
    IoResult r = co_await far->Read(buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "GET / HTTP/1.1\r\n\r\n");
    (void)co_await tasks.Join();
    // Empties the slot, which outlives this test, so later calls fail as uninitialized again.
    New(nullptr);
  }());
}

}  // namespace
}  // namespace core::listener::inner
