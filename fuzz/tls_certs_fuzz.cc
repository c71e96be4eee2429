// fuzz-deps: core_component_tls
// Certificate and key texts from the configuration: custom trusted
// certificates (PEM blocks or one DER certificate), a server's PEM chain and
// key, and a certificate pin checked against a presented chain. The first
// byte picks the reader:
//   0: the rest as a trusted-certificate text (a pool's Append and the
//      process-wide custom certificates);
//   1: a PEM chain, a NUL byte, then a PEM private key;
//   2: a pin text, a NUL byte, then the presented chain as DER certificates,
//      each after a 2-byte big-endian length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/component/tls/config.h"

using namespace core;

namespace {

void Trusted(std::string_view text) {
  auto pool = tls::CertPool::New();
  const Error appended = pool->Append({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  const Error added = tls::AddCertificate(text);
  // Both read the text the same way; only the empty text has its own error.
  if (!text.empty() && appended.IsNil() != added.IsNil()) std::abort();
  tls::ResetCertificate();
  if (tls::getCertPool()) std::abort();
}

void KeyPair(std::string_view text) {
  const size_t nul = text.find('\0');
  std::string_view cert = text.substr(0, nul);
  std::string_view key = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  auto pair = tls::X509KeyPair(cert, key);
  if (pair.ok() && (!pair->Leaf() || !pair->PrivateKey())) std::abort();
}

void Pin(std::string_view text) {
  const size_t nul = text.find('\0');
  auto config = tls::GetSpecifiedFingerprintTLSConfig(nullptr, text.substr(0, nul));
  if (!config.ok() || nul == std::string_view::npos) return;
  if (!(*config)->InsecureSkipVerify || !(*config)->VerifyPeerCertificate) std::abort();
  std::vector<std::vector<uint8_t>> chain;
  std::string_view rest = text.substr(nul + 1);
  while (rest.size() >= 2 && chain.size() < 8) {
    const size_t len = static_cast<uint8_t>(rest[0]) << 8 | static_cast<uint8_t>(rest[1]);
    rest.remove_prefix(2);
    std::string_view der = rest.substr(0, len);
    chain.emplace_back(der.begin(), der.end());
    rest.remove_prefix(der.size());
  }
  (void)(*config)->VerifyPeerCertificate(chain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: Trusted(text); break;
    case 1: KeyPair(text); break;
    case 2: Pin(text); break;
  }
  return 0;
}
