// fuzz-deps: core_common_net_http2 core_testing
// The HTTP/2 server half reading a client's bytes: the preface, SETTINGS,
// header blocks, bodies, resets and the rest. Each request is answered and
// its body read (at most 64 KiB, past which the stream is reset). The first
// byte sets how many bytes each read returns (1 to 64, or as many as there
// are); the rest is everything the client sends, then its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/common/net/http2/server.h"
#include "core/testing/memory_conn.h"

using namespace core;

namespace {

Task<void> Serve(std::span<const uint8_t> client_bytes, size_t max_read) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = test::MemoryConnPair(ex, {max_read});
  IoResult w = co_await pair.first->Write(client_bytes);
  if (w.err) std::abort();
  if (pair.first->CloseWrite()) std::abort();  // the client's bytes end here
  auto sc = net::http2::ServerConn::New(pair.second);
  std::vector<uint8_t> buf(4096);
  for (int n = 0; n < 64; n++) {
    Result<net::http2::ServerRequestPtr> r = co_await sc->Accept();
    if (!r.ok()) break;
    const net::http2::ServerRequestPtr& req = *r;
    // CONNECT names only the authority; other requests name a method and a path.
    if (req->Method().empty()) std::abort();
    net::http2::BodyPipePtr out = req->Respond(200, {{"content-type", "text/plain"}});
    if (!out || req->Respond(500)) std::abort();  // once only
    size_t got = 0;
    for (;;) {
      IoResult rd = co_await req->Body()->Read(Context::Background(), buf);
      if (rd.err) break;
      got += rd.n;
      if (got > (1 << 16)) {
        req->Body()->Cancel();
        break;
      }
    }
    (void)co_await out->Write(std::span<const uint8_t>(buf).first(16));
    out->CloseWrite();
  }
  co_await sc->Shutdown();
  (void)pair.first->Close();  // teardown
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t max_read = data[0] % 65;
  BlockOn(Serve(std::span<const uint8_t>(data + 1, size - 1), max_read));
  return 0;
}
