// Test certificates made on the fly: a root CA, an intermediate CA and a leaf
// signed by the intermediate, each with a P-256 key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace core::tls::test {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
  std::vector<uint8_t> der;
};

struct LeafOptions {
  std::vector<std::string> dns = {"localhost"};
  std::vector<std::string> ips = {"127.0.0.1"};
  long not_before = -3600;   // seconds from now
  long not_after = 86400;    // seconds from now
};

struct TestPKI {
  TestCert root, intermediate, leaf;
  // What a server presents: the leaf, then the intermediate.
  std::string ChainPEM() const { return leaf.cert_pem + intermediate.cert_pem; }
};

TestPKI MakePKI(const LeafOptions& leaf = {});

// Hex SHA-256 of der, lower case; with colons between the bytes when asked.
std::string Sha256Hex(const std::vector<uint8_t>& der, bool colons = false);

}  // namespace core::tls::test
