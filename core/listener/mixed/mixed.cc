/*
 * Sorts the connections of one TCP port by protocol. Listener::New starts the accept loop, whose
 * callback runs handleConn for a connection; that peeks at one byte and passes the stream, the
 * queue and the additions on to the SOCKS4, SOCKS5 or HTTP handler. The authentication cache goes
 * to the HTTP branch alone and is shared by the connections of one listener.
 */
#include "core/listener/mixed/mixed.h"

#include "core/common/net/buffered_conn.h"
#include "core/common/net/tcp_conn.h"
#include "core/listener/socks/socks.h"

namespace core::listener::mixed {

namespace inbound = adapter::inbound;

Task<void> handleConn(net::ConnPtr conn, constant::TCPQueue tcpIn, http::AuthCachePtr cache,
                      inbound::AdditionsPtr additions) {
  net::TCPKeepAlive(conn);
  std::shared_ptr<net::BufferedConn> bc = net::NewBufferedConn(conn);
  // The byte stays buffered: the chosen handler reads the stream from its start.
  net::BufferedConn::PeekResult head = co_await bc->Peek(1);
  // Must come before head.bytes[0] is read: a peek that brought no byte leaves nothing to choose
  // by.
  if (head.bytes.empty()) {
    (void)bc->Close();  // the client left before saying anything
    co_return;
  }
  const uint8_t first = head.bytes[0];
  if (first == 4) {
    Task<void> t = socks::HandleSocks4(bc, std::move(tcpIn), std::move(additions));
    co_await std::move(t);
  } else if (first == 5) {
    Task<void> t = socks::HandleSocks5(bc, std::move(tcpIn), std::move(additions));
    co_await std::move(t);
  } else {
    Task<void> t = http::HandleConn(bc, std::move(tcpIn), std::move(cache), std::move(additions));
    co_await std::move(t);
  }
}

Result<std::unique_ptr<Listener>> Listener::New(inbound::ListenAddress addr, constant::TCPQueue tcpIn,
                                                inbound::Additions additions) {
  inbound::AdditionsPtr adds = inbound::AdditionsOrDefault(std::move(additions), "DEFAULT-MIXED");
  http::AuthCachePtr cache = http::NewAuthCache();
  auto l = std::make_unique<Listener>();
  // Not a coroutine itself: the task it returns holds its own copies of the arguments, not
  // references to these captures.
  Error err = l->Start(std::move(addr), [tcpIn = std::move(tcpIn), cache, adds](net::ConnPtr c) -> Task<void> {
    return handleConn(std::move(c), tcpIn, cache, adds);
  });
  if (err) return err;
  return l;
}

}  // namespace core::listener::mixed
