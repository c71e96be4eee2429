// fuzz-deps: core_listener_http core_testing
// The HTTP proxy listener's request reading fed the input as a client's bytes
// through an in-memory connection: the first byte sets how many bytes each
// read returns (1 to 63, or as many as there are), the rest is the client's
// stream, then its end. Every request it reads is put through what the
// server does with one (credentials, hop-by-hop headers, host port, the
// head sent upstream) and its body is read to the end; up to four requests
// per connection, as keep-alive allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/common/net/buffered_conn.h"
#include "core/listener/http/http.h"
#include "core/testing/memory_conn.h"

using namespace core;
namespace lh = core::listener::http;

namespace {

Task<void> Serve(std::span<const uint8_t> client_bytes, size_t max_read) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = test::MemoryConnPair(ex, {max_read});
  IoResult w = co_await pair.second->Write(client_bytes);
  if (w.err) std::abort();
  if (pair.second->CloseWrite()) std::abort();  // the client's bytes end here
  std::shared_ptr<net::BufferedConn> bc = net::NewBufferedConn(pair.first);
  for (int i = 0; i < 4; ++i) {
    Result<lh::ProxyRequest> req = co_await lh::ReadRequest(bc);
    if (!req.ok()) break;
    const std::string auth = lh::parseBasicProxyAuthorization(req->Header.Get("Proxy-Authorization"));
    (void)lh::decodeBasicProxyAuthorization(auth);
    (void)lh::isUpgradeRequest(*req);
    lh::removeProxyHeaders(req->Header);
    lh::removeHopByHopHeaders(req->Header);
    lh::removeExtraHTTPHostPort(*req);
    const std::string head = lh::RequestHeadBytes(req->Method, req->Url, req->Host, req->Header);
    if (head.find("\r\n\r\n") == std::string::npos) std::abort();
    std::shared_ptr<http::Body> body = lh::RequestBody(bc, *req);
    Result<std::string> all = co_await body->ReadAll(1 << 16);
    if (!all.ok()) break;
    if (req->ContentLength >= 0 && all->size() != static_cast<uint64_t>(req->ContentLength)) std::abort();
  }
  (void)pair.first->Close();   // teardown
  (void)pair.second->Close();  // teardown
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  BlockOn(Serve(std::span(data + 1, size - 1), data[0] % 64));
  return 0;
}
