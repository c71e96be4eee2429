// nginx as a real TLS server for tests: one server block on 127.0.0.1:port
// with the given certificate chain and key files (PEM), offering h2 and
// http/1.1, answering every request with "hello from nginx". All its files
// live in dir.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/testing/peer.h"

namespace core::test {

struct NginxTlsOptions {
  std::string chain_file;
  std::string key_file;
  // The ssl_protocols value, e.g. "TLSv1.3" or "TLSv1.2".
  std::string protocols = "TLSv1.2 TLSv1.3";
};

// Starts nginx; the caller waits for the port (Peer::WaitForTcpPort).
std::unique_ptr<Peer> StartTlsNginx(const TempDir& dir, uint16_t port, const NginxTlsOptions& options);

}  // namespace core::test
