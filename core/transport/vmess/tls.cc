/*
 * Turns a raw connection into a handshaken TLS one. StreamTLSConn builds one tls::Config, with
 * either the certificate pin or the global certificate settings applied, and then picks a client:
 * REALITY when it is configured together with a client fingerprint, the fingerprinted client when
 * its name is known, and the standard one otherwise. Errors go back to the caller without conn
 * being closed here.
 */
#include "core/transport/vmess/tls.h"

#include "core/component/tls/conn.h"
#include "core/component/tls/fingerprint.h"

namespace core::transport::vmess {

const Error ErrRealityNeedsFingerprint =
    Error::New("REALITY needs the fingerprinted TLS client, please set a client-fingerprint");

std::shared_ptr<tls::uclient::UConn> GetFingerprintedTLSConn(net::ConnPtr conn, std::string_view fingerprint,
                                                             const std::shared_ptr<const tls::Config>& config) {
  const tls::UClientHelloID* id = tls::GetFingerprint(fingerprint);
  if (!id) return nullptr;
  tls::uclient::Config u = tls::UClientConfig(*config);
  return tls::uclient::UClient(std::move(conn), std::move(u), *id);
}

Task<Result<net::ConnPtr>> StreamTLSConn(ContextPtr ctx, net::ConnPtr conn, const TLSConfig& cfg) {
  auto config = std::make_shared<tls::Config>();
  config->ServerName = cfg.Host;
  config->InsecureSkipVerify = cfg.SkipCertVerify;
  config->NextProtos = cfg.NextProtos;
  config->MinVersion = cfg.MinVersion;
  if (!cfg.Fingerprint.empty()) {
    Result<tls::ConfigPtr> pinned = tls::GetSpecifiedFingerprintTLSConfig(config, cfg.Fingerprint);
    if (!pinned.ok()) co_return pinned.error();
  } else {
    config = tls::GetGlobalTLSConfig(config);
  }
  std::shared_ptr<const tls::Config> settings = config;

  if (!cfg.ClientFingerprint.empty()) {
    if (cfg.Reality) {
      Task<Result<std::shared_ptr<tls::uclient::UConn>>> handshake =
          tls::reality::GetRealityConn(ctx, conn, cfg.ClientFingerprint, settings, *cfg.Reality);
      Result<std::shared_ptr<tls::uclient::UConn>> r = co_await std::move(handshake);
      if (!r.ok()) co_return r.error();
      net::ConnPtr out = *r;
      co_return out;
    }
    // An unknown name gives null and falls through to the standard client below, so conn is passed
    // as a copy: it is still needed there.
    if (std::shared_ptr<tls::uclient::UConn> u = GetFingerprintedTLSConn(conn, cfg.ClientFingerprint, settings)) {
      Error err = co_await u->HandshakeContext(ctx);
      if (err) co_return err;
      net::ConnPtr out = u;
      co_return out;
    }
  }
  // Reached with Reality set only when ClientFingerprint is empty, since the REALITY branch above
  // returns either way. Going on would run ordinary TLS in place of the REALITY the settings ask
  // for.
  if (cfg.Reality) co_return ErrRealityNeedsFingerprint;

  std::shared_ptr<tls::Conn> c = tls::Conn::Client(conn, settings);
  Error err = co_await c->HandshakeContext(ctx);
  if (err) co_return err;
  net::ConnPtr out = c;
  co_return out;
}

}  // namespace core::transport::vmess
