// The HTTP proxy adapter: TCP connections through an HTTP proxy with the
// CONNECT method, optionally inside TLS, with Basic authentication and extra
// request headers. No UDP.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/component/tls/config.h"

namespace core::adapter::outbound {

// The User-Agent of the CONNECT request.
inline constexpr std::string_view kHttpProxyUserAgent = "quorl-http-client/1.1";

// A target host that would break the request line: it is refused before
// anything is written.
extern const Error ErrHttpInvalidHost;  // "invalid host in CONNECT target"

struct HttpOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::map<std::string, std::string> Headers;

  static void Describe(structure::Fields<HttpOption>& f);
};

class Http final : public Base {
 public:
  Http(BaseOption base, HttpOption option, tls::ConfigPtr tlsConfig);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata,
                                              std::vector<dialer::Option> opts) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                        MetadataPtr metadata) override;
  // TLS when configured, then the CONNECT exchange. Bytes the proxy sent
  // right behind its answer come first out of the returned connection.
  Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr metadata) override;

  constant::NetWork SupportWithDialer() const override { return constant::NetWork::TCP; }

  const HttpOption& Option() const { return option_; }
  const tls::ConfigPtr& TLSConfig() const { return tlsConfig_; }

  // The CONNECT request for metadata, as it is written.
  Result<std::string> ConnectRequest(const constant::Metadata& metadata) const;

 private:
  Task<Result<net::ConnPtr>> shakeHand(net::ConnPtr c, const constant::Metadata& metadata) const;

  const std::string user_;
  const std::string pass_;
  const tls::ConfigPtr tlsConfig_;  // tls only
  const HttpOption option_;
};

// Fails for a malformed fingerprint with tls, and for a header key or value
// holding CR, LF or NUL (it would inject request lines).
Result<std::shared_ptr<Http>> NewHttp(HttpOption option);

}  // namespace core::adapter::outbound
