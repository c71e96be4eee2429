#include "core/testing/loopback.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>


namespace core::test {
namespace {
struct Finished {
  WaitGroup* wg;
  ~Finished() { wg->Done(); }
};
}  // namespace

AcceptServer::AcceptServer(Handler handler, bool ipv6)
    : handler_(std::move(handler)), ex_(Runtime::Default().Worker(0)), acceptor_(ex_), ipv6_(ipv6) {
  const asio::ip::tcp::endpoint ep(asio::ip::make_address(ipv6 ? "::1" : "127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  running_.Add(1);
  SpawnFn(ex_, [this]() -> Task<void> { co_await AcceptLoop(); });
}

AcceptServer::~AcceptServer() {
  // On the server's executor, where the accept loop registers connections:
  // none accepted later escapes the close.
  asio::post(ex_, [this] {
    stopping_ = true;
    acceptor_.close();
    for (auto& w : conns_) {
      if (auto c = w.lock()) (void)c->Close();  // the server is stopping: ends the connection's task
    }
  });
  // Bounded: a handler stuck on something other than its connection is a
  // test bug, reported instead of hanging the suite.
  const bool joined = BlockOn([](WaitGroup* wg) -> Task<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(10));
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (wg->Wait() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return r.index() == 0;
  }(&running_));
  EXPECT_TRUE(joined) << "an AcceptServer handler did not return within 10 s of its connection closing";
}

AddrPort AcceptServer::Address() const {
  return AddrPort(ipv6_ ? *IPAddr::Parse("::1") : IPAddr::V4(127, 0, 0, 1), port_);
}

Task<void> AcceptServer::AcceptLoop() {
  while (true) {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec || stopping_) break;
    net::ConnPtr conn = net::TcpConn::New(std::move(sock));
    accepted_++;
    std::erase_if(conns_, [](const auto& w) { return w.expired(); });
    conns_.push_back(conn);
    running_.Add(1);
    SpawnFn(ex_, [this, conn]() -> Task<void> {
      Finished finished{&running_};  // also when the handler throws
      co_await handler_(conn);
    });
  }
  running_.Done();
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
