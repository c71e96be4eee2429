#include "core/transport/quic/listener.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "core/log/log.h"
#include "core/transport/quic/connection.h"

namespace core::transport::quic::detail {

namespace {
// How long an address-validation token we issued stays good.
constexpr ngtcp2_duration kTokenLifetime = 24ull * 3600 * NGTCP2_SECONDS;
}  // namespace

ListenerImpl::ListenerImpl(std::shared_ptr<EndpointImpl> ep, std::shared_ptr<const tls::Config> tls, Config config,
                           std::shared_ptr<ServerTlsState> tls_state, bool early, bool closes_endpoint)
    : ep_(std::move(ep)),
      tls_(std::move(tls)),
      config_(config),
      tls_state_(std::move(tls_state)),
      early_(early),
      closes_endpoint_(closes_endpoint),
      waiter_(ep_->GetExecutor()) {}

ListenerImpl::~ListenerImpl() = default;

void ListenerImpl::OnInitial(std::span<const uint8_t> data, const net::Addr& from) {
  if (closed_) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;  // not a client's first packet
  // A token of ours from an earlier connection of this address; anything
  // else (expired, from elsewhere) is ignored.
  const ngtcp2_vec* token = nullptr;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_REGULAR) {
    sockaddr_storage sa;
    socklen_t sa_len = 0;
    ToSockaddr(from, &sa, &sa_len);
    std::span<const uint8_t> key = TokenKey(*tls_state_);
    if (ngtcp2_crypto_verify_regular_token(hd.token.base, hd.token.len, key.data(), key.size(),
                                           reinterpret_cast<ngtcp2_sockaddr*>(&sa), sa_len, kTokenLifetime,
                                           NowTs()) == 0) {
      token = &hd.token;
    }
  }
  auto c = std::make_shared<ConnImpl>(ep_, true, from, tls_, config_);
  c->listener_hold_ = shared_from_this();
  if (Error e = c->InitServer(hd, tls_state_, token)) {
    log::Debugln("quic: cannot accept a connection from {}: {}", from.String(), e.Message());
    return;
  }
  // The packet first: its keys must be in place before the send loop (which
  // may run at once) writes, as it does without waiting for the client when
  // a token validated the address.
  c->OnPacket(data, from);
  if (c->Ended()) return;
  c->Start();
  // An early listener hands it out now, in its handshake.
  if (early_) Ready(c);
}

void ListenerImpl::OnHandshakeCompleted(const std::shared_ptr<ConnImpl>& c) {
  if (!early_) Ready(c);
}

void ListenerImpl::Ready(const std::shared_ptr<ConnImpl>& c) {
  if (closed_) {
    c->CloseWithError(0, "");
    return;
  }
  ready_.push_back(c);
  waiter_.Notify();
}

Task<Result<ConnectionPtr>> ListenerImpl::Accept(ContextPtr ctx) {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return ErrClosed;
    while (!ready_.empty()) {
      auto c = std::move(ready_.front());
      ready_.pop_front();
      if (!c->Ended()) co_return ConnHandle(c);
    }
    uint64_t id = 0;
    if (ctx) {
      std::weak_ptr<ListenerImpl> weak = weak_from_this();
      id = ctx->OnDone([weak, ex = ep_->GetExecutor()] {
        asio::post(ex, [weak] {
          if (auto l = weak.lock()) l->waiter_.Notify();
        });
      });
    }
    bool ok = true;
    if (!ctx || !ctx->IsDone()) ok = co_await waiter_.Wait({});
    if (ctx && id) ctx->RemoveOnDone(id);
    if (!ok) co_return Aborted();
    if (ctx && ctx->IsDone()) co_return ctx->Err();
  }
}

Error ListenerImpl::Close() {
  closed_ = true;
  if (closes_endpoint_) return ep_->Close();  // stops this listener too
  asio::dispatch(ep_->GetExecutor(), [self = shared_from_this()] { self->StopAccepting(); });
  return Error();
}

void ListenerImpl::StopAccepting() {
  closed_ = true;
  auto ready = std::move(ready_);
  ready_.clear();
  for (auto& c : ready) c->CloseWithError(0, "");
  waiter_.Notify();
  ep_->ClearListener(this);
}

}  // namespace core::transport::quic::detail
