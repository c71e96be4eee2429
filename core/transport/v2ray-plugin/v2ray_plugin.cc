/*
 * Turns a connection to the server into the stream the proxy protocol runs in: Option fields
 * become a WebSocket config, the handshake runs over conn, and the result is returned bare or
 * wrapped in a Mux.
 */
#include "core/transport/v2ray-plugin/v2ray_plugin.h"

#include "core/common/convert/util.h"
#include "core/component/http/exchange.h"
#include "core/component/tls/config.h"
#include "core/transport/vmess/websocket.h"

namespace core::transport::v2ray_plugin {

Task<Result<net::ConnPtr>> NewV2rayObfs(ContextPtr ctx, net::ConnPtr conn, Option option) {
  convert::Header header;
  // Names that differ just in case share one entry; "Host" sorts before "host" in option.Headers,
  // so its value comes first.
  for (const auto& [name, value] : option.Headers) header[http::CanonicalHeaderKey(name)].push_back(value);

  vmess::WebsocketConfig cfg;
  cfg.Host = option.Host;
  cfg.Port = option.Port;
  cfg.Path = option.Path;
  cfg.Headers = header;
  if (option.TLS) {
    cfg.TLS = true;
    auto tls_config = std::make_shared<tls::Config>();
    tls_config->ServerName = option.Host;
    tls_config->InsecureSkipVerify = option.SkipCertVerify;
    // The WebSocket upgrade is an HTTP/1.1 request, so ALPN must not settle on h2.
    tls_config->NextProtos = {"http/1.1"};
    if (!option.Fingerprint.empty()) {
      Result<tls::ConfigPtr> pinned = tls::GetSpecifiedFingerprintTLSConfig(tls_config, option.Fingerprint);
      if (!pinned.ok()) co_return pinned.error();
    } else {
      tls_config->RootCAs = tls::getCertPool();
    }
    // A Host header replaces option.Host as the TLS server name.
    auto host = header.find("Host");
    if (host != header.end() && !host->second.empty() && !host->second[0].empty()) {
      tls_config->ServerName = host->second[0];
    }
    cfg.TLSConfig = tls_config;
  }
  Task<Result<net::ConnPtr>> dial = vmess::StreamWebsocketConn(ctx, conn, std::move(cfg));
  Result<net::ConnPtr> ws = co_await std::move(dial);
  if (!ws.ok()) co_return ws.error();
  if (!option.Mux) co_return *ws;
  net::ConnPtr mux = NewMux(*ws, MuxTarget{});
  co_return mux;
}

}  // namespace core::transport::v2ray_plugin
