// A stream connection over a plain TCP socket.
//
// The socket stays on the executor it was made on; Close from another thread
// posts the close there. Deadlines cancel only the pending operation of their
// own direction. CloseWrite shuts down the sending side (the peer reads EOF).
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "core/common/net/conn.h"
#include "core/common/net/io_direction.h"

namespace core::net {

class TcpConn final : public Conn, public std::enable_shared_from_this<TcpConn> {
 public:
  // Takes a connected socket.
  static std::shared_ptr<TcpConn> New(asio::ip::tcp::socket socket);

  Task<IoResult> Read(std::span<uint8_t> p) override;
  Task<IoResult> Write(std::span<const uint8_t> p) override;
  Error Close() override;
  bool SupportsCloseWrite() const override { return true; }
  Error CloseWrite() override;
  Error SetReadDeadline(Deadline t) override;
  Error SetWriteDeadline(Deadline t) override;
  Addr LocalAddr() const override { return local_.IsValid() ? Addr::Tcp(local_) : Addr(); }
  Addr RemoteAddr() const override { return remote_.IsValid() ? Addr::Tcp(remote_) : Addr(); }
  // asio's get_executor is not const; it only copies the executor.
  Executor GetExecutor() const override { return const_cast<asio::ip::tcp::socket&>(socket_).get_executor(); }
  int NativeHandle() const override;
  Task<Error> WaitNative(WaitKind kind) override;

  asio::ip::tcp::socket& Socket() { return socket_; }

  // From now on, every read that takes bytes acknowledges them at once (see
  // TCPQuickAck). On the connection's executor.
  void SetQuickAck(bool on) { quickAck_ = on; }
  bool QuickAck() const { return quickAck_; }

 private:
  struct Private {};

 public:
  TcpConn(Private, asio::ip::tcp::socket socket);

 private:
  // Kept small: an idle relayed connection is two of these. The executor
  // is the socket's, the addresses are TCP ones.
  asio::ip::tcp::socket socket_;
  AddrPort local_;
  AddrPort remote_;
  std::atomic<bool> closed_{false};
  bool quickAck_ = false;
  detail::IoDirection read_;
  detail::IoDirection write_;
};

// When conn itself is a plain TCP connection (wrapped ones are left alone):
// turns keep-alive on with KeepAliveInterval() as idle time and probe
// interval; errors of the socket options are ignored.
void TCPKeepAlive(const ConnPtr& conn);

// For a connection that is reused for request after request (a pooled
// stream): when conn is, or sits on, a plain TCP connection, every later read
// on it acknowledges what it took at once (TCP_QUICKACK), instead of leaving
// the acknowledgement delayed. Linux delays acknowledgements on a connection
// whose traffic looks interactive and hopes to carry them on the next write;
// when this side has nothing to send, a peer that has Nagle's algorithm on
// holds its next small segment until the delayed acknowledgement goes out,
// tens of milliseconds later. Linux leaves quick-ACK mode again by itself,
// hence the option after each read. Errors of the option are ignored.
void TCPQuickAck(const ConnPtr& conn);

// The process-wide keep-alive period, 15 seconds until set.
std::chrono::nanoseconds KeepAliveInterval();
void SetKeepAliveInterval(std::chrono::nanoseconds d);

}  // namespace core::net
