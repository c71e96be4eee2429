// The TUIC adapter: TCP connections and UDP associations through a TUIC
// server of version 4 (a `token` is given) or version 5, carried by the
// adapter's client pool. The adapter builds the TLS and QUIC settings and
// the client options, and gives the pool the function that opens the local
// UDP socket towards the server (through the dialer proxy when one is set).
// UDP goes natively over TUIC or, on request, as UDP-over-TCP on a stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/transport/quic/quic.h"
#include "core/transport/tuic/tuic.h"

namespace core::adapter::outbound {

struct TuicOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Token;
  std::string UUID;
  std::string Password;
  std::string Ip;
  int64_t HeartbeatInterval = 0;
  // Absent: ["h3"]; a given empty list stays empty.
  std::optional<std::vector<std::string>> ALPN;
  bool ReduceRtt = false;
  int64_t RequestTimeout = 0;
  std::string UdpRelayMode;
  std::string CongestionController;
  bool DisableSni = false;
  int64_t MaxUdpRelayPacketSize = 0;
  bool FastOpen = false;
  int64_t MaxOpenStreams = 0;
  int64_t CWND = 0;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string CustomCA;
  std::string CustomCAString;
  int64_t ReceiveWindowConn = 0;
  int64_t ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int64_t MaxDatagramFrameSize = 0;
  std::string SNI;
  bool UDPOverStream = false;
  int64_t UDPOverStreamVersion = 0;

  static void Describe(structure::Fields<TuicOption>& f);
};

class Tuic final : public Base {
 public:
  Tuic(BaseOption base, TuicOption option, std::shared_ptr<const tls::Config> tlsConfig,
       transport::quic::Config quicConfig, transport::tuic::PoolClientPtr client);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata,
                                              std::vector<dialer::Option> opts) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                        MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                            std::vector<dialer::Option> opts) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                               MetadataPtr metadata) override;
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::All; }

  // The local UDP socket towards the server, through the dialer proxy when
  // one is set, as a single-use QUIC transport that owns it.
  Task<Result<transport::tuic::DialedTransport>> dialWithDialer(ContextPtr ctx, constant::DialerPtr dialer);

  // The option copy with the defaults NewTuic wrote, and what it built.
  const TuicOption& Option() const { return option_; }
  const std::shared_ptr<const tls::Config>& TlsConfig() const { return tlsConfig_; }
  const transport::quic::Config& QuicConfig() const { return quicConfig_; }
  const transport::tuic::PoolClientPtr& Client() const { return client_; }
  // The client options of the version in use (the other is null).
  std::shared_ptr<const transport::tuic::v4::ClientOption> ClientOptionV4() const { return v4_; }
  std::shared_ptr<const transport::tuic::v5::ClientOption> ClientOptionV5() const { return v5_; }

 private:
  friend Result<std::shared_ptr<Tuic>> NewTuic(TuicOption option);
  // dialWithDialer as the pool takes it (holding copies, not the adapter).
  transport::tuic::PoolDialFunc DialFunc() const;

  const TuicOption option_;
  const std::shared_ptr<const tls::Config> tlsConfig_;
  const transport::quic::Config quicConfig_;
  const transport::tuic::PoolClientPtr client_;
  std::shared_ptr<const transport::tuic::v4::ClientOption> v4_;
  std::shared_ptr<const transport::tuic::v5::ClientOption> v5_;
};

// Checks the options and builds the pool; nothing is dialed or resolved.
Result<std::shared_ptr<Tuic>> NewTuic(TuicOption option);

}  // namespace core::adapter::outbound
