// Loopback helpers for the connection tests.
#pragma once

#include <chrono>
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/common/net/tcp_conn.h"

namespace core::net::testing {

// Runs a test body on a fresh io_context, bounded to ten seconds, until every
// task it started has ended; an exception from the body is rethrown.
// With stop_when_done the context stops as soon as the body ends, for tests
// whose background tasks (persistent readers) never run out of work.
inline void RunOn(asio::io_context& ctx, Task<void> body, bool stop_when_done = false) {
  bool done = false;
  asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e) {
    done = true;
    if (stop_when_done) ctx.stop();
    if (e) std::rethrow_exception(e);
  });
  ctx.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(done) << "test body did not finish in time";
}
inline void RunOnAndStop(asio::io_context& ctx, Task<void> body) { RunOn(ctx, std::move(body), true); }

// Two TcpConns connected to each other over 127.0.0.1, on ctx.
inline std::pair<std::shared_ptr<TcpConn>, std::shared_ptr<TcpConn>> TcpPair(asio::io_context& ctx) {
  asio::ip::tcp::acceptor acc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket a(ctx), b(ctx);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  return {TcpConn::New(std::move(a)), TcpConn::New(std::move(b))};
}

}  // namespace core::net::testing
