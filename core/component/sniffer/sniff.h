// The protocol sniffers: the server name of a TLS ClientHello and the Host
// header of an HTTP/1.x request, read from the bytes a client has already
// sent. The parsers are sans-I/O: they take what is buffered, never ask for
// more, and report "not enough information for making a decision" when the
// bytes end too early.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/common/error.h"
#include "core/common/utils/ranges.h"
#include "core/constant/enums.h"
#include "core/constant/sniffer/sniffer.h"
#include "core/constant/sniffer/types.h"

namespace core::sniffer {

extern const Error ErrNoClue;           // "not enough information for making a decision"
extern const Error ErrNotTLS;           // "not TLS header"
extern const Error ErrNotClientHello;   // "not client hello"
extern const Error ErrNotHTTPMethod;    // "not an HTTP method"
extern const Error ErrHostIsIP;         // "host is ip"
extern const Error ErrNoSniffer;        // "unsupported sniffer"
extern const Error ErrAllSnifferFailed; // "all sniffer failed"

// One handshake message (the payload of the first TLS record). The handshake
// header, version and random are skipped unchecked. The first host_name entry
// decides: its name as sent (an empty one too), or an error when it ends in
// ".".
Result<std::string> ReadClientHello(std::span<const uint8_t> data);
// The whole first record must be buffered.
Result<std::string> SniffTLS(std::span<const uint8_t> data);
// The host of the first "host" header, lower-cased, without its port; an IP
// address is refused with ErrHostIsIP.
Result<std::string> SniffHTTP(std::span<const uint8_t> data);

// Per-sniffer settings.
struct SnifferConfig {
  // The found name also replaces the destination host.
  bool OverrideDest = false;
  // Inclusive ranges; empty means every port.
  utils::IntRanges<uint16_t> Ports;
};

using SnifferPtr = std::shared_ptr<const constant::sniffer::Sniffer>;

class BaseSniffer : public constant::sniffer::Sniffer {
 public:
  BaseSniffer(utils::IntRanges<uint16_t> ports, constant::NetWork network)
      : ports_(std::move(ports)), supportNetworkType_(network) {}
  std::string Protocol() const override { return "unknown"; }
  Result<std::string> SniffTCP(std::span<const uint8_t> bytes) const override;
  constant::NetWork SupportNetwork() const override { return supportNetworkType_; }
  bool SupportPort(uint16_t port) const override { return ports_.Check(port); }

 private:
  utils::IntRanges<uint16_t> ports_;
  constant::NetWork supportNetworkType_;
};

class TLSSniffer final : public BaseSniffer {
 public:
  using BaseSniffer::BaseSniffer;
  std::string Protocol() const override { return "tls"; }
  Result<std::string> SniffTCP(std::span<const uint8_t> bytes) const override { return SniffTLS(bytes); }
  constant::NetWork SupportNetwork() const override { return constant::NetWork::TCP; }
};

class HTTPSniffer final : public BaseSniffer {
 public:
  using BaseSniffer::BaseSniffer;
  // "http1", "http2" or "unknown" by version; version is never set, so "http1".
  std::string Protocol() const override;
  Result<std::string> SniffTCP(std::span<const uint8_t> bytes) const override { return SniffHTTP(bytes); }
  constant::NetWork SupportNetwork() const override { return constant::NetWork::TCP; }

 private:
  uint8_t version_ = 0;  // 0 HTTP/1, 1 HTTP/2
  std::string host_;
};

// A TLS or HTTP sniffer on the config's ports (TLS: 443 when empty, HTTP:
// 80); ErrNoSniffer for any other kind. OverrideDest is not used here.
Result<SnifferPtr> NewSniffer(constant::sniffer::Type kind, const SnifferConfig& config);

}  // namespace core::sniffer
