#include "core/component/tls/config.h"

#include <array>
#include <cstring>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace core::tls {

const Error ErrFingerprintMismatch = Error::New("certificate fingerprints do not match");
const Error ErrFingerprintLength = Error::New("fingerprint string length error,need sha256 fingerprint");

namespace {

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "encoding/hex: invalid byte: U+0067 'g'": the byte as a code point, quoted
// when printable.
Error InvalidByte(uint8_t b) {
  bool printable = (b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b != 0xAD);
  if (!printable) return Error::New(fmt::format("encoding/hex: invalid byte: U+{:04X}", b));
  std::string ch;
  if (b < 0x80) {
    ch.push_back(static_cast<char>(b));
  } else {
    ch.push_back(static_cast<char>(0xC0 | (b >> 6)));
    ch.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
  return Error::New(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", b, ch));
}

// Decodes hex as the standard decoder does: bad bytes in whole pairs are
// reported first, then an odd length (after checking its last byte).
Result<std::vector<uint8_t>> DecodeHex(std::string_view s) {
  std::vector<uint8_t> out;
  size_t j = 1;
  for (; j < s.size(); j += 2) {
    int a = HexValue(static_cast<uint8_t>(s[j - 1]));
    if (a < 0) return InvalidByte(static_cast<uint8_t>(s[j - 1]));
    int b = HexValue(static_cast<uint8_t>(s[j]));
    if (b < 0) return InvalidByte(static_cast<uint8_t>(s[j]));
    out.push_back(static_cast<uint8_t>(a << 4 | b));
  }
  if (s.size() % 2 == 1) {
    if (HexValue(static_cast<uint8_t>(s[j - 1])) < 0) return InvalidByte(static_cast<uint8_t>(s[j - 1]));
    return Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

Result<std::array<uint8_t, 32>> ConvertFingerprint(std::string_view fingerprint) {
  std::string s;
  for (char c : fingerprint) {
    if (c != ':') s.push_back(c);
  }
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) b++;
  while (e > b && IsSpace(s[e - 1])) e--;
  auto bytes = DecodeHex(std::string_view(s).substr(b, e - b));
  if (!bytes) return bytes.error();
  if (bytes->size() != 32) return ErrFingerprintLength;
  std::array<uint8_t, 32> out;
  std::memcpy(out.data(), bytes->data(), 32);
  return out;
}

}  // namespace

ConfigPtr GetDefaultTLSConfig() {
  auto c = std::make_shared<Config>();
  c->RootCAs = getCertPool();
  return c;
}

ConfigPtr GetGlobalTLSConfig(ConfigPtr config) {
  if (!config) config = std::make_shared<Config>();
  config->RootCAs = getCertPool();
  return config;
}

Result<ConfigPtr> GetSpecifiedFingerprintTLSConfig(ConfigPtr config, std::string_view fingerprint) {
  auto pin = ConvertFingerprint(fingerprint);
  if (!pin) return pin.error();
  if (!config) config = std::make_shared<Config>();
  config->RootCAs = getCertPool();
  config->InsecureSkipVerify = true;
  config->VerifyPeerCertificate = [pin = *pin](const std::vector<std::vector<uint8_t>>& raw_certs) -> Error {
    // Certificates that do not parse are skipped, as the chain is read.
    std::vector<X509*> chain;
    std::vector<const std::vector<uint8_t>*> ders;
    for (const auto& der : raw_certs) {
      const unsigned char* p = der.data();
      if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
        chain.push_back(x);
        ders.push_back(&der);
      }
    }
    ERR_clear_error();
    Error result = ErrFingerprintMismatch;
    for (size_t i = 0; i < chain.size(); i++) {
      std::array<uint8_t, 32> sum;
      SHA256(ders[i]->data(), ders[i]->size(), sum.data());
      if (sum != pin) continue;
      // The handshake proves the server holds the leaf's key, not any other
      // certificate's: a pinned certificate above the leaf counts only when
      // the chain from the leaf up to it is signed link by link. Otherwise
      // anyone could append the (public) pinned certificate to a leaf of
      // their own.
      bool linked = true;
      for (size_t j = 0; j < i && linked; j++) {
        EVP_PKEY* key = X509_get0_pubkey(chain[j + 1]);
        linked = key && X509_check_issued(chain[j + 1], chain[j]) == X509_V_OK && X509_verify(chain[j], key) == 1;
      }
      ERR_clear_error();
      if (linked) {
        result = Error();
        break;
      }
    }
    for (X509* x : chain) X509_free(x);
    return result;
  };
  return config;
}

}  // namespace core::tls
