/*
 * Carries stream-style reads and writes over a connected UDP socket. Read and Write follow the
 * same path, each with its own IoDirection: Begin may refuse, the socket operation runs through
 * Bind, and Finish settles the error. Both share closed_, which Close sets before the teardown
 * runs on the socket's executor.
 */
#include "core/component/dialer/udp_stream_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/net/endpoint.h"

namespace core::dialer {

std::shared_ptr<UdpStreamConn> UdpStreamConn::New(asio::ip::udp::socket socket) {
  // Shared ownership is required: Close calls shared_from_this and the deadline setters call
  // weak_from_this.
  return std::make_shared<UdpStreamConn>(Private{}, std::move(socket));
}

UdpStreamConn::UdpStreamConn(Private, asio::ip::udp::socket socket)
    : ex_(socket.get_executor()), socket_(std::move(socket)) {
  // The addresses are captured once, so LocalAddr and RemoteAddr never touch the socket, even
  // after Close. One that cannot be read stays unset.
  boost::system::error_code ec;
  auto l = socket_.local_endpoint(ec);
  if (!ec) local_ = net::Addr::Udp(net::FromEndpoint(l));
  auto r = socket_.remote_endpoint(ec);
  if (!ec) remote_ = net::Addr::Udp(net::FromEndpoint(r));
}

Task<IoResult> UdpStreamConn::Read(std::span<uint8_t> p) {
  if (Error e = read_.Begin(closed_)) co_return IoResult{0, e};
  auto outer = (co_await asio::this_coro::cancellation_state).slot();
  net::detail::IoDirection::OuterCancel route(read_, outer);
  // A datagram larger than p loses its tail: 1500 bytes into a 512-byte buffer yield 512, and the
  // next Read gets the next datagram.
  auto [ec, n] = co_await socket_.async_receive(asio::buffer(p.data(), p.size()), read_.Bind(kTuple));
  co_return IoResult{n, read_.Finish(ec, closed_)};
}

Task<IoResult> UdpStreamConn::Write(std::span<const uint8_t> p) {
  if (Error e = write_.Begin(closed_)) co_return IoResult{0, e};
  auto outer = (co_await asio::this_coro::cancellation_state).slot();
  net::detail::IoDirection::OuterCancel route(write_, outer);
  auto [ec, n] = co_await socket_.async_send(asio::buffer(p.data(), p.size()), write_.Bind(kTuple));
  co_return IoResult{n, write_.Finish(ec, closed_)};
}

Error UdpStreamConn::Close() {
  // Only the first caller gets past this.
  if (closed_.exchange(true)) return {};
  // The captured self keeps the object alive until the teardown has run, which may be after Close
  // returns.
  asio::dispatch(ex_, [self = shared_from_this()] {
    self->read_.Stop();
    self->write_.Stop();
    boost::system::error_code ec;
    self->socket_.close(ec);
  });
  return {};
}

Error UdpStreamConn::SetReadDeadline(net::Deadline t) {
  // The weak reference lets a pending deadline exist without keeping the connection alive.
  read_.SetDeadline(t, weak_from_this(), ex_);
  return {};
}

Error UdpStreamConn::SetWriteDeadline(net::Deadline t) {
  write_.SetDeadline(t, weak_from_this(), ex_);
  return {};
}

}  // namespace core::dialer
