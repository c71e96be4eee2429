// A minimal TLS 1.3 server over a blocking socket, for the REALITY test
// server. OpenSSL's own server cannot play this part: it signs only with a
// scheme the client offered, and no browser preset offers Ed25519, which a
// REALITY server's certificate key must be.
//
// Supports: x25519 key exchange (no HelloRetryRequest), the three TLS 1.3
// AEAD suites, one certificate chain with an Ed25519 key, no ALPN, no client
// certificates, no tickets. Every read waits at most kIoTimeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "core/common/error.h"
#include "core/component/tls/uclient/crypto.h"

namespace core::test::reality {

inline constexpr std::chrono::seconds kIoTimeout{20};

// One TLS record read from fd: the 5-byte header and the payload.
struct RawRecord {
  uint8_t type = 0;
  std::vector<uint8_t> bytes;  // header included
  std::span<const uint8_t> Payload() const { return std::span(bytes).subspan(5); }
};
Result<RawRecord> ReadRecord(int fd);
Error WriteAll(int fd, std::span<const uint8_t> data);

class Tls13Server {
 public:
  explicit Tls13Server(int fd) : fd_(fd) {}

  // Answers the ClientHello message (header included, already read from the
  // socket) and completes the handshake. chain: DER, leaf first; key: the
  // leaf's Ed25519 private key.
  Error Handshake(std::span<const uint8_t> client_hello, const std::vector<std::vector<uint8_t>>& chain,
                  EVP_PKEY* key);

  // The next application data; an empty vector at close_notify or EOF.
  Result<std::vector<uint8_t>> Read();
  Error Write(std::span<const uint8_t> data);

 private:
  Error SendEncrypted(uint8_t type, std::span<const uint8_t> data);
  // One decrypted record: inner type and content.
  Result<std::pair<uint8_t, std::vector<uint8_t>>> ReadEncrypted();

  int fd_;
  core::tls::uclient::RecordCipher in_, out_;
};

}  // namespace core::test::reality
