/*
 * Turns a connected stream into an authenticated client connection, or hands it to the decoy. The
 * steps depend on their order: the hello is built, its session ID is sealed in place, the
 * resulting key goes to the verifier, and only then does the handshake send the hello and call the
 * verifier.
 */
#include "core/component/tls/reality/reality.h"

#include <chrono>

#include <fmt/format.h>

#include "core/component/tls/fingerprint.h"
#include "core/component/tls/reality/session_id.h"
#include "core/component/tls/reality/verifier.h"
#include "core/log/log.h"
#include "core/ntp/service.h"

namespace core::tls::reality {

Task<Result<std::shared_ptr<uclient::UConn>>> GetRealityConn(ContextPtr ctx, net::ConnPtr conn,
                                                             std::string fingerprint,
                                                             std::shared_ptr<const tls::Config> config,
                                                             RealityConfig reality) {
  const UClientHelloID* hello_id = GetFingerprint(fingerprint);
  if (!hello_id) co_return Error::New(fmt::format("REALITY: unknown client fingerprint \"{}\"", fingerprint));

  auto verifier = std::make_shared<realityVerifier>();
  // With a null config the verifier's name keeps its default, and that same value later reaches
  // the decoy.
  if (config) verifier->serverName = config->ServerName;

  // Only the server name is carried over; the verifier replaces standard
  // verification. It holds no reference to the connection, so the engine's
  // callback owning it makes no cycle.
  uclient::Config ucfg;
  ucfg.ServerName = verifier->serverName;
  ucfg.InsecureSkipVerify = true;
  ucfg.SessionTicketsDisabled = true;
  // The lambda shares the verifier with this coroutine, so it sees the authKey stored after
  // sealing, and the verified flag it sets can be read below.
  ucfg.VerifyPeerCertificate = [verifier](const std::vector<std::vector<uint8_t>>&, const uclient::CertChain& chain) {
    return verifier->VerifyPeerCertificate(chain);
  };
  std::shared_ptr<uclient::UConn> uconn = uclient::UClient(conn, std::move(ucfg), *hello_id);

  if (Error err = uconn->BuildHandshakeState()) co_return err;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch());
  Result<SealedHello> sealed = SealClientHello(uconn->State(), reality, static_cast<uint64_t>(now.count()));
  if (!sealed.ok()) co_return sealed.error();
  verifier->authKey = sealed->auth_key;

  // A failed handshake returns here without a decoy; only a completed one can reach the fallback.
  Error err = co_await uconn->HandshakeContext(ctx);
  if (err) co_return err;

  log::Debugln("REALITY Authentication: {}, AEAD: {}", verifier->verified, AEADName(sealed->aead));
  // A handshake without an error is not enough, since an ordinary valid certificate also completes
  // it and leaves verified false.
  if (verifier->verified) co_return uconn;
  realityClientFallback(uconn, verifier->serverName, *hello_id);
  co_return ErrRealityAuthFailed;
}

}  // namespace core::tls::reality
