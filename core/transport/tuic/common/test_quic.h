// Test support: a QUIC client connection and its server side on loopback,
// with the throw-away PKI of the QUIC tests. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <boost/asio/ip/udp.hpp>

#include "core/common/context.h"
#include "core/common/net/udp_conn.h"
#include "core/transport/quic/quic.h"
#include "core/transport/quic/test_tls.h"

namespace core::transport::tuic::test_quic {

inline net::PacketConnPtr LoopbackUdp(const Executor& ex) {
  asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return net::UdpConn::New(std::move(s));
}

// One dialed connection and the connection the listener accepted for it.
struct Pair {
  quic::ListenerPtr listener;
  quic::ConnectionPtr client;
  quic::ConnectionPtr server;

  // On ex (the caller's own coroutine runs there).
  static Task<Pair> Make(Executor ex, quic::Config cfg = {}) {
    Pair p;
    auto l = quic::Listen(LoopbackUdp(ex), quic::test_tls::ServerTls(), cfg);
    EXPECT_TRUE(l.ok());
    if (!l.ok()) co_return p;
    p.listener = *l;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    net::Addr to = p.listener->Addr();
    net::PacketConnPtr pc = LoopbackUdp(ex);
    auto tls = quic::test_tls::ClientTls();
    auto c = co_await quic::Dial(ctx, pc, to, tls, cfg);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (c.ok()) p.client = *c;
    auto s = co_await p.listener->Accept(ctx);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    if (s.ok()) p.server = *s;
    cancel();
    co_return p;
  }

  void Close() {
    if (client) client->CloseWithError(0, "");
    if (server) server->CloseWithError(0, "");
    if (listener) (void)listener->Close();  // teardown
  }
};

}  // namespace core::transport::tuic::test_quic
