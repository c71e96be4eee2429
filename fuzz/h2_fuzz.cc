// fuzz-deps: core_common_net_http2 core_testing
// The shared HTTP/2 client reading a server's frames: one request, its
// response headers and body. The first byte sets how many bytes each read
// returns (1 to 64, or as many as there are); the rest is everything the
// server sends, then its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/common/net/http2/client.h"
#include "core/testing/memory_conn.h"

using namespace core;

namespace {

Task<void> RoundTrip(std::span<const uint8_t> server_bytes, size_t max_read) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = test::MemoryConnPair(ex, {max_read});
  IoResult w = co_await pair.second->Write(server_bytes);
  if (w.err) std::abort();
  if (pair.second->CloseWrite()) std::abort();  // the server's bytes end here
  auto cc = net::http2::ClientConn::New(pair.first);
  net::http2::Request req;
  req.authority = "example.com";
  req.headers.emplace_back("user-agent", "Mozilla/5.0");
  ContextPtr ctx = Context::Background();
  Task<Result<net::http2::StreamPtr>> round_trip = cc->RoundTrip(ctx, std::move(req));
  Result<net::http2::StreamPtr> s = co_await std::move(round_trip);
  if (s.ok()) {
    // Only a final response ends the wait for the headers.
    if ((*s)->Status() < 200) std::abort();
    Result<std::vector<uint8_t>> body = co_await (*s)->ReadAll(ctx, 1 << 16);
    if (body.ok() && body->size() > (1 << 16)) std::abort();
  }
  co_await cc->Shutdown();
  (void)pair.second->Close();  // teardown
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t max_read = data[0] % 65;
  BlockOn(RoundTrip(std::span<const uint8_t>(data + 1, size - 1), max_read));
  return 0;
}
