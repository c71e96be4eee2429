// Loopback helpers for the connection tests.
#pragma once

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/common/net/tcp_conn.h"

namespace core::net::testing {

// Two TcpConns connected to each other over 127.0.0.1, on ctx.
inline std::pair<std::shared_ptr<TcpConn>, std::shared_ptr<TcpConn>> TcpPair(asio::io_context& ctx) {
  asio::ip::tcp::acceptor acc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket a(ctx), b(ctx);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  return {TcpConn::New(std::move(a)), TcpConn::New(std::move(b))};
}

}  // namespace core::net::testing
