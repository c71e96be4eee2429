// A gRPC-shaped HTTP/2 server for tests (test::H2ServerConn, no TLS) on
// 127.0.0.1: each stream is answered 200 with content-type
// application/grpc and its request body is echoed back as the response body,
// so the client's message frames come back as the server's; or a fixed body
// is sent in the given pieces. It records the requests' headers and bodies
// once each connection has ended.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "core/testing/h2_server.h"
#include "core/testing/loopback.h"

namespace core::test::gun {

using namespace std::chrono_literals;

// Serves one connection: echo streams, or the fixed body cut into its
// pieces with a pause between them.
inline Task<void> ServeGun(H2ServerConn& s, const std::vector<std::string>& fixed) {
  const std::vector<std::string>* pieces = &fixed;  // the lambdas take a pointer, never the reference parameter
  const H2ServerConn::Headers grpc = {{"content-type", "application/grpc"}};
  s.echo_headers = grpc;
  s.echo = pieces->empty();  // with discard the answer stays empty and ends with the request
  int32_t pending = -1;      // a stream whose fixed body is still to go
  if (!s.echo) {
    s.on_headers = [&pending, grpc](H2ServerConn& c, const H2ServerConn::Req& r) {
      c.Respond(r.id, 200, "", true, grpc);
      pending = r.id;
    };
  }
  s.after_input = [&pending, pieces](H2ServerConn& c) -> Task<void> {
    if (pending < 0) co_return;
    const int32_t id = pending;
    pending = -1;
    for (const std::string& piece : *pieces) {
      c.Append(id, piece);
      co_await c.Flush();
      asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    c.End(id);
    co_await c.Flush();
  };
  co_await s.Run();
}

struct GunServer {
  uint32_t max_streams = 100;
  std::vector<std::string> fixed;
  std::atomic<int> connections{0};
  std::atomic<size_t> received{0};  // request body bytes, all streams
  bool discard = false;             // keep and echo nothing (load tests)
  std::mutex mu;
  std::vector<std::map<std::string, std::string>> requests;
  std::vector<std::string> bodies;
  test::AcceptServer server{[this](net::ConnPtr c) -> Task<void> {
    connections++;
    if (int fd = c->NativeHandle(); fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    H2ServerConn s(c, max_streams);
    s.received = &received;
    s.discard = discard;
    co_await ServeGun(s, fixed);
    std::lock_guard lk(mu);
    for (const auto& [id, r] : s.Requests()) {
      requests.push_back(r.headers);
      bodies.push_back(r.body);
    }
  }};
};

}  // namespace core::test::gun
