/*
 * Delays a TCP connect until there is data to send, so that the first bytes can travel with the
 * handshake. dialTFO only packs a dialer and a child context into a connection object; the first
 * Write runs the dial with its bytes, and a Read before that waits. Once the dial has stored the
 * real connection, calls are forwarded to it.
 */
#include "core/component/dialer/tfo.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace core::dialer {

tfoConn::tfoConn(Executor ex, ContextPtr ctx, CancelFunc cancel, DialFn dialFn)
    : ex_(std::move(ex)), cancel_(std::move(cancel)), ctx_(std::move(ctx)), dialFn_(std::move(dialFn)) {}

tfoConn::~tfoConn() {
  // Releases the child context from its parent.
  if (cancel_) cancel_();
}

Task<Error> tfoConn::Dial(std::span<const uint8_t> early) {
  Result<net::ConnPtr> c = co_await dialFn_(ctx_, early);
  if (!c.ok()) co_return c.error();
  {
    std::lock_guard lk(mu_);
    conn_ = *c;
  }
  // Closed while dialing: the new connection must not stay open.
  if (closed_.load()) (void)(*c)->Close();  // nobody will use it
  dialed_.Set();
  co_return Error();
}

Task<IoResult> tfoConn::Write(std::span<const uint8_t> p) {
  if (closed_.load()) co_return IoResult{0, ErrClosed};
  if (auto c = Real()) co_return co_await c->Write(p);
  Error e = co_await Dial(p);
  if (e) co_return IoResult{0, e};
  // The dial sends all of p or fails, so a first write of 500 bytes reports 500 or an error with
  // 0.
  co_return IoResult{p.size(), Error()};
}

Task<IoResult> tfoConn::Read(std::span<uint8_t> p) {
  using namespace asio::experimental::awaitable_operators;
  if (closed_.load()) co_return IoResult{0, ErrClosed};
  if (!Real()) {
    // Close cancels ctx_, which also ends this wait when no dial ever happens.
    auto which = co_await (dialed_.Wait() || ctx_->Done());
    if (which.index() == 1) co_return IoResult{0, ErrUnexpectedEOF};
  }
  auto c = Real();
  if (!c) co_return IoResult{0, ErrUnexpectedEOF};
  co_return co_await c->Read(p);
}

Error tfoConn::Close() {
  closed_.store(true);
  cancel_();
  if (auto c = Real()) return c->Close();
  return {};
}

bool tfoConn::SupportsCloseWrite() const {
  auto c = Real();
  return c && c->SupportsCloseWrite();
}

Error tfoConn::CloseWrite() {
  if (auto c = Real()) return c->CloseWrite();
  // Before the dial there is no write half to shut, so the whole connection closes.
  return Close();
}

Error tfoConn::SetDeadline(net::Deadline t) {
  auto c = Real();
  if (!c) return {};
  if (Error e = c->SetReadDeadline(t)) return e;
  return c->SetWriteDeadline(t);
}

Error tfoConn::SetReadDeadline(net::Deadline t) {
  auto c = Real();
  return c ? c->SetReadDeadline(t) : Error();
}

Error tfoConn::SetWriteDeadline(net::Deadline t) {
  auto c = Real();
  return c ? c->SetWriteDeadline(t) : Error();
}

net::Addr tfoConn::LocalAddr() const {
  auto c = Real();
  return c ? c->LocalAddr() : net::Addr();
}

net::Addr tfoConn::RemoteAddr() const {
  auto c = Real();
  return c ? c->RemoteAddr() : net::Addr();
}

namespace {
// Not a coroutine: the dialer copy and the texts move into the lambda here.
Task<Result<net::ConnPtr>> DialEarly(std::shared_ptr<const SysDialer> d, const std::string& network,
                                     const std::string& address, ContextPtr ctx, std::span<const uint8_t> early) {
  return d->DialContext(std::move(ctx), network, address, early);
}
}  // namespace

net::ConnPtr dialTFO(Executor ex, ContextPtr ctx, SysDialer d, std::string network, std::string address) {
  if (!ctx) ctx = Context::Background();
  // Cancelling the child stops this connection's dial without ending the caller's context.
  auto [child, cancel] = WithCancel(ctx);
  d.FastOpen = true;
  auto dialer = std::make_shared<const SysDialer>(std::move(d));
  tfoConn::DialFn fn = [dialer, network = std::move(network), address = std::move(address)](
                           ContextPtr c, std::span<const uint8_t> early) {
    return DialEarly(dialer, network, address, std::move(c), early);
  };
  return std::make_shared<tfoConn>(std::move(ex), std::move(child), std::move(cancel), std::move(fn));
}

}  // namespace core::dialer
