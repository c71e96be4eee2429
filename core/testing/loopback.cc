/*
 * Provides loopback peers for tests and the client coroutines that talk to them. AcceptServer
 * hands accepted TCP connections to a handler, for which Echo can serve, while UdpEcho answers
 * datagrams from its own thread. DialLoopback opens a client connection, and RoundTrip or
 * EchoBothWays then checks what comes back. Both servers bind port 0, so the system picks a free
 * port that the test reads afterwards.
 */
#include "core/testing/loopback.h"

#include <cstring>
#include <random>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/net/full_reader.h"

namespace core::test {

AcceptServer::AcceptServer(Handler handler, bool ipv6) {
  const AddrPort addr(ipv6 ? *IPAddr::Parse("::1") : IPAddr::V4(127, 0, 0, 1), 0);
  // Captures the shared counter rather than `this`, so counting stays valid even for an acceptor
  // the destructor has to leak.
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
    // Whichever finishes first cancels the other; index 0 means Close won. as_tuple makes the
    // timer's cancellation a value instead of an exception.
    auto r = co_await (a->Close() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return r.index() == 0;
  }(acceptor_.get()));
  EXPECT_TRUE(closed) << "an AcceptServer handler did not end within 10 s of its cancellation";
  // Its tasks may still use it: leaked rather than freed under them.
  if (!closed) (void)acceptor_.release();
}

UdpEcho::UdpEcho(std::string prefix) : prefix_(std::move(prefix)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  // getsockname reads back the port the system chose for the bind to port 0.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error(std::string("UdpEcho: ") + std::strerror(errno));
  }
  port_ = ntohs(a.sin_port);
  // Started last, because the thread uses the socket and prefix at once.
  thread_ = std::thread([this] {
    std::vector<uint8_t> buf(65536 + prefix_.size());
    // The prefix is written once and datagrams land right behind it, so one sendto covers both.
    // With prefix "re:", the datagram "hi" is received at offset 3 and 5 bytes go back. An empty
    // datagram returns the prefix alone.
    std::memcpy(buf.data(), prefix_.data(), prefix_.size());
    uint8_t* body = buf.data() + prefix_.size();
    while (!stop_) {
      // Polled with a short time-out so that the stop flag is noticed.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_storage from{};
      socklen_t fl = sizeof(from);
      const ssize_t n = ::recvfrom(fd_, body, 65536, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) continue;
      ::sendto(fd_, buf.data(), prefix_.size() + static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
}

// The order matters: the thread must be joined before its socket is closed. It sees the flag after
// at most about one 50 ms poll.
UdpEcho::~UdpEcho() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

Task<Result<net::ConnPtr>> DialLoopback(uint16_t port) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::FromCode(ec);
  co_return net::ConnPtr(net::TcpConn::New(std::move(s)));
}

Task<Error> EchoBothWays(net::ConnPtr c, size_t total, size_t chunk) {
  std::vector<uint8_t> sent(total), got;
  // Seeded with the size, so the same total gives the same bytes and a failure can be repeated.
  std::mt19937_64 rng(total);
  for (uint8_t& b : sent) b = static_cast<uint8_t>(rng());
  got.reserve(total);
  // Takes its data as parameters, which live in the coroutine's own frame. The vectors pointed to
  // stay in the caller's frame until both tasks end.
  auto writer = [](net::ConnPtr c, const std::vector<uint8_t>* data, size_t chunk) -> Task<Error> {
    for (size_t off = 0; off < data->size();) {
      // With total 100000 and chunk 65536 the writes are 65536 and 34464 bytes.
      const size_t n = std::min(chunk, data->size() - off);
      IoResult r = co_await c->Write(std::span(*data).subspan(off, n));
      if (r.err) co_return r.err;
      off += n;
    }
    co_return Error{};
  };
  auto reader = [](net::ConnPtr c, std::vector<uint8_t>* out, size_t want) -> Task<Error> {
    std::vector<uint8_t> buf(65536);
    while (out->size() < want) {
      IoResult r = co_await c->Read(buf);
      out->insert(out->end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
      if (r.err) co_return r.err;
    }
    co_return Error{};
  };
  using namespace asio::experimental::awaitable_operators;
  auto w = writer(c, &sent, chunk);
  auto r = reader(c, &got, total);
  // Both directions must run at once: if everything were written first, a large total could fill
  // the socket buffers while the echo waits for someone to read.
  auto [werr, rerr] = co_await (std::move(w) && std::move(r));
  if (werr) co_return werr;
  if (rerr) co_return rerr;
  // Also catches surplus bytes: the last read may push `got` past total, and then the sizes
  // differ.
  if (got != sent) co_return Error::New("echoed bytes differ");
  co_return Error{};
}

Task<void> Echo(net::ConnPtr conn) {
  std::array<uint8_t, 16384> buf;
  while (true) {
    IoResult r = co_await conn->Read(buf);
    // Bytes are echoed before the error is checked, so data delivered together with end of stream
    // is not lost.
    if (r.n > 0) {
      IoResult w = co_await conn->Write(std::span<const uint8_t>(buf.data(), r.n));
      if (w.err) break;
    }
    if (r.err) break;
  }
  (void)conn->Close();  // the echo is over: nobody is left to tell
}

// msg is taken by value so that the coroutine owns the bytes while its write is suspended. A peer
// that returns fewer bytes and closes gives a "read: " text.
Task<std::string> RoundTrip(net::ConnPtr conn, std::string msg) {
  IoResult w = co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  if (w.err) co_return "write: " + w.err.Message();
  std::string got(msg.size(), '\0');
  Error e = co_await net::ReadFull(*conn, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  if (e) co_return "read: " + e.Message();
  co_return got;
}

}  // namespace core::test
