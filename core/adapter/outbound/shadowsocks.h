// The Shadowsocks adapter: TCP connections and UDP datagrams through a
// Shadowsocks server, optionally behind the simple-obfs (HTTP or TLS),
// WebSocket or ShadowTLS plugin; UDP natively (datagrams to the server's port) or inside
// a TCP connection by UDP over TCP, version 1 or 2.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/adapter/outbound/base.h"
#include "core/common/structure/value.h"
#include "core/transport/shadowsocks/core/method.h"
#include "core/transport/shadowtls/shadowtls.h"
#include "core/transport/v2ray-plugin/v2ray_plugin.h"

namespace core::adapter::outbound {

struct ShadowSocksOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  std::string Plugin;
  std::map<std::string, cfg::Value> PluginOpts;
  bool UDPOverTCP = false;
  int64_t UDPOverTCPVersion = 0;
  std::string ClientFingerprint;

  static void Describe(structure::Fields<ShadowSocksOption>& f);
};

// Plugin "obfs".
struct simpleObfsOption {
  std::string Mode;
  std::string Host;
  static void Describe(structure::Fields<simpleObfsOption>& f);
};

// Decodes obfs options over what *out holds (the defaults): the "obfs" keys,
// numbers and booleans accepted as text. Shared with the Snell adapter.
Error decodeSimpleObfsOption(const std::map<std::string, cfg::Value>& opts, simpleObfsOption* out);

// Plugin "v2ray-plugin".
struct v2rayObfsOption {
  std::string Mode;
  std::string Host;
  std::string Path;
  bool TLS = false;
  std::string Fingerprint;
  std::map<std::string, std::string> Headers;
  bool SkipCertVerify = false;
  bool Mux = false;
  static void Describe(structure::Fields<v2rayObfsOption>& f);
};

// Plugin "shadow-tls".
struct shadowTLSOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  bool SkipCertVerify = false;
  int64_t Version = 0;
  static void Describe(structure::Fields<shadowTLSOption>& f);
};

// Plugin "restls".
struct restlsOption {
  std::string Password;
  std::string Host;
  std::string VersionHint;
  std::string RestlsScript;
  static void Describe(structure::Fields<restlsOption>& f);
};

class ShadowSocks final : public Base {
 public:
  ShadowSocks(BaseOption base, ShadowSocksOption option, transport::shadowsocks::MethodPtr method,
              std::string obfsMode, simpleObfsOption obfsOption, transport::v2ray_plugin::Option v2rayOption,
              transport::shadowtls::ShadowTLSOption shadowTLSOption);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata,
                                              std::vector<dialer::Option> opts) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                        MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                            std::vector<dialer::Option> opts) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                               MetadataPtr metadata) override;
  // Plugin layer, then the method's request header for the destination
  // (the UDP-over-TCP magic name for UDP with udp-over-tcp): sent at once,
  // or with the first write when the layer below waits for its first write.
  Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr metadata) override;
  // The UDP-over-TCP packet connection on a stream StreamConnContext made
  // for UDP; ErrNotSupport without udp-over-tcp.
  Task<Result<constant::PacketConnPtr>> ListenPacketOnStreamConn(ContextPtr ctx, net::ConnPtr c,
                                                                 MetadataPtr metadata);

  constant::NetWork SupportWithDialer() const override { return constant::NetWork::All; }
  bool SupportUOT() const override { return option_.UDPOverTCP; }

  const ShadowSocksOption& Option() const { return option_; }
  const std::string& ObfsMode() const { return obfsMode_; }
  const simpleObfsOption& ObfsOption() const { return obfsOption_; }
  const transport::v2ray_plugin::Option& V2rayOption() const { return v2rayOption_; }
  const transport::shadowtls::ShadowTLSOption& ShadowTLSOption() const { return shadowTLSOption_; }

 private:
  const ShadowSocksOption option_;
  const transport::shadowsocks::MethodPtr method_;
  const std::string obfsMode_;  // "", "tls", "http", "websocket" or "shadow-tls"
  const simpleObfsOption obfsOption_;
  const transport::v2ray_plugin::Option v2rayOption_;
  const transport::shadowtls::ShadowTLSOption shadowTLSOption_;
};

// Validates the options and builds the method and the plugin settings.
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option);

}  // namespace core::adapter::outbound
