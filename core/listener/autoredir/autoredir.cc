/*
 * Accepts connections on a bound port and asks a replaceable function, by the client's address and
 * port, where each was really going. The accept callback copies that function from a mutex-guarded
 * slot and starts a coroutine, which either closes the connection or wraps it in a context and
 * sends it to the inbound queue.
 */
#include "core/listener/autoredir/autoredir.h"

#include "core/common/net/tcp_conn.h"
#include "core/log/log.h"

namespace core::listener::autoredir {

namespace inbound = adapter::inbound;

namespace {

Task<void> handleRedir(net::ConnPtr conn, LookupFunc lookup, constant::TCPQueue tcpIn,
                       inbound::AdditionsPtr additions) {
  if (!lookup) {
    log::Errorln("[Auto Redirect] lookup function is nil");
    (void)conn->Close();  // no way to find its destination
    co_return;
  }
  Result<transport::socks5::Addr> target = lookup(conn->RemoteAddr().AddrPortValue());
  if (!target.ok()) {
    log::Warnln("[Auto Redirect] {}", target.error().Message());
    (void)conn->Close();  // its destination is unknown
    co_return;
  }
  net::TCPKeepAlive(conn);
  constant::ConnContextPtr ctx = inbound::NewSocket(*target, std::move(conn), constant::Type::Redir, *additions);
  co_await tcpIn->Send(std::move(ctx));
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::New(inbound::ListenAddress addr, constant::TCPQueue tcpIn,
                                                inbound::Additions additions) {
  auto l = std::make_unique<Listener>();
  Error err = l->Bind(std::move(addr), false);
  if (err) return err;
  inbound::AdditionsPtr adds = inbound::AdditionsOrDefault(std::move(additions), "DEFAULT-REDIR");
  l->Serve([slot = l->lookup_, tcpIn = std::move(tcpIn), adds](net::ConnPtr c) -> Task<void> {
    // The function is copied under the lock and called outside it, so a lookup under way neither
    // delays SetLookupFunc nor changes when it is replaced.
    LookupFunc lookup;
    {
      std::lock_guard lock(slot->mu);
      lookup = slot->f;
    }
    return handleRedir(std::move(c), std::move(lookup), tcpIn, adds);
  });
  return l;
}

// A bound address that does not parse gives a default AddrPort, not an error.
AddrPort Listener::TCPAddr() const {
  Result<AddrPort> ap = AddrPort::Parse(Address());
  return ap.ok() ? *ap : AddrPort();
}

void Listener::SetLookupFunc(LookupFunc f) {
  std::lock_guard lock(lookup_->mu);
  lookup_->f = std::move(f);
}

}  // namespace core::listener::autoredir
