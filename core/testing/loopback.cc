#include "core/testing/loopback.h"

#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

namespace core::test {

AcceptServer::AcceptServer(Handler handler, bool ipv6) {
  const AddrPort addr(ipv6 ? *IPAddr::Parse("::1") : IPAddr::V4(127, 0, 0, 1), 0);
  auto counted = [handler = std::move(handler), accepted = accepted_](net::ConnPtr conn) {
    accepted->fetch_add(1);
    return handler(std::move(conn));
  };
  auto acceptor = net::Acceptor::Listen(addr, std::move(counted));
  if (!acceptor.ok()) throw std::runtime_error("AcceptServer: " + acceptor.error().Message());
  acceptor_ = std::move(*acceptor);
}

AcceptServer::~AcceptServer() {
  // Bounded: a handler stuck on something other than its connection is a
  // test bug, reported instead of hanging the suite.
  const bool closed = BlockOn([](net::Acceptor* a) -> Task<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(10));
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (a->Close() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return r.index() == 0;
  }(acceptor_.get()));
  EXPECT_TRUE(closed) << "an AcceptServer handler did not end within 10 s of its cancellation";
  // Its tasks may still use it: leaked rather than freed under them.
  if (!closed) (void)acceptor_.release();
}

Task<void> Echo(net::ConnPtr conn) {
  std::array<uint8_t, 16384> buf;
  while (true) {
    IoResult r = co_await conn->Read(buf);
    if (r.n > 0) {
      IoResult w = co_await conn->Write(std::span<const uint8_t>(buf.data(), r.n));
      if (w.err) break;
    }
    if (r.err) break;
  }
  (void)conn->Close();  // the echo is over: nobody is left to tell
}

}  // namespace core::test
