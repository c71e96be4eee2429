// DNS over HTTPS (RFC 8484): GET requests with the message in "dns=", over
// HTTP/2 or HTTP/1.1 on TLS, one HTTP client per upstream that is made again
// after failures. Every connection goes through the upstream's dial handler,
// so the server is reached directly, bound to an interface or through a
// proxy. HTTP/3 runs over QUIC on a packet connection from listenPacket; an
// upstream that allows only "h3" uses it without asking, one that prefers it
// races a QUIC handshake against a TLS one each time it makes its client.
//
// One exchange: a copy of the query with ID 0 is packed and sent as
// GET <path>?dns=<unpadded base64url> with "Accept: application/dns-message"
// and no User-Agent; status 200 is required; the answer gets the caller's ID.
// A timeout on a client that existed before the exchange resets the client
// and asks again, at most twice; any failure but the caller's context ending
// resets the client before the error is returned.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/sync.h"
#include "core/component/http/url.h"
#include "core/component/tls/config.h"
#include "core/dns/client.h"
#include "core/transport/quic/quic.h"

namespace core::dns {

extern const Error ErrNoHTTP12;         // "HTTP1/1 and HTTP2 are not supported by this upstream"
extern const Error ErrHTTP3NotEnabled;  // "HTTP3 support is not enabled"
// The whole request (headers and body) took longer than the client's time-out; a timeout.
extern const Error ErrClientTimeout;  // "Client.Timeout exceeded while awaiting the response"

// The configured URL and what the client takes from it.
struct DoHURL {
  std::string text;       // as configured, a password shown as "xxxxx"; Address() and log lines
  http::URL url;          // parsed; each request replaces its query
  std::string authorization;  // "Basic ..." from the URL's user info; empty without
  std::string host;       // host name or IP, no brackets: the TLS server name
  std::string hostport;   // host:port to dial, port 443 by default
};
// Absolute "https" URLs (or "http", dialed with TLS all the same).
Result<DoHURL> ParseDoHURL(const std::string& text);

class dohTransport;

// True for the QUIC errors after which a new connection may succeed: an
// application or transport close with no error, an idle time-out, a
// stateless reset, rejected 0-RTT data.
bool isQUICRetryError(const Error& err);

// The IP:port a "udp" dial through dial reaches for hostport (the handler
// resolves the host); the dialed socket only names it and is closed.
Task<Result<std::string>> quicTarget(dialHandler dial, ContextPtr ctx, std::string hostport);

// A QUIC connection to target (an IP:port) over a packet connection from
// listenPacket, which the connection owns: closing the connection closes the
// socket. early dials with 0-RTT when the settings' session cache allows it.
Task<Result<transport::quic::ConnectionPtr>> dialQuicTarget(ContextPtr ctx, std::string target, bool early,
                                                            std::shared_ptr<const tls::Config> tlsConfig,
                                                            transport::quic::Config cfg,
                                                            constant::ProxyAdapterPtr proxyAdapter,
                                                            std::string proxyName, resolver::ResolverPtr r);

class dnsOverHTTPS final : public dnsClient, public std::enable_shared_from_this<dnsOverHTTPS> {
 public:
  dnsOverHTTPS(DoHURL url, resolver::ResolverPtr r, bool preferH3, const std::map<std::string, std::string>& params,
               constant::ProxyAdapterPtr proxyAdapter, std::string proxyName);
  ~dnsOverHTTPS() override;  // closes the client, as Close does

  std::string Address() override { return addr; }
  Task<Result<MsgPtr>> ExchangeContext(ContextPtr ctx, MsgPtr m) override;
  // Closes the current client's connections.
  Error Close();

  const std::vector<std::string>& HTTPVersions() const { return httpVersions; }
  // The QUIC settings the next HTTP/3 connection dials with.
  transport::quic::Config currentQuicConfig();

  // The whole-request time-out of each HTTP client.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(5);
  // How long an HTTP/2 connection may stay silent before it is pinged.
  std::chrono::nanoseconds ReadIdleTimeout = std::chrono::seconds(30);

 private:
  using TransportPtr = std::shared_ptr<dohTransport>;
  struct Got {
    TransportPtr client;
    bool cached = false;
  };
  Task<Result<Got>> getClient(ContextPtr ctx);
  Task<Result<TransportPtr>> resetClient(ContextPtr ctx, Error cause, TransportPtr used);
  Task<Result<TransportPtr>> createClient(ContextPtr ctx);
  Task<Result<TransportPtr>> createTransport(ContextPtr ctx);
  Task<Result<TransportPtr>> createTransportH3(ContextPtr ctx, std::shared_ptr<const tls::Config> tlsConfig,
                                               dialHandler dial);
  // The QUIC target (IP:port) when HTTP/3 is to be used.
  Task<Result<std::string>> probeH3(ContextPtr ctx, std::shared_ptr<const tls::Config> tlsConfig, dialHandler dial);
  Task<Result<transport::quic::ConnectionPtr>> dialQuic(ContextPtr ctx, std::string address,
                                                        std::shared_ptr<const tls::Config> tlsConfig,
                                                        transport::quic::Config cfg);
  Task<Result<net::ConnPtr>> tlsDial(ContextPtr ctx, dialHandler dial, std::string network,
                                     std::shared_ptr<const tls::Config> tlsConfig);
  void resetQuicConfig();
  Task<Result<MsgPtr>> exchangeHTTPSClient(ContextPtr ctx, TransportPtr c, const Msg& msg);

  AsyncMutex clientMu;
  TransportPtr client;  // under clientMu
  std::mutex quicConfigGuard;
  transport::quic::Config quicConfig;  // under quicConfigGuard
  const DoHURL url;
  const resolver::ResolverPtr r;
  std::vector<std::string> httpVersions;
  const constant::ProxyAdapterPtr proxyAdapter;
  const std::string proxyName;
  const std::string addr;
};

// The DoH upstream for url; fails only when url does not parse.
Result<std::shared_ptr<dnsOverHTTPS>> newDoHClient(const std::string& url, resolver::ResolverPtr r, bool preferH3,
                                                   const std::map<std::string, std::string>& params,
                                                   constant::ProxyAdapterPtr proxyAdapter, std::string proxyName);

// Text of body for an error line: printable ASCII as is, everything else
// escaped, at most max bytes shown, then how long it really was.
std::string QuoteBody(std::span<const uint8_t> body, size_t max = 64);

}  // namespace core::dns
