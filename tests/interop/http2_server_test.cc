// Our HTTP/2 server half against real HTTP/2 clients from Debian, in
// cleartext with prior knowledge on 127.0.0.1: curl (libcurl's nghttp2) and
// nghttp. The server answers with what it read (method, path, authority, a
// header, the body's size and checksum) or sends a large patterned body, with
// windows far smaller than the bodies so that flow control runs both ways.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <fmt/format.h>

#include "core/common/net/http2/server.h"
#include "core/common/task_group.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"

namespace core::net::http2 {
namespace {

uint32_t Checksum(std::span<const uint8_t> p, uint32_t sum = 0, size_t at = 0) {
  for (size_t i = 0; i < p.size(); i++) sum = sum * 31 + p[i] + static_cast<uint32_t>((at + i) & 0xff);
  return sum;
}

uint8_t Pattern(size_t i) { return static_cast<uint8_t>((i * 13 + (i >> 10)) & 0xff); }

// One request: /big?n=N sends N patterned bytes; anything else reads the
// body and answers a line that describes the request.
Task<void> Handle(ServerRequestPtr r) {
  if (r->Path().starts_with("/big?n=")) {
    const size_t n = std::stoul(r->Path().substr(7));
    BodyPipePtr out = r->Respond(200, {{"content-type", "application/octet-stream"}});
    std::vector<uint8_t> chunk(16 * 1024);
    for (size_t sent = 0; sent < n;) {
      const size_t k = std::min(chunk.size(), n - sent);
      for (size_t i = 0; i < k; i++) chunk[i] = Pattern(sent + i);
      if (Error e = co_await out->Write(std::span(chunk).first(k))) co_return;
      sent += k;
    }
    out->CloseWrite();
    co_return;
  }
  std::string header = "-";
  for (const auto& [name, value] : r->RequestHeaders()) {
    if (name == "x-test") header = value;
  }
  size_t size = 0;
  uint32_t sum = 0;
  std::vector<uint8_t> buf(8 * 1024);
  for (;;) {
    IoResult got = co_await r->Body()->Read(Context::Background(), buf);
    if (got.err) {
      if (!got.err.Is(ErrEOF)) co_return;
      break;
    }
    sum = Checksum(std::span(buf).first(got.n), sum, size);
    size += got.n;
  }
  const std::string line =
      fmt::format("{} {} {} {} size={} sum={}\n", r->Method(), r->Path(), r->Authority(), header, size, sum);
  BodyPipePtr out = r->Respond(200, {{"content-type", "text/plain"}});
  (void)co_await out->Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  out->CloseWrite();
}

struct Server {
  std::atomic<int> connections{0};
  std::atomic<int> requests{0};
  test::AcceptServer accept{[this](net::ConnPtr c) -> Task<void> {
    connections++;
    ServerOptions o;
    o.StreamWindow = 16 * 1024;
    o.ConnWindow = 64 * 1024;
    ServerConnPtr sc = ServerConn::New(std::move(c), o);
    TaskGroup handlers("http2 interop handlers");
    const Executor ex = sc->GetExecutor();
    for (;;) {
      Result<ServerRequestPtr> r = co_await sc->Accept();
      if (!r.ok()) break;
      requests++;
      handlers.Spawn(ex, Handle(*r));
    }
    co_await handlers.JoinOrCancel();
    co_await sc->Shutdown();
  }};
};

std::string RandomFile(const test::TempDir& dir, const std::string& name, size_t n, uint32_t* sum) {
  std::vector<uint8_t> data(n);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  *sum = Checksum(data);
  return dir.Write(name, std::string(data.begin(), data.end()));
}

TEST(Http2ServerInterop, CurlPriorKnowledge) {
  REQUIRE_PEER("curl");
  Server server;
  test::TempDir dir;
  const std::string base = fmt::format("http://127.0.0.1:{}", server.accept.Port());
  const std::string curl = "curl -sS --max-time 30 --http2-prior-knowledge ";

  // A plain request: HTTP/2 is spoken, and what curl sent arrives intact.
  test::CommandResult r =
      test::RunCommand(curl + "-H 'x-test: hello' -w '|%{http_version} %{response_code}' '" + base + "/a/b?c=d'");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, fmt::format("GET /a/b?c=d 127.0.0.1:{} hello size=0 sum=0\n|2 200", server.accept.Port()));

  // A megabyte uploaded through a 16 KiB stream window.
  uint32_t sum = 0;
  const std::string file = RandomFile(dir, "up.bin", 1 << 20, &sum);
  r = test::RunCommand(curl + "--data-binary @" + file + " '" + base + "/upload'");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, fmt::format("POST /upload 127.0.0.1:{} - size={} sum={}\n", server.accept.Port(), 1 << 20, sum));

  // Three megabytes downloaded, byte for byte.
  const size_t big = 3 * 1000 * 1000 + 7;
  const std::string out = dir.Path() + "/down.bin";
  r = test::RunCommand(curl + "-o " + out + fmt::format(" '{}/big?n={}'", base, big));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::ifstream in(out, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(got.size(), big);
  size_t bad = 0;
  for (size_t i = 0; i < got.size(); i++) bad += static_cast<uint8_t>(got[i]) != Pattern(i);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(server.requests, 3);
}

TEST(Http2ServerInterop, NghttpConcurrentUploads) {
  REQUIRE_PEER("nghttp");
  Server server;
  test::TempDir dir;
  uint32_t sum = 0;
  const size_t size = 300 * 1000;
  const std::string file = RandomFile(dir, "up.bin", size, &sum);
  // 20 uploads at once on one connection, with small client windows too.
  test::CommandResult r = test::RunCommand(fmt::format(
      "nghttp -t 30 -w 14 -W 16 -m 20 -H 'x-test: multi' -d {} http://127.0.0.1:{}/many", file, server.accept.Port()));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const std::string line = fmt::format("POST /many 127.0.0.1:{} multi size={} sum={}\n", server.accept.Port(), size, sum);
  std::string want;
  for (int i = 0; i < 20; i++) want += line;
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(server.connections, 1);
  EXPECT_EQ(server.requests, 20);
}

}  // namespace
}  // namespace core::net::http2
