// The certificate check of one REALITY handshake. The handshake owns it; the
// TLS engine calls VerifyPeerCertificate during the handshake (instead of its
// own verification), and the same task reads `verified` afterwards.
#pragma once

#include <string>

#include "core/common/error.h"
#include "core/component/tls/reality/session_id.h"
#include "core/component/tls/uclient/certs.h"

namespace core::tls::reality {

struct realityVerifier {
  std::string serverName;
  AuthKey authKey{};
  bool verified = false;

  // An Ed25519 leaf whose signature bytes equal HMAC-SHA-512(authKey, its
  // public key) is the real server: `verified` is set and it is accepted.
  // Anything else must pass ordinary verification for serverName against the
  // system roots, the chain's other certificates as intermediates.
  Error VerifyPeerCertificate(const uclient::CertChain& chain);
};

}  // namespace core::tls::reality
