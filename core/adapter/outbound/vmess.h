// The VMess adapter: TCP connections and UDP associations through a VMess
// server over plain TCP (optionally TLS, the browser-imitating TLS client or
// REALITY), WebSocket, HTTP/2 (always over TLS), gRPC or the HTTP/1.1
// disguise. UDP goes as XUDP, as packet-addr datagrams, or as plain VMess
// UDP to one destination.
//
// `fingerprint` (the certificate pin) applies to the ws transport only: on
// tcp, http and h2 it has no effect, and the certificate is still verified
// against the roots unless `skip-cert-verify` is set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/vless.h"
#include "core/transport/gun/gun.h"
#include "core/transport/vmess/client.h"

namespace core::adapter::outbound {

struct VmessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string UUID;
  int64_t AlterID = 0;
  std::string Cipher;
  bool UDP = false;
  std::string Network;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string ServerName;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  std::string ClientFingerprint;

  // The proxy parser's presets: http-opts method "GET" and path ["/"].
  static VmessOption WithPresets();
  static void Describe(structure::Fields<VmessOption>& f);
};

class Vmess final : public Base {
 public:
  Vmess(BaseOption base, VmessOption option, std::shared_ptr<transport::vmess::Client> client);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata,
                                              std::vector<dialer::Option> opts) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                        MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                            std::vector<dialer::Option> opts) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                               MetadataPtr metadata) override;
  // The transport, then the VMess connection: for TCP metadata the stream to
  // the destination, for UDP metadata the VMess request that carries the
  // datagrams (made into the packet connection by ListenPacketOnStreamConn).
  // The request header is written now, unless the transport waits for its
  // first write (WebSocket early data).
  Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketOnStreamConn(ContextPtr ctx, net::ConnPtr c,
                                                                 MetadataPtr metadata);

  constant::NetWork SupportWithDialer() const override { return constant::NetWork::All; }
  bool SupportUOT() const override { return true; }

  const VmessOption& Option() const { return option_; }
  std::string ClientFingerprint() const;
  // The gRPC transport's own settings (grpc only; tests look at them).
  bool HasSharedTransport() const { return transport_ != nullptr; }
  const std::optional<tls::reality::RealityConfig>& Reality() const { return realityConfig_; }

 private:
  friend Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option);

  Task<Result<net::ConnPtr>> streamTLSConn(ContextPtr ctx, net::ConnPtr c, std::vector<std::string> alpn);
  Task<Result<net::ConnPtr>> streamWebsocketConn(ContextPtr ctx, net::ConnPtr c);
  Task<Result<net::ConnPtr>> streamTransport(ContextPtr ctx, net::ConnPtr c);
  // The VMess request over a transport's stream.
  Task<Result<net::ConnPtr>> streamConn(net::ConnPtr s, const constant::Metadata& metadata) const;
  void initGrpc();

  const VmessOption option_;
  const std::shared_ptr<transport::vmess::Client> client_;
  std::optional<tls::reality::RealityConfig> realityConfig_;
  std::shared_ptr<const tls::Config> gunTLSConfig_;  // grpc with tls only
  std::optional<transport::gun::Config> gunConfig_;   // grpc only
  transport::gun::TransportWrapPtr transport_;        // grpc only
};

// Builds the adapter; fails for an unknown cipher (the library's error) or
// bad REALITY options.
Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option);

}  // namespace core::adapter::outbound
