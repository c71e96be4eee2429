// A packet connection over a plain UDP socket. Same threading and deadline
// rules as TcpConn. WriteTo needs an IP address: a domain destination fails.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/ip/udp.hpp>

#include "core/common/net/conn.h"
#include "core/common/net/io_direction.h"

namespace core::net {

class UdpConn final : public PacketConn, public std::enable_shared_from_this<UdpConn> {
 public:
  // Takes an open (usually bound) socket.
  static std::shared_ptr<UdpConn> New(asio::ip::udp::socket socket);

  Task<PacketResult> ReadFrom(std::span<uint8_t> p) override;
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const Addr& addr) override;
  Error Close() override;
  Error SetReadDeadline(Deadline t) override;
  Error SetWriteDeadline(Deadline t) override;
  Addr LocalAddr() const override { return local_; }
  Executor GetExecutor() const override { return ex_; }
  int NativeHandle() const override;
  // recvmmsg; a datagram longer than its slot's room is dropped (its slot
  // stays empty).
  size_t TryReadBatch(std::span<PacketSlot> slots) override;
  // sendmmsg, with UDP_SEGMENT messages for runs when offload is asked for.
  // A destination that is no IP address sends nothing: WriteTo refuses it.
  BatchWriteResult TryWriteBatch(const PacketBatch& batch, const Addr& to, bool offload) override;
  bool SupportsBatch() const override { return true; }

  asio::ip::udp::socket& Socket() { return socket_; }

 private:
  struct Private {};

 public:
  UdpConn(Private, asio::ip::udp::socket socket);

 private:
  Executor ex_;
  asio::ip::udp::socket socket_;
  Addr local_;
  asio::ip::udp::endpoint from_;  // one reader at a time
  std::atomic<bool> closed_{false};
  detail::IoDirection read_;
  detail::IoDirection write_;
};

// WriteTo to a destination that is not an IP address and port.
extern const Error ErrUnresolvedDestination;

}  // namespace core::net
