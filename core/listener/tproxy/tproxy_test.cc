#include "core/listener/tproxy/tproxy.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/testing/peer.h"

namespace core::listener::tproxy {
namespace {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// Both constructors fail: "not supported on current platform" on a free
// address, the bind failure on one that is taken or malformed; either way
// the port is free afterwards.
TEST(TProxyListener, NeverStartsAndLeavesNothingOpen) {
  const uint16_t p = test::FreeUdpTcpPort();
  const std::string addr = "127.0.0.1:" + std::to_string(p);
  Error tcpErr = New(addr, nullptr);
  Error udpErr = NewUDP(addr, nullptr, nullptr);
  EXPECT_EQ(tcpErr.Message(), "not supported on current platform");
  EXPECT_TRUE(udpErr.Is(ErrNotSupported));
  EXPECT_FALSE(test::HoldsPort(false, p));
  EXPECT_FALSE(test::HoldsPort(true, p));

  // Held by this test on ports the kernel picks, so nobody else has them.
  asio::io_context io;
  tcp::acceptor tcpHolder(io, tcp::endpoint(kLoopback, 0));
  udp::socket udpHolder(io, udp::endpoint(kLoopback, 0));
  const uint16_t tp = tcpHolder.local_endpoint().port(), up = udpHolder.local_endpoint().port();
  for (Error err : {New("127.0.0.1:" + std::to_string(tp), nullptr),
                    NewUDP("127.0.0.1:" + std::to_string(up), nullptr, nullptr)}) {
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.Is(ErrNotSupported));
    EXPECT_NE(err.Message().find("in use"), std::string::npos) << err.Message();
  }
  for (Error err : {New("127.0.0.1", nullptr), NewUDP("300.0.0.1:1", nullptr, nullptr)}) {
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.Is(ErrNotSupported)) << err.Message();
  }
}

}  // namespace
}  // namespace core::listener::tproxy
