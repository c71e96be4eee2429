#include "core/common/net/relay.h"
#include "core/common/task_group.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/common/net/buffered_conn.h"
#include "core/common/net/ref_conn.h"
#include "core/common/net/wrapper.h"
#include "core/testing/loopback.h"

namespace core::net {
namespace {

using namespace std::chrono_literals;

std::string Sha256(std::span<const uint8_t> data) {
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Writes all of data in uneven pieces.
Task<void> WriteAll(ConnPtr c, const std::vector<uint8_t>* data) {
  size_t off = 0, piece = 1000;
  while (off < data->size()) {
    const size_t n = std::min(piece, data->size() - off);
    IoResult r = co_await c->Write(std::span(data->data() + off, n));
    if (r.err) co_return;
    off += n;
    piece = piece * 3 % 200'000 + 1;
  }
}

// Reads until the stream ends; returns how it ended.
Task<Error> ReadAll(ConnPtr c, std::vector<uint8_t>* out) {
  std::vector<uint8_t> buf(32768);
  for (;;) {
    IoResult r = co_await c->Read(buf);
    out->insert(out->end(), buf.begin(), buf.begin() + r.n);
    if (r.err) co_return r.err;
  }
}

// A layer that reads its upstream in chunks of up to 64 KiB and hands them
// out at most 1000 bytes per Read, so it often holds bytes that its socket
// no longer has. It may not be bypassed; it holds no buffer while empty.
class HoldingConn final : public WrapperConn {
 public:
  explicit HoldingConn(ConnPtr up) : WrapperConn(std::move(up)) {}

  Task<IoResult> Read(std::span<uint8_t> p) override {
    if (held_.IsEmpty()) {
      held_ = pool::Buffer::New(pool::kRelayBufferSize);
      IoResult r = co_await up_->Read(held_.FreeBytes());
      held_.Extend(r.n);
      if (r.n == 0) {
        held_.Release();
        co_return r;
      }
    }
    const size_t n = std::min({p.size(), held_.Len(), size_t{1000}});
    std::copy_n(held_.Bytes().data(), n, p.data());
    held_.Advance(n);
    if (held_.IsEmpty()) held_.Release();
    co_return IoResult{n, {}};
  }
  Task<Error> WaitReadable() override {
    if (!held_.IsEmpty()) co_return Error();
    Error e = co_await up_->WaitReadable();
    co_return e;
  }
  bool WriterReplaceable() const override { return true; }

 private:
  pool::Buffer held_;
};

// A layer that passes bytes unchanged but may be bypassed only once each
// direction has moved `after` bytes through it (as a flow that leaves its
// framing mid-stream); it counts the calls that come after that.
class LateTransparentConn final : public WrapperConn {
 public:
  LateTransparentConn(ConnPtr up, size_t after) : WrapperConn(std::move(up)), after_(after) {}
  Task<IoResult> Read(std::span<uint8_t> p) override {
    if (read_ >= after_) late_calls++;
    IoResult r = co_await up_->Read(p.first(std::min(p.size(), std::max<size_t>(after_ - std::min(read_, after_), 1))));
    read_ += r.n;
    co_return r;
  }
  Task<IoResult> Write(std::span<const uint8_t> p) override {
    if (written_ >= after_) late_calls++;
    written_ += p.size();
    return up_->Write(p);
  }
  // The base forwards these straight to the upstream once transparent.
  Task<Error> ReadBuffer(pool::Buffer& b) override {
    if (ReaderReplaceable()) late_calls++;
    return WrapperConn::ReadBuffer(b);
  }
  Task<Error> WriteBuffer(pool::Buffer b) override {
    if (WriterReplaceable()) late_calls++;
    return WrapperConn::WriteBuffer(std::move(b));
  }
  bool ReaderReplaceable() const override { return read_ >= after_; }
  bool WriterReplaceable() const override { return written_ >= after_; }
  bool ReaderPossiblyReplaceable() const override { return read_ < after_; }
  bool WriterPossiblyReplaceable() const override { return written_ < after_; }
  int late_calls = 0;

 private:
  size_t after_, read_ = 0, written_ = 0;
};

// The descriptors this process has open.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Runs ctx until no handler is ready any more: every relay waits then.
void Settle(asio::io_context& ctx) {
  for (int quiet = 0, i = 0; quiet < 3 && i < 10'000; ++i) quiet = ctx.poll() == 0 ? quiet + 1 : 0;
}

struct Case {
  const char* name;
  bool splice;
  bool wrap;     // left seen through a BufferedConn with peeked bytes, right through a RefConn
  bool holding;  // right seen through a HoldingConn (the download is copied through it)
  bool late = false;  // right seen through a LateTransparentConn, bypassed after 100,000 bytes
};

// client <-> [left | Relay | right] <-> server. The client sends its upload
// and half-closes; the server reads it to the end, only then answers, and
// half-closes. Every byte must arrive in both directions, and each
// direction's counters must hold exactly what it moved (peeked bytes too).
TEST(Relay, HalfCloseLetsTheOtherDirectionFinish) {
  const Case cases[] = {{"copy", false, false, false},
                        {"splice", true, false, false},
                        {"wrapped", true, true, false},
                        {"wrapped copy", false, true, false},
                        {"through a layer", true, true, true},
                        {"through a layer that turns transparent", true, false, false, true},
                        {"... without splice", false, false, false, true}};
  const auto upload = RandomBytes(3 << 20, 1);
  const auto download = RandomBytes((2 << 20) + 12345, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = pool::DefaultAllocator().Outstanding();
    asio::io_context ctx;
    TaskGroup tasks;  // after ctx: ended before it
    // Named variables, not structured bindings: the lambdas below capture them.
    std::shared_ptr<TcpConn> client, left_raw, right_raw, server;
    std::tie(client, left_raw) = test::TcpPair(ctx);
    std::tie(right_raw, server) = test::TcpPair(ctx);
    std::vector<uint8_t> got_up, got_down;
    Error up_end, down_end;
    bool relay_done = false;
    ConnPtr left = left_raw, right = right_raw;
    if (c.holding) right = std::make_shared<HoldingConn>(right);
    std::shared_ptr<LateTransparentConn> late;
    if (c.late) right = late = std::make_shared<LateTransparentConn>(right, 100'000);
    if (c.wrap) right = NewRefConn(right, std::make_shared<int>(1));
    // Two counters per direction, as a connection's and a process's totals.
    std::atomic<int64_t> up_own{0}, up_all{0}, down_own{0}, down_all{0};
    const RelayOptions options{c.splice, {&up_own, &up_all}, {&down_own, &down_all}};

    tasks.SpawnFn(ctx.get_executor(), [&, c]() -> Task<void> {
      if (c.wrap) {
        auto b = NewBufferedConn(left_raw);
        // The first bytes are peeked before the relay: they must go first.
        auto pk = co_await b->Peek(3);
        EXPECT_TRUE(pk.err.IsNil());
        left = b;
      }
      co_await Relay(left, right, options);
      relay_done = true;
    });
    tasks.SpawnFn(ctx.get_executor(), [&]() -> Task<void> {
      co_await WriteAll(client, &upload);
      EXPECT_TRUE(client->CloseWrite().IsNil());
      down_end = co_await ReadAll(client, &got_down);
    });
    tasks.SpawnFn(ctx.get_executor(), [&]() -> Task<void> {
      up_end = co_await ReadAll(server, &got_up);
      co_await WriteAll(server, &download);
      EXPECT_TRUE(server->CloseWrite().IsNil());
    });
    ctx.run_for(20s);

    EXPECT_TRUE(relay_done);
    EXPECT_TRUE(up_end.Is(ErrEOF)) << up_end.Message();
    EXPECT_TRUE(down_end.Is(ErrEOF)) << down_end.Message();
    EXPECT_EQ(got_up.size(), upload.size());
    EXPECT_EQ(Sha256(got_up), Sha256(upload));
    EXPECT_EQ(got_down.size(), download.size());
    EXPECT_EQ(Sha256(got_down), Sha256(download));
    EXPECT_EQ(up_own.load(), static_cast<int64_t>(upload.size()));
    EXPECT_EQ(up_all.load(), static_cast<int64_t>(upload.size()));
    EXPECT_EQ(down_own.load(), static_cast<int64_t>(download.size()));
    EXPECT_EQ(down_all.load(), static_cast<int64_t>(download.size()));
    // Once transparent, the layer saw no more reads or writes.
    if (late) { EXPECT_EQ(late->late_calls, 0); }
    late.reset();
    // Both relay ends are closed once both directions are over.
    EXPECT_EQ(left_raw->NativeHandle(), -1);
    EXPECT_EQ(right_raw->NativeHandle(), -1);
    left.reset();
    right.reset();
    EXPECT_EQ(pool::DefaultAllocator().Outstanding(), before);
  }
}

// A transparent layer that counts what is written through it, as a
// statistics tracker does; the relay must bypass it, or bytes count twice.
class SelfCountingConn final : public WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  Task<IoResult> Write(std::span<const uint8_t> p) override {
    written += p.size();
    return up_->Write(p);
  }
  Task<Error> WriteBuffer(pool::Buffer b) override {
    written += b.Len();
    return up_->WriteBuffer(std::move(b));
  }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  size_t written = 0;
};

TEST(Relay, PeekedBytesBypassATransparentWriter) {
  asio::io_context ctx;
  TaskGroup tasks;  // after ctx: ended before it
  std::shared_ptr<TcpConn> client, left_raw, right_raw, server;
  std::tie(client, left_raw) = test::TcpPair(ctx);
  std::tie(right_raw, server) = test::TcpPair(ctx);
  auto right = std::make_shared<SelfCountingConn>(right_raw);
  std::atomic<int64_t> up{0};
  RelayOptions options;
  options.to_right = ByteCounters{&up};
  std::vector<uint8_t> got;
  tasks.SpawnFn(ctx.get_executor(), [&]() -> Task<void> {
    const std::string hello = "hello, peeked";
    (void)co_await client->Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()});
    (void)client->CloseWrite();  // the upload ends here
    auto left = NewBufferedConn(left_raw);
    auto pk = co_await left->Peek(5);
    EXPECT_TRUE(pk.err.IsNil());
    co_await Relay(left, right, options);
  });
  tasks.SpawnFn(ctx.get_executor(), [&]() -> Task<void> {
    (void)co_await ReadAll(server, &got);
    (void)server->Close();  // the download ends too
  });
  ctx.run_for(10s);
  EXPECT_EQ(std::string(got.begin(), got.end()), "hello, peeked");
  EXPECT_EQ(up.load(), 13);
  EXPECT_EQ(right->written, 0u);
}

// The server resets its connection while data flows both ways: the relay
// ends both directions and closes both ends; nothing leaks.
TEST(Relay, ResetInTheMiddleEndsBothDirections) {
  for (bool splice : {false, true}) {
    SCOPED_TRACE(splice ? "splice" : "copy");
    const int64_t before = pool::DefaultAllocator().Outstanding();
    asio::io_context ctx;
    TaskGroup tasks;  // after ctx: ended before it
    std::shared_ptr<TcpConn> client, left, right, server;
    std::tie(client, left) = test::TcpPair(ctx);
    std::tie(right, server) = test::TcpPair(ctx);
    const auto data = RandomBytes(8 << 20, 3);
    bool relay_done = false;
    Error client_end;
    std::vector<uint8_t> sink, got;
    tasks.SpawnFn(ctx.get_executor(), [&]() -> Task<void> {
      co_await Relay(left, right, RelayOptions{splice});
      relay_done = true;
    });
    tasks.SpawnFn(ctx.get_executor(), [&]() -> Task<void> { co_await WriteAll(client, &data); });
    tasks.SpawnFn(ctx.get_executor(), [&]() -> Task<void> { client_end = co_await ReadAll(client, &sink); });
    tasks.SpawnFn(ctx.get_executor(), [&]() -> Task<void> {
      std::vector<uint8_t> buf(65536);
      size_t n = 0;
      while (n < (1 << 20)) {
        IoResult r = co_await server->Read(buf);
        if (r.err) co_return;
        n += r.n;
      }
      const uint8_t hello[] = {'x'};
      (void)co_await server->Write(hello);  // only the reset after it matters
      // Linger 0: close sends a reset instead of a FIN.
      linger lg{1, 0};
      setsockopt(server->NativeHandle(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
      (void)server->Close();  // sends the reset; the client's read shows it
    });
    ctx.run_for(20s);
    EXPECT_TRUE(relay_done);
    EXPECT_FALSE(client_end.IsNil());
    EXPECT_EQ(left->NativeHandle(), -1);
    EXPECT_EQ(right->NativeHandle(), -1);
    EXPECT_EQ(pool::DefaultAllocator().Outstanding(), before);
  }
}


// Cancelling the task that runs a relay ends it at once, wherever each
// direction stands: both connections are closed (the peers see their end),
// and nothing is left running or holding a buffer.
TEST(Relay, CancelledTaskEndsBothDirections) {
  struct CancelCase {
    const char* name;
    bool splice;
    bool holding;        // right through a HoldingConn (the layer path)
    bool upload_closed;  // the client has half-closed first: only the download runs
  };
  const CancelCase cases[] = {{"idle, splice", true, false, false},
                              {"idle, copy", false, false, false},
                              {"idle, through a layer", false, true, false},
                              {"upload ended, splice", true, false, true},
                              {"upload ended, through a layer", false, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = pool::DefaultAllocator().Outstanding();
    asio::io_context ctx;
    TaskGroup tasks;  // after ctx: ended before it
    TaskGroup relay_task;
    auto [client, left] = test::TcpPair(ctx);
    auto [right_raw, server] = test::TcpPair(ctx);
    ConnPtr right = right_raw;
    if (c.holding) right = std::make_shared<HoldingConn>(right);
    bool relay_done = false;
    relay_task.SpawnFn(ctx.get_executor(), [&, left = left, right = right]() -> Task<void> {
      co_await Relay(left, right, RelayOptions{c.splice});
      relay_done = true;
    });
    if (c.upload_closed) {
      ASSERT_TRUE(client->CloseWrite().IsNil());
    }
    Settle(ctx);
    ASSERT_FALSE(relay_done);
    relay_task.Cancel();
    Error client_end, server_end;
    tasks.SpawnFn(ctx.get_executor(), [&]() -> Task<void> {
      std::vector<uint8_t> buf(16);
      client_end = (co_await client->Read(buf)).err;
    });
    tasks.SpawnFn(ctx.get_executor(), [&]() -> Task<void> {
      std::vector<uint8_t> buf(16);
      IoResult r{};
      while (!r.err) r = co_await server->Read(buf);  // past the half-close's EOF too
      server_end = r.err;
    });
    bool joined = false;
    tasks.SpawnFn(ctx.get_executor(), [&]() -> Task<void> {
      co_await relay_task.Join();
      joined = true;
    });
    ctx.run_for(5s);
    EXPECT_TRUE(joined) << "the cancelled relay did not end";
    EXPECT_FALSE(client_end.IsNil());
    EXPECT_FALSE(server_end.IsNil());
    EXPECT_EQ(left->NativeHandle(), -1);
    EXPECT_EQ(right_raw->NativeHandle(), -1);
    (void)client->Close();
    (void)server->Close();
    right.reset();
    EXPECT_EQ(pool::DefaultAllocator().Outstanding(), before);
  }
}

// Splicing into a socket whose sending side is shut raises SIGPIPE, which
// ends the process unless the relay keeps it away: the relay must end with
// an error and the process go on.
TEST(Relay, SpliceIntoAShutSocketEndsTheRelayNotTheProcess) {
  asio::io_context ctx;
  TaskGroup tasks;  // after ctx: ended before it
  std::shared_ptr<TcpConn> client, left, right, server;
  std::tie(client, left) = test::TcpPair(ctx);
  std::tie(right, server) = test::TcpPair(ctx);
  ASSERT_EQ(::shutdown(right->NativeHandle(), SHUT_WR), 0);  // writes to it now fail with EPIPE
  bool relay_done = false;
  tasks.SpawnFn(ctx.get_executor(), [&]() -> Task<void> {
    co_await Relay(left, right, RelayOptions{true});
    relay_done = true;
  });
  tasks.SpawnFn(ctx.get_executor(), [&]() -> Task<void> {
    const std::vector<uint8_t> data(4096, 'x');
    (void)co_await client->Write(data);
  });
  ctx.run_for(5s);
  EXPECT_TRUE(relay_done);
  EXPECT_EQ(left->NativeHandle(), -1);
}

// A relay whose connections carry nothing holds no pooled buffer: not on the
// splice path, not on the copy path, not through a layer, not in a
// BufferedConn whose bytes were drained or that never held any. Bytes that
// come later still flow both ways; through the layer, its held bytes are
// delivered while its socket stays silent.
TEST(Relay, IdleRelayHoldsNoBufferAndLaterBytesFlow) {
  struct IdleCase {
    const char* name;
    bool splice;
    bool buffered;  // left through a BufferedConn
    bool peek;      // ... with one byte peeked before the relay
    bool holding;   // right through a HoldingConn
  };
  const IdleCase cases[] = {{"splice", true, false, false, false},
                            {"copy", false, false, false, false},
                            {"peeked", true, true, true, false},
                            {"buffered, never read", false, true, false, false},
                            {"through a layer", false, false, false, true},
                            {"through a layer, splice on", true, false, false, true}};
  const auto down = RandomBytes(200'000, 4);  // the layer holds most of it
  const std::vector<uint8_t> up = {'p', 'i', 'n', 'g'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = pool::DefaultAllocator().Outstanding();
    asio::io_context ctx;
    TaskGroup tasks;  // after ctx: ended before it
    auto [client, left_raw] = test::TcpPair(ctx);
    auto [right_raw, server] = test::TcpPair(ctx);
    ConnPtr left = left_raw, right = right_raw;
    if (c.holding) right = std::make_shared<HoldingConn>(right);
    std::atomic<int64_t> to_right{0}, to_left{0};
    const RelayOptions options{c.splice, {&to_right}, {&to_left}};
    bool relay_done = false;
    if (c.peek) {
      ASSERT_EQ(::send(client->NativeHandle(), ">", 1, 0), 1);
    }
    tasks.SpawnFn(ctx.get_executor(), [&, c]() -> Task<void> {
      if (c.buffered) {
        auto b = NewBufferedConn(left_raw);
        if (c.peek) {
          auto pk = co_await b->Peek(1);
          EXPECT_TRUE(pk.err.IsNil());
        }
        left = b;
      }
      co_await Relay(left, right, options);
      relay_done = true;
    });
    const size_t fds = OpenDescriptors();
    Settle(ctx);
    EXPECT_FALSE(relay_done);
    EXPECT_EQ(pool::DefaultAllocator().Outstanding(), before) << "an idle relay holds pooled buffers";
    EXPECT_EQ(OpenDescriptors(), fds) << "an idle relay holds descriptors beyond its sockets";

    std::vector<uint8_t> got_up, got_down;
    tasks.SpawnFn(ctx.get_executor(), [&]() -> Task<void> {
      co_await client->Write(up);
      co_await server->Write(down);
    });
    // Read until everything arrived; nobody closes, so the layer case only
    // passes when held bytes are delivered without new socket input.
    const size_t want_up = up.size() + (c.peek ? 1 : 0);
    tasks.SpawnFn(ctx.get_executor(), [&]() -> Task<void> {
      std::vector<uint8_t> buf(65536);
      while (got_up.size() < want_up) {
        IoResult r = co_await server->Read(buf);
        if (r.err) co_return;
        got_up.insert(got_up.end(), buf.begin(), buf.begin() + r.n);
      }
    });
    tasks.SpawnFn(ctx.get_executor(), [&]() -> Task<void> {
      std::vector<uint8_t> buf(65536);
      while (got_down.size() < down.size()) {
        IoResult r = co_await client->Read(buf);
        if (r.err) co_return;
        got_down.insert(got_down.end(), buf.begin(), buf.begin() + r.n);
      }
      (void)client->Close();  // the relay then ends both directions
      (void)server->Close();
    });
    ctx.run_for(20s);
    EXPECT_TRUE(relay_done);
    ASSERT_EQ(got_up.size(), want_up);
    EXPECT_EQ(std::string(got_up.end() - 4, got_up.end()), "ping");
    EXPECT_EQ(got_down.size(), down.size());
    EXPECT_EQ(Sha256(got_down), Sha256(down));
    EXPECT_EQ(to_right.load(), static_cast<int64_t>(want_up));
    EXPECT_EQ(to_left.load(), static_cast<int64_t>(down.size()));
    left.reset();
    right.reset();
    EXPECT_EQ(pool::DefaultAllocator().Outstanding(), before);
  }
}

// Splice pipes come from the thread's pool while bytes flow: a drained
// transfer gives its pipe back, the next one (of any connection) takes the
// same, a bulk transfer grows it, and one cut while its pipe holds bytes
// closes that pipe instead of pooling it.
TEST(Relay, SplicePipesArePooledWhileIdle) {
  asio::io_context ctx;
  TaskGroup tasks;  // after ctx: ended before it
  const size_t pooled_before = detail::IdlePipeSizes().size();
  auto [client, left] = test::TcpPair(ctx);
  auto [right, server] = test::TcpPair(ctx);
  tasks.SpawnFn(ctx.get_executor(), [l = left, r = right]() -> Task<void> { co_await Relay(l, r); });
  Settle(ctx);
  const size_t idle_fds = OpenDescriptors();

  // One byte each way: each direction takes a pipe and gives it back.
  auto exchange = [&](std::shared_ptr<TcpConn> a, std::shared_ptr<TcpConn> b, size_t n) {
    const auto data = RandomBytes(n, static_cast<uint32_t>(n));
    std::vector<uint8_t> got;
    tasks.SpawnFn(ctx.get_executor(), [&]() -> Task<void> { co_await WriteAll(a, &data); });
    tasks.SpawnFn(ctx.get_executor(), [&]() -> Task<void> {
      std::vector<uint8_t> buf(65536);
      while (got.size() < data.size()) {
        IoResult r = co_await b->Read(buf);
        if (r.err) co_return;
        got.insert(got.end(), buf.begin(), buf.begin() + r.n);
      }
    });
    for (int i = 0; i < 2000 && got.size() < data.size(); ++i) ctx.run_for(10ms);
    Settle(ctx);
    EXPECT_EQ(Sha256(got), Sha256(data));
  };
  exchange(client, server, 1);
  exchange(server, client, 1);
  const size_t pooled = detail::IdlePipeSizes().size();
  EXPECT_GE(pooled, pooled_before + (pooled_before == 0 ? 1 : 0));
  EXPECT_EQ(OpenDescriptors(), idle_fds + 2 * (pooled - pooled_before)) << "a drained direction kept its pipe";

  // A second connection reuses the pooled pipe: no new descriptors.
  auto [client2, left2] = test::TcpPair(ctx);
  auto [right2, server2] = test::TcpPair(ctx);
  tasks.SpawnFn(ctx.get_executor(), [l = left2, r = right2]() -> Task<void> { co_await Relay(l, r); });
  Settle(ctx);
  const size_t two_fds = OpenDescriptors();
  exchange(client2, server2, 1);
  EXPECT_EQ(detail::IdlePipeSizes().size(), pooled);
  EXPECT_EQ(OpenDescriptors(), two_fds);

  // Bulk grows the pipe beyond the kernel's default.
  exchange(client, server, 8 << 20);
  const std::vector<size_t> sizes = detail::IdlePipeSizes();
  EXPECT_GT(*std::max_element(sizes.begin(), sizes.end()), size_t{65536});

  // The server stops reading: the upload stalls with bytes in the pipe. The
  // relay then ends (cancelled): that pipe is closed, not pooled.
  const size_t pooled_full = detail::IdlePipeSizes().size();
  const auto stuck = RandomBytes(16 << 20, 9);
  tasks.SpawnFn(ctx.get_executor(), [&, c = client]() -> Task<void> { co_await WriteAll(c, &stuck); });
  for (int i = 0; i < 50; ++i) ctx.run_for(10ms);
  Settle(ctx);
  EXPECT_EQ(detail::IdlePipeSizes().size(), pooled_full - 1) << "the stalled direction holds a pipe";
  tasks.Cancel();
  for (int i = 0; i < 100 && tasks.Size() > 0; ++i) ctx.run_for(10ms);
  EXPECT_EQ(tasks.Size(), 0u);
  EXPECT_EQ(detail::IdlePipeSizes().size(), pooled_full - 1) << "a pipe with bytes in it went back to the pool";
}

}  // namespace
}  // namespace core::net
