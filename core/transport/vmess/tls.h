// The TLS client step of the stream transports: standard TLS, the
// browser-imitating client, or REALITY, chosen from the adapter's settings.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/context.h"
#include "core/common/net/conn.h"
#include "core/component/tls/config.h"
#include "core/component/tls/reality/reality.h"
#include "core/component/tls/uclient/uconn.h"

namespace core::transport::vmess {

struct TLSConfig {
  std::string Host;                // server name
  bool SkipCertVerify = false;
  std::string Fingerprint;         // certificate pin (hex SHA-256); empty for none
  std::string ClientFingerprint;   // browser ClientHello name; empty or unknown for none
  std::vector<std::string> NextProtos;
  // Lowest TLS version the standard client accepts; 0: the TLS engine's own
  // floor. The fingerprinted clients accept nothing below TLS 1.2 anyway.
  uint16_t MinVersion = 0;
  std::optional<tls::reality::RealityConfig> Reality;
};

// REALITY without a usable client fingerprint.
extern const Error ErrRealityNeedsFingerprint;  // "... please set a client-fingerprint"

// The fingerprinted client over conn (no handshake yet) with the roots,
// server name, verification switch and check of config; null when
// GetFingerprint does not know the name. The connection shares the root
// pool, so replacing the pool elsewhere cannot free it mid-handshake.
std::shared_ptr<tls::uclient::UConn> GetFingerprintedTLSConn(net::ConnPtr conn, std::string_view fingerprint,
                                                             const std::shared_ptr<const tls::Config>& config);

// The TLS connection over conn, handshaken within ctx. On error the caller
// closes conn.
Task<Result<net::ConnPtr>> StreamTLSConn(ContextPtr ctx, net::ConnPtr conn, const TLSConfig& cfg);

}  // namespace core::transport::vmess
