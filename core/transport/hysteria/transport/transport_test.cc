/*
 * Runs the client against a loopback dialer that records the sockets it opens, which lets failed
 * dials be judged by what they leave behind as well as by their error. Refused names and bad
 * addresses must open nothing, while a failed handshake must close the one socket it used. Local
 * UDP listening and TCP dialing without a dialer are checked apart.
 */
#include "core/transport/hysteria/transport/transport.h"

#include <gtest/gtest.h>

#include "core/transport/quic/test_tls.h"
#include "tests/hysteria_server/loopback_dialer.h"

namespace core::transport::hysteria::transport {
namespace {

using namespace std::chrono_literals;

TEST(HysteriaQUICDial, RefusesProtocolsItDoesNotSpeak) {
  Executor ex = Runtime::Default().Worker(0);
  auto dialer = std::make_shared<test::LoopbackPacketDialer>();
  ClientTransport t;
  struct Case {
    std::string protocol;
    std::string err;
  } cases[] = {
      {"faketcp", "faketcp is not supported on this platform"},
      {"UDP", "unsupported protocol: UDP"},
      {"quic", "unsupported protocol: quic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    auto r = BlockOn(ex, t.QUICDial(c.protocol, "s.test:1", "", quic::test_tls::ClientTls(), quic::Config{}, nullptr,
                                    10s, dialer));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.err);
  }
  // The server name resolved in each case, yet a refused protocol never reached the point of
  // opening a socket.
  EXPECT_TRUE(dialer->Opened().empty());
  // Resolution fails first: nothing is opened.
  auto r = BlockOn(ex, t.QUICDial("udp", "no-port", "", quic::test_tls::ClientTls(), quic::Config{}, nullptr, 10s,
                                  dialer));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(dialer->Opened().empty());
}

TEST(HysteriaQUICDial, AFailedDialClosesItsSocket) {
  Executor ex = Runtime::Default().Worker(0);
  auto dialer = std::make_shared<test::LoopbackPacketDialer>();
  ClientTransport t;
  quic::Config cfg;
  // Shortened so that the unanswered handshake gives up quickly.
  cfg.HandshakeIdleTimeout = 300ms;
  // Nobody answers on port 9 of loopback.
  for (std::string protocol : {"udp", "wechat-video"}) {
    SCOPED_TRACE(protocol);
    // The dialer is shared by both rounds and its list keeps growing, so the count is taken
    // relative to this point.
    size_t before = dialer->Opened().size();
    auto r = BlockOn(ex, t.QUICDial(protocol, "s.test:9", "", quic::test_tls::ClientTls(), cfg,
                                    obfs::NewXPlusObfuscator({'k'}), 10s, dialer));
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(dialer->Opened().size(), before + 1);
    auto u = dialer->Opened().back();
    // A handle of -1 means the socket is closed. It is read on the worker's executor, and the
    // pointer is passed as a parameter so that the coroutine frame owns it.
    EXPECT_EQ(BlockOn(ex, [](std::shared_ptr<net::UdpConn> u) -> Task<int> { co_return u->NativeHandle(); }(u)), -1);
  }
}

TEST(HysteriaClientTransport, ListenUDPAndDialTCP) {
  Executor ex = Runtime::Default().Worker(0);
  ClientTransport t;
  auto pc = BlockOn(ex, t.ListenUDP());
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  EXPECT_NE((*pc)->LocalAddr().Port(), 0);  // bound to a port of its own
  // Close returns an Error, so false means success.
  EXPECT_FALSE((*pc)->Close());
  auto c = BlockOn(ex, t.DialTCP("127.0.0.1:1"));
  ASSERT_FALSE(c.ok());  // no TCP dialer given
}

}  // namespace
}  // namespace core::transport::hysteria::transport
