// The VLESS adapter: TCP connections and UDP associations through a VLESS
// server over TCP with TLS, the browser-imitating TLS client or REALITY, with
// the Vision flow; UDP as XUDP or packet-addr inside the same kind of
// stream; or over the WebSocket, HTTP/2, gRPC or HTTP/1.1 disguise transports.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/common/net/full_reader.h"
#include "core/common/sync.h"
#include "core/component/tls/reality/reality.h"
#include "core/transport/gun/gun.h"
#include "core/transport/vless/vless.h"

namespace core::adapter::outbound {

extern const Error ErrInvalidRealityPublicKey;  // "invalid REALITY public key"
extern const Error ErrInvalidRealityShortID;    // "invalid REALITY short ID"

struct RealityOptions {
  std::string PublicKey;  // base64url without padding, 32 bytes
  std::string ShortID;    // hexadecimal, up to 16 digits

  // None when PublicKey is empty.
  Result<std::optional<tls::reality::RealityConfig>> Parse() const;
  static void Describe(structure::Fields<RealityOptions>& f);
};

struct HTTPOptions {
  std::string Method;
  std::vector<std::string> Path;
  std::map<std::string, std::vector<std::string>> Headers;
  static void Describe(structure::Fields<HTTPOptions>& f);
};

struct HTTP2Options {
  std::vector<std::string> Host;
  std::string Path;
  static void Describe(structure::Fields<HTTP2Options>& f);
};

struct GrpcOptions {
  std::string GrpcServiceName;
  static void Describe(structure::Fields<GrpcOptions>& f);
};

struct WSOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
  int64_t MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  static void Describe(structure::Fields<WSOptions>& f);
};

struct VlessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string UUID;
  std::string Flow;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool UDP = false;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  std::string Network;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  std::string WSPath;
  std::map<std::string, std::string> WSHeaders;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string ServerName;
  std::string ClientFingerprint;

  static void Describe(structure::Fields<VlessOption>& f);
};

// The VLESS destination of metadata: a name (type 2) when it has a host or no
// IP, else IPv4 (1) or IPv6 (3, IPv4-mapped included). Mux for UDP with xudp.
// The host of an h2 request when h2-opts lists none.
inline constexpr std::string_view kDefaultH2Host = "www.example.com";

// The dial function of an adapter's shared gRPC transport: whatever the
// transport asks for, a TCP connection to the adapter's server `addr` with
// the adapter's own dial options (through `dialerProxy` when set), with
// keep-alive. With `background` the transport's context does not apply: only
// the dialer's own connect time-out bounds the dial.
transport::gun::DialFunc NewGrpcDialFunc(std::vector<dialer::Option> opts, std::string dialerProxy,
                                         std::string addr, bool background);

transport::vless::DstAddr parseVlessAddr(const constant::Metadata& metadata, bool xudp);

class Vless final : public Base {
 public:
  Vless(BaseOption base, VlessOption option, std::shared_ptr<transport::vless::Client> client,
        std::optional<tls::reality::RealityConfig> reality);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata,
                                              std::vector<dialer::Option> opts) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                        MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                            std::vector<dialer::Option> opts) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                               MetadataPtr metadata) override;
  // TLS step, then the VLESS stream (with Vision when the flow says so).
  // Nothing of VLESS is written before the first Write.
  Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr metadata) override;
  // The packet connection over the VLESS stream of a UDP request.
  Task<Result<constant::PacketConnPtr>> ListenPacketOnStreamConn(ContextPtr ctx, net::ConnPtr c,
                                                                 MetadataPtr metadata);

  constant::NetWork SupportWithDialer() const override { return constant::NetWork::All; }
  bool SupportUOT() const override { return true; }

  const VlessOption& Option() const { return option_; }
  // The effective client fingerprint: the adapter's own, else the global one
  // unless that is empty or "none".
  std::string ClientFingerprint() const;

 private:
  Task<Result<net::ConnPtr>> streamTLSConn(ContextPtr ctx, net::ConnPtr c, bool isH2 = false);
  Task<Result<net::ConnPtr>> streamWebsocketConn(ContextPtr ctx, net::ConnPtr c);
  // The network's transport (TLS step included) over the server connection.
  Task<Result<net::ConnPtr>> streamTransport(ContextPtr ctx, net::ConnPtr c);
  // The VLESS stream (Vision by the flow) over a transport's stream.
  Result<net::ConnPtr> streamConn(net::ConnPtr s, const constant::Metadata& metadata) const;
  // Network grpc: the settings and the shared HTTP/2 transport.
  void initGrpc();
  friend Result<std::shared_ptr<Vless>> NewVless(VlessOption option);
  Task<Result<net::ConnPtr>> dialServer(ContextPtr ctx, constant::DialerPtr dialer);

  const VlessOption option_;
  const std::shared_ptr<transport::vless::Client> client_;
  const std::optional<tls::reality::RealityConfig> realityConfig_;
  std::shared_ptr<const tls::Config> gunTLSConfig_;  // grpc with tls only
  std::optional<transport::gun::Config> gunConfig_;   // grpc only
  transport::gun::TransportWrapPtr transport_;        // grpc only
};

// Builds the adapter; fails for a legacy or unknown flow, bad REALITY
// options, or a transport that is not available.
Result<std::shared_ptr<Vless>> NewVless(VlessOption option);

// Length-prefixed datagrams over one VLESS stream (2-byte big-endian length,
// then the payload; at most 8192 payload bytes a record). Every read reports
// rAddr as the source. A record longer than the read buffer is delivered by
// several reads, each filling the buffer (the last one the rest), however the
// stream cuts the bytes. One reader and one writer at a time.
class vlessPacketConn final : public net::StreamPacketConn {
 public:
  vlessPacketConn(net::ConnPtr c, net::Addr rAddr) : StreamPacketConn(std::move(c)), rAddr_(std::move(rAddr)) {}

  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override;
  // The address is ignored: the stream has one destination.
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;

 private:
  Task<IoResult> writePacket(std::span<const uint8_t> p);

  const net::Addr rAddr_;
  size_t remain_ = 0;  // bytes of the current record not yet read from the stream
  std::array<uint8_t, 2> len_{};
  net::FullReader lenReader_{len_};
  // The part of a record that fits the reader's buffer, read whole even
  // across an interrupted read; off_ counts the bytes handed out.
  std::vector<uint8_t> payload_;
  size_t off_ = 0;
  net::FullReader payloadReader_;
  bool inPayload_ = false;
  std::array<uint8_t, 2> cache_{};
};

}  // namespace core::adapter::outbound
