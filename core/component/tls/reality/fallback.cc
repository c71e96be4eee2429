// The decoy request after a failed authentication: to an observer the
// connection then looks like a browser that fetched a page and went away.
#include <chrono>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/common/net/http2/client.h"
#include "core/common/utils/fastrand.h"
#include "core/component/tls/reality/reality.h"

namespace core::tls::reality {

namespace {

// A host (optionally with a port) that can stand in an https URL.
bool ValidAuthority(const std::string& host) {
  if (host.empty()) return false;
  for (unsigned char c : host)
    if (c <= 0x20 || c >= 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return false;
  return true;
}

Task<void> Decoy(net::http2::ClientConnPtr cc, std::string server_name, std::string user_agent) {
  net::http2::Request req;
  req.authority = server_name;
  req.headers.emplace_back("user-agent", user_agent);
  req.headers.emplace_back("cookie", "padding=" + std::string(30 + utils::FastRandN(32), '0'));
  ContextPtr background = Context::Background();
  Task<Result<net::http2::StreamPtr>> round_trip = cc->RoundTrip(background, std::move(req));
  Result<net::http2::StreamPtr> stream = co_await std::move(round_trip);
  if (!stream.ok()) co_return;
  // Lingers like a browser on the page: the body is read and dropped, and
  // the connection keeps answering PING and SETTINGS the whole time.
  const Executor ex = co_await asio::this_coro::executor;
  auto [linger, cancel] = WithTimeout(background, std::chrono::seconds(5 + utils::FastRandN(10)), ex);
  std::vector<uint8_t> sink(16 * 1024);
  for (;;) {
    IoResult r = co_await (*stream)->Read(linger, sink);
    if (r.err.Is(ErrEOF)) {
      bool ended = co_await linger->Done();
      (void)ended;  // the linger is over either way
    }
    if (r.err) break;
  }
  cancel();
}

}  // namespace

void realityClientFallback(std::shared_ptr<uclient::UConn> conn, std::string server_name,
                           uclient::ClientHelloID hello_id) {
  Executor ex = conn->GetExecutor();
  if (!ValidAuthority(server_name)) {
    (void)conn->Close();  // no decoy to send: the connection is simply dropped
    return;
  }
  // The decoy outlives the failed handshake that started it: it runs in the
  // process-wide group, bounded by kDecoyLifetime and ended by closing conn.
  SpawnFn(ex, [conn, server_name, ua = hello_id.Client]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    net::http2::ClientConnPtr cc = net::http2::ClientConn::New(conn);
    asio::steady_timer limit(co_await asio::this_coro::executor, kDecoyLifetime);
    Task<void> decoy = Decoy(cc, server_name, ua);
    co_await (std::move(decoy) || limit.async_wait(asio::use_awaitable));
    co_await cc->Shutdown();  // closes conn; nobody waits for the decoy's outcome
  });
}

}  // namespace core::tls::reality
