// The wrappers a relayed TCP connection passes through on its way from the
// listener to the adapter must leave the two sockets visible to the relay, so
// that it splices between them instead of copying through the layers.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <random>
#include <tuple>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/common/callback/callback.h"
#include "core/common/net/buffered_conn.h"
#include "core/common/net/relay.h"
#include "core/common/net/wrapper.h"
#include "core/common/task_group.h"
#include "core/component/dialer/tfo.h"
#include "core/testing/fake_clock.h"
#include "core/testing/fakes.h"
#include "core/testing/loopback.h"
#include "core/tunnel/statistic/tracker.h"

namespace core::adapter::outbound::splicing {
namespace {

using namespace std::chrono_literals;

// A plain socket that a copier may not look beneath: the relay either
// splices on its descriptor, or moves bytes through the calls that count
// them here.
class SocketSpy final : public net::WrapperConn {
 public:
  using WrapperConnOf::WrapperConnOf;
  Task<IoResult> Read(std::span<uint8_t> p) override {
    IoResult r = co_await up_->Read(p);
    copied += r.n;
    co_return r;
  }
  Task<IoResult> Write(std::span<const uint8_t> p) override {
    copied += p.size();
    return up_->Write(p);
  }
  Task<Error> ReadBuffer(pool::Buffer& b) override {
    pool::Buffer* out = &b;
    const size_t before = out->Len();
    Error e = co_await up_->ReadBuffer(*out);
    copied += out->Len() - before;
    co_return e;
  }
  Task<Error> WriteBuffer(pool::Buffer b) override {
    copied += b.Len();
    return up_->WriteBuffer(std::move(b));
  }
  int NativeHandle() const override { return up_->NativeHandle(); }
  Task<Error> WaitNative(net::WaitKind kind) override { return up_->WaitNative(kind); }

  size_t copied = 0;
};

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

Task<void> WriteAll(net::ConnPtr c, const std::vector<uint8_t>* data) {
  for (size_t off = 0; off < data->size(); off += 50'000) {
    IoResult r = co_await c->Write(std::span(*data).subspan(off, std::min<size_t>(50'000, data->size() - off)));
    if (r.err) co_return;
  }
  (void)c->CloseWrite();  // the peer's read ends
}

Task<void> ReadAll(net::ConnPtr c, std::vector<uint8_t>* out) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    IoResult r = co_await c->Read(buf);
    out->insert(out->end(), buf.begin(), buf.begin() + r.n);
    if (r.err) co_return;
  }
}

// What the wrappers of one side need: the adapter that names the chain and
// the statistics manager of the tracker.
struct Env {
  test::FakeProxy proxy{"node", constant::AdapterType::Direct};
  tunnel::statistic::Manager manager{std::make_shared<test::FakeClock>()};
};

using Wrap = std::function<Task<net::ConnPtr>(Env&, net::ConnPtr)>;

Task<net::ConnPtr> WrapPlain(Env&, net::ConnPtr c) { co_return c; }

// The listener's side: the handshake peeked at the client's first byte.
Task<net::ConnPtr> WrapInbound(Env&, net::ConnPtr c) {
  auto b = net::NewBufferedConn(std::move(c));
  net::BufferedConn::PeekResult pk = co_await b->Peek(1);
  EXPECT_TRUE(pk.err.IsNil());
  co_return b;
}

// The adapter's connection, tracked.
Task<net::ConnPtr> WrapDirect(Env& env, net::ConnPtr c) {
  constant::ConnPtr out = outbound::NewConn(std::move(c), env.proxy);
  co_return tunnel::statistic::NewTCPTracker(out, &env.manager, std::make_shared<constant::Metadata>(), nullptr, 0,
                                             0, true);
}

// A Fast Open dial through a group: the lazy connection dials with the first
// write (the tunnel makes one before the relay), the group watches that write.
Task<net::ConnPtr> WrapGroupTFO(Env& env, net::ConnPtr c) {
  const Executor ex = co_await asio::this_coro::executor;
  auto [ctx, cancel] = WithCancel(Context::Background());
  dialer::tfoConn::DialFn dial = [c](ContextPtr, std::span<const uint8_t> early) -> Task<Result<net::ConnPtr>> {
    IoResult w = co_await c->Write(early);
    if (w.err) co_return w.err;
    co_return c;
  };
  auto lazy = std::make_shared<dialer::tfoConn>(ex, ctx, cancel, std::move(dial));
  constant::ConnPtr proxied = outbound::NewConn(lazy, env.proxy);
  proxied->AppendToChains(env.proxy);
  proxied = callback::NewFirstWriteCallBackConn(proxied, [](Error) {});
  EXPECT_TRUE(net::NeedHandshake(proxied));
  const std::vector<uint8_t> early = {'>'};
  IoResult w = co_await proxied->Write(early);
  EXPECT_TRUE(w.err.IsNil());
  co_return tunnel::statistic::NewTCPTracker(proxied, &env.manager, std::make_shared<constant::Metadata>(), nullptr,
                                             1, 0, true);
}

// client <-> [left | Relay | right] <-> server, each side's socket seen
// through the wrappers of a case. Every byte arrives both ways, and none of
// them passes the sockets' read or write calls but the byte the listener
// peeked (written out before the relay may bypass the buffer that holds it):
// the relay spliced.
TEST(RelayPath, WrappedSocketsStillSplice) {
  struct Case {
    const char* name;
    Wrap left, right;
    size_t peeked;        // bytes the left side's wrapping holds
    size_t server_early;  // bytes the right side's wrapping sent ahead
  } cases[] = {
      {"sockets alone", WrapPlain, WrapPlain, 0, 0},
      {"inbound buffered connection", WrapInbound, WrapPlain, 1, 0},
      {"outbound connection and tracker", WrapPlain, WrapDirect, 0, 0},
      {"fast open through a group", WrapPlain, WrapGroupTFO, 0, 1},
      {"the whole tunnel path", WrapInbound, WrapGroupTFO, 1, 1},
  };
  const auto upload = RandomBytes(1 << 20, 1);
  const auto download = RandomBytes((1 << 20) + 777, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    Env env;
    TaskGroup tasks;  // after ctx and env: ended before them
    // Named variables, not structured bindings: the lambdas below capture them.
    std::shared_ptr<net::TcpConn> client, left_raw, right_raw, server;
    std::tie(client, left_raw) = test::TcpPair(ctx);
    std::tie(right_raw, server) = test::TcpPair(ctx);
    auto left_spy = std::make_shared<SocketSpy>(left_raw);
    auto right_spy = std::make_shared<SocketSpy>(right_raw);
    // The first upload byte is there before the listener's peek.
    ASSERT_EQ(::send(client->NativeHandle(), upload.data(), 1, 0), 1);

    std::vector<uint8_t> got_up, got_down;
    bool relay_done = false;
    tasks.SpawnFn(ctx.get_executor(), [&]() -> Task<void> {
      net::ConnPtr left = co_await c.left(env, left_spy);
      net::ConnPtr right = co_await c.right(env, right_spy);
      left_spy->copied = right_spy->copied = 0;  // the wrapping itself may use them
      co_await net::Relay(left, right);
      relay_done = true;
    });
    tasks.SpawnFn(ctx.get_executor(), [&]() -> Task<void> {
      const std::vector<uint8_t> rest(upload.begin() + 1, upload.end());
      co_await WriteAll(client, &rest);
      co_await ReadAll(client, &got_down);
    });
    tasks.SpawnFn(ctx.get_executor(), [&]() -> Task<void> {
      co_await ReadAll(server, &got_up);
      co_await WriteAll(server, &download);
    });
    ctx.run_for(20s);
    EXPECT_TRUE(relay_done);
    std::vector<uint8_t> want_up(upload);
    if (c.server_early > 0) want_up.insert(want_up.begin(), '>');
    EXPECT_TRUE(got_up == want_up) << got_up.size() << " of " << want_up.size() << " bytes";
    EXPECT_TRUE(got_down == download) << got_down.size() << " of " << download.size() << " bytes";
    EXPECT_EQ(left_spy->copied, 0u) << "the client side was copied, not spliced";
    EXPECT_EQ(right_spy->copied, c.peeked) << "the server side was copied, not spliced";
    BlockOn(env.manager.Close());
  }
}

}  // namespace
}  // namespace core::adapter::outbound::splicing
