// The stream multiplexing wrapper: an adapter whose TCP connections (and,
// unless only-tcp, UDP flows) travel as streams of a multiplex client over a
// few connections that the wrapped adapter opens to its server. It presents
// itself as the wrapped adapter (name, address, type, JSON form); dials
// through a caller's dialer go to the wrapped adapter unmultiplexed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/common/structure/structure.h"
#include "core/transport/mux/client.h"

namespace core::adapter::outbound {

struct SingMuxOption {
  bool Enabled = false;
  std::string Protocol;  // "smux", "yamux", "h2mux"; empty: h2mux
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  bool Statistic = false;
  bool OnlyTcp = false;
  static void Describe(structure::Fields<SingMuxOption>& f);
};

// Opens the multiplex client's underlying connections through the wrapped
// adapter (the proxy dialer), with the dial options of the wrapper's most
// recent call.
class muxSingDialer final : public net::Dialer {
 public:
  muxSingDialer(constant::DialerPtr dialer, constant::ProxyAdapterPtr proxy, bool statistic);

  Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override;
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                AddrPort rAddrPort) override;

  // Replaces the core dialer in one step; a dial under way keeps the one it took.
  void SetDialer(constant::DialerPtr d);
  constant::DialerPtr CurrentDialer() const;

 private:
  mutable std::mutex mu_;
  constant::DialerPtr dialer_;
  const constant::ProxyAdapterPtr proxy_;
  const bool statistic_;
};

class SingMux final : public constant::ProxyAdapter, public std::enable_shared_from_this<SingMux> {
 public:
  struct Private {};
  SingMux(Private, constant::ProxyAdapterPtr adapter, std::shared_ptr<ProxyBase> base,
          std::shared_ptr<transport::mux::Client> client, std::shared_ptr<muxSingDialer> dialer, bool onlyTcp);
  // Resets the client (closing its underlying connections) on a task of its
  // own: the streams still open hold the wrapper, so none is left.
  ~SingMux() override;

  std::string Name() const override { return ProxyAdapter_->Name(); }
  constant::AdapterType Type() const override { return ProxyAdapter_->Type(); }
  std::string Addr() const override { return ProxyAdapter_->Addr(); }

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata,
                                              std::vector<dialer::Option> opts) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                            std::vector<dialer::Option> opts) override;

  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                        MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                               MetadataPtr metadata) override;
  constant::NetWork SupportWithDialer() const override { return ProxyAdapter_->SupportWithDialer(); }
  Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr conn, MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override { return ProxyAdapter_->IsL3Protocol(metadata); }
  bool SupportTFO() const override { return ProxyAdapter_->SupportTFO(); }
  bool SupportUDP() const override { return onlyTcp_ ? ProxyAdapter_->SupportUDP() : true; }
  bool SupportUOT() const override { return onlyTcp_ ? ProxyAdapter_->SupportUOT() : true; }
  bool SupportXUDP() const override { return ProxyAdapter_->SupportXUDP(); }
  Result<std::string> MarshalJSON() const override { return ProxyAdapter_->MarshalJSON(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override {
    return ProxyAdapter_->Unwrap(metadata, touch);
  }

  // The wrapped adapter and the multiplex client (for tests and diagnostics).
  const constant::ProxyAdapterPtr& Wrapped() const { return ProxyAdapter_; }
  const std::shared_ptr<transport::mux::Client>& Client() const { return client_; }
  const std::shared_ptr<muxSingDialer>& MuxDialer() const { return dialer_; }

 private:
  void useOptions(std::vector<dialer::Option> opts);

  const constant::ProxyAdapterPtr ProxyAdapter_;
  const std::shared_ptr<ProxyBase> base_;
  const std::shared_ptr<transport::mux::Client> client_;
  const std::shared_ptr<muxSingDialer> dialer_;
  const bool onlyTcp_;
};

// Wraps adapter; base is the same adapter seen for its dial settings (null:
// the caller's options are used as they are). Fails with the client's
// "unknown protocol: <name>".
Result<constant::ProxyAdapterPtr> NewSingMux(const SingMuxOption& option, constant::ProxyAdapterPtr adapter,
                                             std::shared_ptr<ProxyBase> base);

}  // namespace core::adapter::outbound
