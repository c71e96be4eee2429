// Loopback helpers: running a test body on a private io_context, a connected
// pair of TCP connections, and a small accept server on 127.0.0.1 port 0.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/common/net/acceptor.h"
#include "core/common/net/tcp_conn.h"
#include "core/common/sync.h"

namespace core::test {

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
inline std::pair<std::shared_ptr<net::TcpConn>, std::shared_ptr<net::TcpConn>> TcpPair(asio::io_context& ctx) {
  asio::ip::tcp::acceptor acc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket a(ctx), b(ctx);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  return {net::TcpConn::New(std::move(a)), net::TcpConn::New(std::move(b))};
}

// Listens on 127.0.0.1 (or ::1), port 0, and runs handler for each accepted
// connection on its own worker (a net::Acceptor). The destructor stops
// accepting, cancels the handlers still running and waits (bounded) for them.
class AcceptServer {
 public:
  using Handler = std::function<Task<void>(net::ConnPtr)>;
  explicit AcceptServer(Handler handler, bool ipv6 = false);
  ~AcceptServer();
  AcceptServer(const AcceptServer&) = delete;
  AcceptServer& operator=(const AcceptServer&) = delete;

  uint16_t Port() const { return acceptor_->Addr().Port(); }
  AddrPort Address() const { return acceptor_->Addr(); }
  int Accepted() const { return accepted_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<net::Acceptor> acceptor_;
};

// Answers every datagram to 127.0.0.1:Port() from a thread of its own with
// `prefix` followed by the datagram's bytes, until destroyed.
class UdpEcho {
 public:
  explicit UdpEcho(std::string prefix = "");
  ~UdpEcho();
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;

  uint16_t Port() const { return port_; }

 private:
  std::string prefix_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TCP connection to 127.0.0.1:port on the calling executor.
Task<Result<net::ConnPtr>> DialLoopback(uint16_t port);

// Writes `total` random bytes to c in writes of at most `chunk` bytes while
// reading them back at the same time (c is an echo); an error when a side
// fails or the bytes differ. c stays open.
Task<Error> EchoBothWays(net::ConnPtr c, size_t total, size_t chunk = 65536);

// Reads until end of stream and writes back what it read.
Task<void> Echo(net::ConnPtr conn);

// Writes msg to conn and reads back as many bytes, as a client of Echo does:
// what came back, or "write: <error>" / "read: <error>".
Task<std::string> RoundTrip(net::ConnPtr conn, std::string msg);

}  // namespace core::test
