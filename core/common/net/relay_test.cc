#include "core/common/net/relay.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <random>
#include <string>
#include <vector>

#include "core/common/net/buffered_conn.h"
#include "core/common/net/ref_conn.h"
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

struct Case {
  const char* name;
  bool splice;
  bool wrap;  // left seen through a BufferedConn with peeked bytes, right through a RefConn
};

// client <-> [left | Relay | right] <-> server. The client sends its upload
// and half-closes; the server reads it to the end, only then answers, and
// half-closes. Every byte must arrive in both directions.
TEST(Relay, HalfCloseLetsTheOtherDirectionFinish) {
  const Case cases[] = {{"copy", false, false}, {"splice", true, false}, {"wrapped", true, true}};
  const auto upload = RandomBytes(3 << 20, 1);
  const auto download = RandomBytes((2 << 20) + 12345, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = pool::DefaultAllocator().Outstanding();
    asio::io_context ctx;
    auto [client, left_raw] = test::TcpPair(ctx);
    auto [right_raw, server] = test::TcpPair(ctx);
    std::vector<uint8_t> got_up, got_down;
    Error up_end, down_end;
    bool relay_done = false;
    ConnPtr left = left_raw, right = right_raw;
    if (c.wrap) right = NewRefConn(right_raw, std::make_shared<int>(1));

    asio::co_spawn(ctx, [&, c]() -> Task<void> {
      if (c.wrap) {
        auto b = NewBufferedConn(left_raw);
        // The first bytes are peeked before the relay: they must go first.
        auto pk = co_await b->Peek(3);
        EXPECT_TRUE(pk.err.IsNil());
        left = b;
      }
      co_await Relay(left, right, RelayOptions{c.splice});
      relay_done = true;
    }, asio::detached);
    asio::co_spawn(ctx, [&]() -> Task<void> {
      co_await WriteAll(client, &upload);
      EXPECT_TRUE(client->CloseWrite().IsNil());
      down_end = co_await ReadAll(client, &got_down);
    }, asio::detached);
    asio::co_spawn(ctx, [&]() -> Task<void> {
      up_end = co_await ReadAll(server, &got_up);
      co_await WriteAll(server, &download);
      EXPECT_TRUE(server->CloseWrite().IsNil());
    }, asio::detached);
    ctx.run_for(20s);

    EXPECT_TRUE(relay_done);
    EXPECT_TRUE(up_end.Is(ErrEOF)) << up_end.Message();
    EXPECT_TRUE(down_end.Is(ErrEOF)) << down_end.Message();
    EXPECT_EQ(got_up.size(), upload.size());
    EXPECT_EQ(Sha256(got_up), Sha256(upload));
    EXPECT_EQ(got_down.size(), download.size());
    EXPECT_EQ(Sha256(got_down), Sha256(download));
    // Both relay ends are closed once both directions are over.
    EXPECT_EQ(left_raw->NativeHandle(), -1);
    EXPECT_EQ(right_raw->NativeHandle(), -1);
    left.reset();
    right.reset();
    EXPECT_EQ(pool::DefaultAllocator().Outstanding(), before);
  }
}

// The server resets its connection while data flows both ways: the relay
// ends both directions and closes both ends; nothing leaks.
TEST(Relay, ResetInTheMiddleEndsBothDirections) {
  for (bool splice : {false, true}) {
    SCOPED_TRACE(splice ? "splice" : "copy");
    const int64_t before = pool::DefaultAllocator().Outstanding();
    asio::io_context ctx;
    auto [client, left] = test::TcpPair(ctx);
    auto [right, server] = test::TcpPair(ctx);
    const auto data = RandomBytes(8 << 20, 3);
    bool relay_done = false;
    Error client_end;
    std::vector<uint8_t> sink, got;
    asio::co_spawn(ctx, [&]() -> Task<void> {
      co_await Relay(left, right, RelayOptions{splice});
      relay_done = true;
    }, asio::detached);
    asio::co_spawn(ctx, [&]() -> Task<void> { co_await WriteAll(client, &data); }, asio::detached);
    asio::co_spawn(ctx, [&]() -> Task<void> { client_end = co_await ReadAll(client, &sink); }, asio::detached);
    asio::co_spawn(ctx, [&]() -> Task<void> {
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
    }, asio::detached);
    ctx.run_for(20s);
    EXPECT_TRUE(relay_done);
    EXPECT_FALSE(client_end.IsNil());
    EXPECT_EQ(left->NativeHandle(), -1);
    EXPECT_EQ(right->NativeHandle(), -1);
    EXPECT_EQ(pool::DefaultAllocator().Outstanding(), before);
  }
}

}  // namespace
}  // namespace core::net
