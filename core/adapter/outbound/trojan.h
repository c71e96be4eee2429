// The Trojan adapter: TCP connections and UDP associations through a Trojan
// server, each over a stream of its own: TLS (standard, browser-imitating or
// REALITY), WebSocket over TLS, or gRPC (streams of one shared HTTP/2
// transport when the caller brings no dial options). The request header goes
// out once, before any user data; UDP datagrams travel framed in the stream.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/vless.h"
#include "core/transport/gun/gun.h"
#include "core/transport/trojan/trojan.h"

namespace core::adapter::outbound {

struct TrojanOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Password;
  std::vector<std::string> ALPN;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  bool UDP = false;
  std::string Network;
  RealityOptions RealityOpts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  std::string ClientFingerprint;

  static void Describe(structure::Fields<TrojanOption>& f);
};

class Trojan final : public Base {
 public:
  Trojan(BaseOption base, TrojanOption option, std::optional<tls::reality::RealityConfig> reality);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata,
                                              std::vector<dialer::Option> opts) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                        MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                            std::vector<dialer::Option> opts) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                               MetadataPtr metadata) override;
  // The stream (gRPC on a private HTTP/2 connection, WebSocket or TLS) over
  // c, then the request header for metadata (UDP or connect).
  Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr metadata) override;

  constant::NetWork SupportWithDialer() const override { return constant::NetWork::All; }
  bool SupportUOT() const override { return true; }

  const TrojanOption& Option() const { return option_; }
  const transport::trojan::Trojan& Instance() const { return instance_; }
  // Network grpc only: the shared transport and its TLS settings.
  const transport::gun::TransportWrapPtr& GrpcTransport() const { return transport_; }
  const std::shared_ptr<const tls::Config>& GunTLSConfig() const { return gunTLSConfig_; }

 private:
  friend Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option);
  Task<Result<net::ConnPtr>> plainStream(ContextPtr ctx, net::ConnPtr c);
  // The stream kind over c; failures read "<server> connect error: ...".
  Task<Result<net::ConnPtr>> streamConn(ContextPtr ctx, net::ConnPtr c);
  Task<Error> writeHeader(net::Conn& c, uint8_t command, const constant::Metadata& metadata) const;
  Task<Result<net::ConnPtr>> dialServer(ContextPtr ctx, constant::DialerPtr dialer);

  const TrojanOption option_;
  const transport::trojan::Trojan instance_;
  const std::optional<tls::reality::RealityConfig> realityConfig_;
  std::shared_ptr<const tls::Config> gunTLSConfig_;  // grpc only
  std::optional<transport::gun::Config> gunConfig_;   // grpc only
  transport::gun::TransportWrapPtr transport_;        // grpc only
};

// Fails for bad REALITY options, and for a malformed fingerprint with grpc.
Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option);

}  // namespace core::adapter::outbound
