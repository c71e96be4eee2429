#include "core/testing/loopback.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/testing/wait.h"

namespace core::test {
namespace {

using tcp = asio::ip::tcp;

TEST(AcceptServer, EchoesEveryConnectionAndClosesLeftoversOnStop) {
  // Lives outside the server's scope: handlers may still count up while the server is destroyed,
  // and the total is read after that.
  std::atomic<int> handlers_done{0};
  {
    AcceptServer server([&](net::ConnPtr c) -> Task<void> {
      co_await Echo(c);
      handlers_done++;
    });
    ASSERT_NE(server.Port(), 0);
    asio::io_context io;
    for (int i = 0; i < 3; ++i) {
      tcp::socket s(io);
      s.connect({asio::ip::make_address("127.0.0.1"), server.Port()});
      const std::string msg = "ping " + std::to_string(i);
      asio::write(s, asio::buffer(msg));
      std::string got(msg.size(), '\0');
      asio::read(s, asio::buffer(got));
      EXPECT_EQ(got, msg);
    }
    EXPECT_TRUE(WaitUntil([&] { return server.Accepted() == 3; }));
    // One connection stays open: stopping the server must end its handler.
    tcp::socket idle(io);
    idle.connect({asio::ip::make_address("127.0.0.1"), server.Port()});
    EXPECT_TRUE(WaitUntil([&] { return server.Accepted() == 4; }));
  }
  // Three echoed clients and the idle one.
  EXPECT_EQ(handlers_done.load(), 4);
}

TEST(TcpPair, ConnectsBothEnds) {
  asio::io_context ctx;
  auto [a, b] = TcpPair(ctx);
  RunOn(ctx, [](net::ConnPtr a, net::ConnPtr b) -> Task<void> {
    const std::string msg = "x";
    IoResult w = co_await a->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    EXPECT_FALSE(w.err);
    // Larger than the message, so n == 1 shows that Read returns what has arrived without waiting
    // for a full buffer.
    std::array<uint8_t, 4> buf;
    IoResult r = co_await b->Read(buf);
    EXPECT_EQ(r.n, 1u);
    EXPECT_EQ(b->RemoteAddr().String(), a->LocalAddr().String());
  }(a, b));
}

}  // namespace
}  // namespace core::test
