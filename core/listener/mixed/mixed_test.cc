/*
 * Runs a real mixed listener on a loopback port and drives it with raw TCP clients from a separate
 * io_context. The queue stands where the tunnel would be and only counts, so a size of zero at the
 * end shows that no client's connection was passed on. The order matters: the clients that end
 * come first, then one connection is held open across Close, then a late dial is tried.
 */
#include "core/listener/mixed/mixed.h"

#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/io_context.hpp>

#include "core/common/net/tcp_conn.h"
#include "core/testing/bytes.h"
#include "core/testing/loopback.h"
#include "core/testing/wait.h"
#include "core/transport/socks5/socks5.h"

namespace core::listener::mixed {
namespace {

using namespace std::chrono_literals;
namespace socks5 = transport::socks5;

class CountingMixedQueue final : public constant::QueueSender<constant::ConnContextPtr> {
 public:
  Task<void> Send(constant::ConnContextPtr item) override {
    // The lock lets Send and Size run on different threads.
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    co_return;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::mutex mu_;
  std::vector<constant::ConnContextPtr> items_;
};

Task<Result<net::ConnPtr>> DialMixed(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                       asio::as_tuple(asio::use_awaitable));
  // as_tuple hands the connect error back as a value instead of throwing, so a refused dial is an
  // ordinary result the test can check.
  if (ec) co_return Error::FromCode(ec);
  co_return net::ConnPtr(net::TcpConn::New(std::move(s)));
}

// Silent clients, clients that leave and false SOCKS bytes reach nothing;
// after Close no new client gets in, while one accepted before stays.
TEST(MixedListener, DispatchEdgesAndClose) {
  // Taken before the listener exists, as the baseline for the wait at the end.
  const size_t tasks_before = ProcessTasks().Size();
  auto q = std::make_shared<CountingMixedQueue>();
  Result<std::unique_ptr<Listener>> made = Listener::New("127.0.0.1:0", q);
  ASSERT_TRUE(made.ok());
  std::unique_ptr<Listener> l = std::move(*made);
  const uint16_t port = static_cast<uint16_t>(std::stoi(l->Address().substr(l->Address().rfind(':') + 1)));
  asio::io_context io;
  test::RunOn(io, [&]() -> Task<void> {
    Result<net::ConnPtr> gone = co_await DialMixed(port);
    EXPECT_TRUE(gone.ok());
    if (!gone.ok()) co_return;
    (void)(*gone)->Close();  // leaves at once
    // The explicit lengths keep the zero bytes, at which a plain C string would end. The first
    // text picks SOCKS5 by its 5 and greets properly, then sends 9s where the request belongs; the
    // second picks SOCKS4 by its 4 but asks for command 9, where the protocol has only 1 and 2.
    for (const std::string& bytes : {std::string("\x05\x01\x00\x09\x09\x09\x09", 7),
                                  std::string("\x04\x09\x00\x50\x7f\x00\x00\x01", 8)}) {
      Result<net::ConnPtr> c = co_await DialMixed(port);
      if (!c.ok()) co_return;
      IoResult w = co_await (*c)->Write(test::Bytes(bytes));
      EXPECT_FALSE(w.err);
      uint8_t buf[16];
      IoResult r = co_await (*c)->Read(buf);
      while (!r.err) r = co_await (*c)->Read(buf);  // a reply, if any, then the end
      (void)(*c)->Close();  // done
    }
    Result<net::ConnPtr> held = co_await DialMixed(port);
    if (!held.ok()) co_return;
    const socks5::Addr any = socks5::ParseAddr("0.0.0.0:0");
    // A UDP associate request completes its handshake without queueing a connection, which makes
    // it a fitting client to hold while the listener closes.
    Result<socks5::Addr> bound = co_await socks5::ClientHandshake(**held, any, socks5::kCmdUDPAssociate, std::nullopt);
    EXPECT_TRUE(bound.ok());
    co_await l->Close();
    Result<net::ConnPtr> late = co_await DialMixed(port);
    EXPECT_FALSE(late.ok());
    (void)(*held)->SetReadDeadline(std::chrono::steady_clock::now() + 300ms);
    uint8_t one[1];
    // Nothing is sent to this client, so an open connection runs into the 300 ms deadline, while a
    // closed one would report its end instead.
    IoResult r = co_await (*held)->Read(one);
    EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded)) << r.err.Message();  // still open
    (void)(*held)->Close();  // done
  }());
  EXPECT_EQ(q->Size(), 0u);
  // The accepted connections' handlers are process tasks: they must end
  // before the test program does, or they meet its globals destroyed.
  EXPECT_TRUE(test::WaitUntil([&] { return ProcessTasks().Size() <= tasks_before; }));
}

}  // namespace
}  // namespace core::listener::mixed
