// fuzz-deps: core_component_tls_reality core_testing
// The HTTP/2 client of the REALITY decoy request reading a server's frames.
// The first byte sets how many bytes each read returns (1 to 64, or as many
// as there are); the rest is everything the server sends, then its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/component/tls/reality/h2_client.h"
#include "core/testing/memory_conn.h"

using namespace core;

namespace {

Task<void> RoundTrip(std::span<const uint8_t> server_bytes, size_t max_read) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = test::MemoryConnPair(ex, {max_read});
  IoResult w = co_await pair.second->Write(server_bytes);
  if (w.err) std::abort();
  if (pair.second->CloseWrite()) std::abort();  // the server's bytes end here
  tls::reality::H2Request req;
  req.authority = "example.com";
  req.headers.emplace_back("user-agent", "Mozilla/5.0");
  req.headers.emplace_back("cookie", "padding=000000");
  Task<Result<int>> round_trip = tls::reality::H2RoundTripHeaders(pair.first, std::move(req));
  Result<int> status = co_await std::move(round_trip);
  // Only a final response ends the exchange successfully.
  if (status.ok() && *status < 200) std::abort();
  (void)pair.first->Close();  // teardown: the exchange is over
  (void)pair.second->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t max_read = data[0] % 65;
  BlockOn(RoundTrip(std::span<const uint8_t>(data + 1, size - 1), max_read));
  return 0;
}
