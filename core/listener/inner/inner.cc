/*
 * Keeps the destination queue in one process-wide slot, which New replaces and HandleTcp reads
 * once per call.
 */
#include "core/listener/inner/inner.h"

#include <boost/asio/this_coro.hpp>

#include "core/adapter/inbound/inbound.h"
#include "core/common/atomic/typed_value.h"
#include "core/common/net/pipe.h"

namespace core::listener::inner {

const Error ErrTCPUninitialized = Error::New("tcp uninitialized");

namespace {
atomic::TypedValue<constant::TCPQueue> tcpQueue;
}  // namespace

void New(constant::TCPQueue tcpIn) { tcpQueue.Store(std::move(tcpIn)); }

Task<Result<net::ConnPtr>> HandleTcp(std::string address) {
  // Loaded once, so a New that runs while Send below is suspended does not redirect this request.
  constant::TCPQueue q = tcpQueue.Load();
  if (!q) co_return ErrTCPUninitialized;
  const Executor ex = co_await asio::this_coro::executor;
  auto [conn1, conn2] = net::Pipe(ex);
  constant::ConnContextPtr ctx = adapter::inbound::NewInner(conn2, address);
  co_await q->Send(std::move(ctx));
  co_return conn1;
}

}  // namespace core::listener::inner
