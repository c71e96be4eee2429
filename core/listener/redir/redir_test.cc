#include "core/listener/redir/redir.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "core/testing/log_lines.h"
#include "core/testing/queue.h"

namespace core::listener::redir {
namespace {

using tcp = asio::ip::tcp;

// Each connection is accepted and closed at once: the client reads EOF;
// nothing reaches the queue and nothing is logged.
TEST(RedirListener, AcceptsAndClosesEveryConnection) {
  test::LogLines logs;
  auto q = std::make_shared<test::ConnRecorder>();
  Result<std::unique_ptr<Listener>> made = Listener::New("127.0.0.1:0", q);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  std::unique_ptr<Listener> l = std::move(*made);
  EXPECT_EQ(l->RawAddress(), "127.0.0.1:0");
  const std::string address = l->Address();
  const uint16_t port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  asio::io_context io;
  for (int i = 0; i < 3; ++i) {
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    boost::system::error_code ec;
    char buf[16];
    asio::read(s, asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  EXPECT_EQ(q->Size(), 0u);
  BlockOn(l->Close());
  EXPECT_TRUE(logs.Take().empty());

  // A port in use: the listen error as it came.
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Result<std::unique_ptr<Listener>> busy =
      Listener::New("127.0.0.1:" + std::to_string(holder.local_endpoint().port()), q);
  ASSERT_FALSE(busy.ok());
  EXPECT_NE(busy.error().Message().find("in use"), std::string::npos) << busy.error().Message();
}

}  // namespace
}  // namespace core::listener::redir
