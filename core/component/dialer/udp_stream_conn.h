// A connected UDP socket as a stream connection: each Write sends one
// datagram, each Read returns one. What the dialer returns for "udp"
// networks. Same threading and deadline rules as TcpConn.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/ip/udp.hpp>

#include "core/common/net/conn.h"
#include "core/common/net/io_direction.h"

namespace core::dialer {

class UdpStreamConn final : public net::Conn, public std::enable_shared_from_this<UdpStreamConn> {
 public:
  // Takes a connected socket.
  static std::shared_ptr<UdpStreamConn> New(asio::ip::udp::socket socket);

  Task<IoResult> Read(std::span<uint8_t> p) override;
  Task<IoResult> Write(std::span<const uint8_t> p) override;
  Error Close() override;
  Error SetReadDeadline(net::Deadline t) override;
  Error SetWriteDeadline(net::Deadline t) override;
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  Executor GetExecutor() const override { return ex_; }

 private:
  struct Private {};

 public:
  UdpStreamConn(Private, asio::ip::udp::socket socket);

 private:
  Executor ex_;
  asio::ip::udp::socket socket_;
  net::Addr local_;
  net::Addr remote_;
  std::atomic<bool> closed_{false};
  net::detail::IoDirection read_;
  net::detail::IoDirection write_;
};

}  // namespace core::dialer
