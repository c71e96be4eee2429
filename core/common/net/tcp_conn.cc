/*
 * Runs the reads, writes and readiness waits of one TCP socket as coroutines that a deadline, an
 * outer cancellation or Close can end. An operation first claims its direction with Begin, routes
 * the caller's cancellation slot into it, awaits the socket through Bind, and lets Finish settle
 * the error it reports. Close sets closed_ before the descriptor goes away, so other threads see
 * the end at once while the socket itself is closed on its executor. Quick-ACK and keep-alive are
 * applied from outside through free functions.
 */
#include "core/common/net/tcp_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/common/net/endpoint.h"

namespace core::net {

// Close and the deadline setters need a shared_ptr owner, so the Private tag leaves this as the
// way in for outside callers.
std::shared_ptr<TcpConn> TcpConn::New(asio::ip::tcp::socket socket) {
  return std::make_shared<TcpConn>(Private{}, std::move(socket));
}

TcpConn::TcpConn(Private, asio::ip::tcp::socket socket)
    : socket_(std::move(socket)) {
  // Addresses are read once: after a reset or Close the socket cannot say.
  boost::system::error_code ec;
  // A failed lookup leaves the address invalid, and LocalAddr or RemoteAddr then returns an empty
  // Addr.
  auto l = socket_.local_endpoint(ec);
  if (!ec) local_ = FromEndpoint(l);
  auto r = socket_.remote_endpoint(ec);
  if (!ec) remote_ = FromEndpoint(r);
  // Non-blocking at the fd level, so that splice(2) on it never blocks.
  socket_.non_blocking(true, ec);
}

Task<IoResult> TcpConn::Read(std::span<uint8_t> p) {
  if (Error e = read_.Begin(closed_)) co_return IoResult{0, e};
  auto outer = (co_await asio::this_coro::cancellation_state).slot();
  detail::IoDirection::OuterCancel route(read_, outer);
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(p.data(), p.size()), read_.Bind(kTuple));
  // Skipped at end of stream, and after a Close that came during the wait, when the descriptor may
  // already be gone.
  if (quickAck_ && n > 0 && !closed_.load(std::memory_order_acquire)) {
    // Sends the acknowledgement now if one is still pending.
    const int one = 1;
    (void)::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
  }
  co_return IoResult{n, read_.Finish(ec, closed_)};
}

Task<IoResult> TcpConn::Write(std::span<const uint8_t> p) {
  if (Error e = write_.Begin(closed_)) co_return IoResult{0, e};
  auto outer = (co_await asio::this_coro::cancellation_state).slot();
  detail::IoDirection::OuterCancel route(write_, outer);
  // asio's transfer_all hands at most 64 KiB to each send; a layer that
  // batches a little more (four TLS records) would pay a second system call.
  auto whole = [](const boost::system::error_code& ec, size_t) -> size_t { return ec ? 0 : SIZE_MAX; };
  // After an error n still counts the bytes sent before it, so a caller can get a partial count
  // together with an error.
  auto [ec, n] =
      co_await asio::async_write(socket_, asio::buffer(p.data(), p.size()), whole, write_.Bind(kTuple));
  co_return IoResult{n, write_.Finish(ec, closed_)};
}

// Shares read_ or write_ with Read and Write, so the deadline of that direction also bounds a bare
// wait, such as the one splicing does on a full socket.
Task<Error> TcpConn::WaitNative(WaitKind kind) {
  auto& dir = kind == WaitKind::kRead ? read_ : write_;
  if (Error e = dir.Begin(closed_)) co_return e;
  auto outer = (co_await asio::this_coro::cancellation_state).slot();
  detail::IoDirection::OuterCancel route(dir, outer);
  const auto w = kind == WaitKind::kRead ? asio::socket_base::wait_read : asio::socket_base::wait_write;
  auto [ec] = co_await socket_.async_wait(w, dir.Bind(kTuple));
  co_return dir.Finish(ec, closed_);
}

Error TcpConn::Close() {
  // Only the first call gets past the exchange; later ones return success without posting a second
  // close.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  // Runs inline on the connection's own thread, else is posted there.
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    // The captured self keeps the connection alive until a posted close has run.
    self->read_.Stop();
    self->write_.Stop();
    boost::system::error_code ec;
    self->socket_.close(ec);
  });
  return {};
}

Error TcpConn::CloseWrite() {
  // closed_ stays unset here, so reads go on after the sending side is shut.
  if (closed_.load(std::memory_order_acquire)) return ErrClosed;
  boost::system::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  return Error::FromCode(ec);
}

Error TcpConn::SetReadDeadline(Deadline t) {
  // The weak pointer lets the connection be destroyed while a deadline is still set.
  read_.SetDeadline(t, weak_from_this(), socket_.get_executor());
  return {};
}

Error TcpConn::SetWriteDeadline(Deadline t) {
  write_.SetDeadline(t, weak_from_this(), socket_.get_executor());
  return {};
}

int TcpConn::NativeHandle() const {
  if (closed_.load(std::memory_order_acquire)) return -1;
  return const_cast<asio::ip::tcp::socket&>(socket_).native_handle();
}

namespace {
std::atomic<int64_t> keep_alive_ns{std::chrono::nanoseconds(std::chrono::seconds(15)).count()};
}

void TCPQuickAck(const ConnPtr& conn) {
  // Walks down the layers and stops at the first TcpConn; a chain without one is left unchanged.
  for (ConnPtr c = conn; c; c = c->Upstream()) {
    if (auto* tcp = dynamic_cast<TcpConn*>(c.get())) {
      tcp->SetQuickAck(true);
      return;
    }
  }
}

std::chrono::nanoseconds KeepAliveInterval() {
  return std::chrono::nanoseconds(keep_alive_ns.load(std::memory_order_relaxed));
}
void SetKeepAliveInterval(std::chrono::nanoseconds d) { keep_alive_ns.store(d.count(), std::memory_order_relaxed); }

void TCPKeepAlive(const ConnPtr& conn) {
  auto* tcp = dynamic_cast<TcpConn*>(conn.get());
  if (tcp == nullptr) return;
  const int fd = tcp->NativeHandle();
  if (fd < 0) return;
  // Whole seconds, rounded up, at least one: the kernel's unit.
  const auto ns = KeepAliveInterval().count();
  // 1.5 s becomes (1'500'000'000 + 999'999'999) / 1'000'000'000 = 2, and a zero interval is raised
  // to 1.
  const int secs = static_cast<int>(std::max<int64_t>(1, (ns + 999'999'999) / 1'000'000'000));
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
}

}  // namespace core::net
