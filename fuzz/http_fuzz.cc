// fuzz-deps: core_component_http core_testing
// The HTTP/1.1 client reading a server's answer, the head-only read that a
// CONNECT or a transport takes the stream over after, and the URL parser on
// a redirect's Location. First byte: bit 7 with bit 6 picks the head-only
// read, bit 7 alone the URL side; otherwise bit 6 makes the request a HEAD.
// The low bits set how many bytes each read returns (1 to 63, or as many as
// there are). The rest is the server's bytes (then its end), or the Location
// text.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/component/http/exchange.h"
#include "core/testing/memory_conn.h"

using namespace core;

namespace {

Task<void> Exchange(std::span<const uint8_t> server_bytes, size_t max_read, bool head) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = test::MemoryConnPair(ex, {max_read});
  IoResult w = co_await pair.second->Write(server_bytes);
  if (w.err) std::abort();
  if (pair.second->CloseWrite()) std::abort();  // the server's bytes end here
  Result<http::URL> u = http::ParseURL("http://example.com/x");
  if (!u.ok()) std::abort();
  http::Request req = http::NewRequest(head ? "HEAD" : "GET", *u);
  ContextPtr ctx = Context::Background();
  Task<Result<http::Response>> exchange = http::Exchange(ctx, pair.first, std::move(req));
  Result<http::Response> r = co_await std::move(exchange);
  if (r.ok()) {
    if (r->StatusCode < 200 && r->StatusCode != 101) std::abort();  // interim answers are skipped
    Result<std::string> body = co_await r->Body->ReadAll(1 << 16);
    if (head && body.ok() && !body->empty()) std::abort();
    (void)r->Body->Close();  // done
  }
  (void)pair.first->Close();   // teardown
  (void)pair.second->Close();  // teardown
}

// The bytes handed back behind a head, followed by what the stream still
// holds, are exactly the input's tail behind the head: nothing lost, nothing
// made up.
Task<void> HeadOnly(std::span<const uint8_t> server_bytes, size_t max_read) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = test::MemoryConnPair(ex, {max_read});
  IoResult w = co_await pair.second->Write(server_bytes);
  if (w.err) std::abort();
  if (pair.second->CloseWrite()) std::abort();
  std::vector<uint8_t> rest;
  Task<Result<http::Response>> reading = http::ReadResponseHead(*pair.first, rest);
  Result<http::Response> r = co_await std::move(reading);
  if (r.ok()) {
    // What was read past the head, then what the stream still holds: the
    // input's tail behind the head, whole.
    std::vector<uint8_t> buf(64);
    for (;;) {
      IoResult more = co_await pair.first->Read(buf);
      rest.insert(rest.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(more.n));
      if (more.err) break;
    }
    if (rest.size() > server_bytes.size()) std::abort();
    const size_t head = server_bytes.size() - rest.size();
    if (!std::equal(rest.begin(), rest.end(), server_bytes.begin() + static_cast<ptrdiff_t>(head))) std::abort();
    const std::string_view h(reinterpret_cast<const char*>(server_bytes.data()), head);
    if (!h.ends_with("\n\r\n") && !h.ends_with("\n\n")) std::abort();  // the head ends with its empty line
    if (r->StatusCode < 0 || r->StatusCode > 999) std::abort();
  }
  (void)pair.first->Close();   // teardown
  (void)pair.second->Close();  // teardown
}

void Location(std::string_view text) {
  static const http::URL base = *http::ParseURL("https://user:pw@example.com:8443/a/b/c?q#f");
  Result<http::URL> ref = http::ParseURL(text, true);
  if (!ref.ok()) return;
  const http::URL next = http::ResolveReference(base, *ref);
  (void)next.RequestURI();
  (void)next.EffectivePort();
  // A resolved Location is absolute and reads back as itself.
  Result<http::URL> again = http::ParseURL(next.String());
  if (!again.ok() || again->String() != next.String()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);
  if ((mode & 0xc0) == 0xc0) {
    BlockOn(HeadOnly(rest, mode & 0x3f));
    return 0;
  }
  if (mode & 0x80) {
    Location({reinterpret_cast<const char*>(rest.data()), rest.size()});
    return 0;
  }
  BlockOn(Exchange(rest, mode & 0x3f, (mode & 0x40) != 0));
  return 0;
}
