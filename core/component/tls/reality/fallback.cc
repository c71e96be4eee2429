// The decoy request after a failed authentication: to an observer the
// connection then looks like a browser that fetched a page and went away.
#include <chrono>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/common/utils/fastrand.h"
#include "core/component/tls/reality/h2_client.h"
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

Task<void> Decoy(std::shared_ptr<uclient::UConn> conn, std::string server_name, std::string user_agent) {
  H2Request req;
  req.authority = server_name;
  req.headers.emplace_back("user-agent", user_agent);
  req.headers.emplace_back("cookie", "padding=" + std::string(30 + utils::FastRandN(32), '0'));
  Task<Result<int>> round_trip = H2RoundTripHeaders(conn, std::move(req));
  Result<int> status = co_await std::move(round_trip);
  if (!status.ok()) co_return;
  asio::steady_timer linger(co_await asio::this_coro::executor,
                            std::chrono::seconds(5 + utils::FastRandN(10)));
  co_await linger.async_wait(asio::as_tuple(asio::use_awaitable));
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
    asio::steady_timer limit(co_await asio::this_coro::executor, kDecoyLifetime);
    Task<void> decoy = Decoy(conn, server_name, ua);
    co_await (std::move(decoy) || limit.async_wait(asio::use_awaitable));
    (void)conn->Close();  // the decoy is over; nobody waits for its outcome
  });
}

}  // namespace core::tls::reality
