// The server side of an endpoint: starts connections from clients' first
// packets and hands them out.
#pragma once

#include <atomic>
#include <deque>
#include <memory>

#include "core/transport/quic/endpoint.h"

namespace core::transport::quic::detail {

class ListenerImpl final : public Listener, public std::enable_shared_from_this<ListenerImpl> {
 public:
  ListenerImpl(std::shared_ptr<EndpointImpl> ep, std::shared_ptr<const tls::Config> tls, Config config,
               std::shared_ptr<ServerTlsState> tls_state, bool early, bool closes_endpoint);
  ~ListenerImpl() override;
  // A packet for no known connection: a client's first Initial starts one.
  void OnInitial(std::span<const uint8_t> data, const net::Addr& from);
  // A server connection completed its handshake.
  void OnHandshakeCompleted(const std::shared_ptr<ConnImpl>& c);
  Task<Result<ConnectionPtr>> Accept(ContextPtr ctx) override;
  Error Close() override;
  net::Addr Addr() const override { return ep_->Packet()->LocalAddr(); }
  // No more accepting (on the executor): queued connections are closed.
  void StopAccepting();
  const std::shared_ptr<EndpointImpl>& Endpoint() const { return ep_; }

 private:
  void Ready(const std::shared_ptr<ConnImpl>& c);
  std::shared_ptr<EndpointImpl> ep_;
  std::shared_ptr<const tls::Config> tls_;
  Config config_;
  std::shared_ptr<ServerTlsState> tls_state_;
  bool early_;
  bool closes_endpoint_;
  std::deque<std::shared_ptr<ConnImpl>> ready_;
  Waiter waiter_;
  std::atomic<bool> closed_{false};
};

}  // namespace core::transport::quic::detail
