// Test support: certificates and TLS settings for a QUIC client and server
// on loopback (a throw-away PKI whose leaf is "localhost"). Tests only.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/component/tls/config.h"
#include "core/component/tls/test_certs.h"

namespace core::transport::quic::test_tls {

inline const tls::test::TestPKI& Pki() {
  static const tls::test::TestPKI pki = tls::test::MakePKI();
  return pki;
}

inline std::shared_ptr<tls::Config> ServerTls(std::vector<std::string> alpn = {"quorl-test"}) {
  auto c = std::make_shared<tls::Config>();
  auto kp = tls::X509KeyPair(Pki().ChainPEM(), Pki().leaf.key_pem);
  EXPECT_TRUE(kp.ok());
  c->Certificates.push_back(*kp);
  c->NextProtos = std::move(alpn);
  return c;
}

// Trusts only the test root, names "localhost".
inline std::shared_ptr<tls::Config> ClientTls() {
  auto pool = tls::CertPool::New();
  const std::string& root = Pki().root.cert_pem;
  EXPECT_FALSE(pool->Append(std::span(reinterpret_cast<const uint8_t*>(root.data()), root.size())));
  auto c = std::make_shared<tls::Config>();
  c->RootCAs = pool;
  c->ServerName = "localhost";
  c->NextProtos = {"quorl-test"};
  return c;
}

}  // namespace core::transport::quic::test_tls
