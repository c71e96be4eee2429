// The Hysteria (version 1) adapter: every TCP connection and UDP session of
// the adapter goes over one shared Hysteria client, which connects to the
// server on the first dial. The adapter lends the client, for each dial, a
// packet dialer made from its own dial options (interface, routing mark,
// dialer proxy) through which the client resolves the server and opens its
// UDP sockets. Sending is paced by the Brutal controller at the rate the
// server grants.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/component/tls/config.h"
#include "core/transport/hysteria/core/client.h"
#include "core/transport/quic/quic.h"

namespace core::adapter::outbound {

struct HysteriaOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Ports;
  std::string Protocol;
  std::string ObfsProtocol;
  std::string Up;
  int64_t UpSpeed = 0;
  std::string Down;
  int64_t DownSpeed = 0;
  std::string Auth;
  std::string AuthString;
  std::string Obfs;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::vector<std::string> ALPN;
  std::string CustomCA;
  std::string CustomCAString;
  int64_t ReceiveWindowConn = 0;
  int64_t ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  bool FastOpen = false;
  int64_t HopInterval = 0;

  static void Describe(structure::Fields<HysteriaOption>& f);

  // (upload, download) in bytes per second from `up` and `down`:
  // "invaild upload speed: <up>" / "invaild download speed: <down>" when
  // one of them gives 0.
  Result<std::pair<uint64_t, uint64_t>> Speed() const;
};

// A rate text in bytes per second: a whole number is megabits per second
// (a mega of 2^20); otherwise digits, optional white space, an optional K,
// M, G or T (powers of 2^10), then "bps" (bits) or "Bps" (bytes). Anything
// else, and a value beyond 64 bits, gives 0.
uint64_t stringToBps(std::string_view s);

// What the adapter built from its options for its client.
struct HysteriaSettings {
  std::string protocol;
  uint64_t sendBPS = 0;
  uint64_t recvBPS = 0;
  std::vector<uint8_t> auth;
  std::shared_ptr<const tls::Config> tlsConfig;
  transport::quic::Config quicConfig;
  TimeSource::Duration hopInterval{};
  transport::hysteria::obfs::ObfuscatorPtr obfuscator;
};

class Hysteria final : public Base {
 public:
  Hysteria(BaseOption base, HysteriaOption option, HysteriaSettings settings,
           transport::hysteria::ClientPtr client);
  // Posts the close of the client (code 0): a configuration that drops the
  // adapter leaves no connection kept up by keep-alives behind.
  ~Hysteria() override;

  // A TCP connection to the metadata's destination through the server.
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata,
                                              std::vector<dialer::Option> opts) override;
  // A UDP session through the server; the metadata is not used.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                            std::vector<dialer::Option> opts) override;

  const HysteriaOption& Option() const { return option_; }
  const HysteriaSettings& Settings() const { return settings_; }
  const transport::hysteria::ClientPtr& Client() const { return client_; }

  // The packet dialer of one dial: the QUIC handshake runs under a fresh
  // background context (bounded by the handshake time-out), the server is
  // resolved under ctx with the adapter's IP preference, and every socket
  // is opened by a dialer made from the dial options, through the dialer
  // proxy when one is set.
  transport::hysteria::utils::PacketDialerPtr genHdc(ContextPtr ctx, std::vector<dialer::Option> opts);

 private:
  const HysteriaOption option_;
  const HysteriaSettings settings_;
  const transport::hysteria::ClientPtr client_;
};

// Checks the options and builds the client; nothing is dialed or resolved.
Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption option);

}  // namespace core::adapter::outbound
