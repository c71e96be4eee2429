#include "core/listener/redir/redir.h"

namespace core::listener::redir {

Result<std::unique_ptr<Listener>> Listener::New(adapter::inbound::ListenAddress addr, constant::TCPQueue,
                                                adapter::inbound::Additions) {
  auto l = std::make_unique<Listener>();
  Error err = l->Bind(std::move(addr), false);
  if (err) return err;
  // Each connection on a task of its own, closed without a word.
  l->Serve([](net::ConnPtr c) -> Task<void> {
    (void)c->Close();  // no destination to send it to
    co_return;
  });
  return l;
}

}  // namespace core::listener::redir
