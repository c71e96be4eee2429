#include "core/common/net/udp_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/net/endpoint.h"

namespace core::net {

const Error ErrUnresolvedDestination = Error::New("udp: destination is not an IP address");

std::shared_ptr<UdpConn> UdpConn::New(asio::ip::udp::socket socket) {
  return std::make_shared<UdpConn>(Private{}, std::move(socket));
}

UdpConn::UdpConn(Private, asio::ip::udp::socket socket)
    : ex_(socket.get_executor()), socket_(std::move(socket)) {
  boost::system::error_code ec;
  auto l = socket_.local_endpoint(ec);
  if (!ec) local_ = Addr::Udp(FromEndpoint(l));
}

Task<PacketResult> UdpConn::ReadFrom(std::span<uint8_t> p) {
  if (Error e = read_.Begin(closed_)) co_return PacketResult{0, {}, e};
  auto outer = (co_await asio::this_coro::cancellation_state).slot();
  detail::IoDirection::OuterCancel route(read_, outer);
  auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(p.data(), p.size()), from_, read_.Bind(kTuple));
  Error err = read_.Finish(ec, closed_);
  if (err) co_return PacketResult{n, {}, err};
  co_return PacketResult{n, Addr::Udp(FromEndpoint(from_)), {}};
}

Task<IoResult> UdpConn::WriteTo(std::span<const uint8_t> p, const Addr& addr) {
  const AddrPort& ap = addr.AddrPortValue();
  if (!ap.IsValid()) co_return IoResult{0, ErrUnresolvedDestination};
  if (Error e = write_.Begin(closed_)) co_return IoResult{0, e};
  auto ep = ToEndpoint<asio::ip::udp::endpoint>(ap);
  auto outer = (co_await asio::this_coro::cancellation_state).slot();
  detail::IoDirection::OuterCancel route(write_, outer);
  auto [ec, n] = co_await socket_.async_send_to(asio::buffer(p.data(), p.size()), ep, write_.Bind(kTuple));
  co_return IoResult{n, write_.Finish(ec, closed_)};
}

Error UdpConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  asio::dispatch(ex_, [self = shared_from_this()] {
    self->read_.Stop();
    self->write_.Stop();
    boost::system::error_code ec;
    self->socket_.close(ec);
  });
  return {};
}

Error UdpConn::SetReadDeadline(Deadline t) {
  read_.SetDeadline(t, weak_from_this(), ex_);
  return {};
}

Error UdpConn::SetWriteDeadline(Deadline t) {
  write_.SetDeadline(t, weak_from_this(), ex_);
  return {};
}

int UdpConn::NativeHandle() const {
  if (closed_.load(std::memory_order_acquire)) return -1;
  return const_cast<asio::ip::udp::socket&>(socket_).native_handle();
}

}  // namespace core::net
