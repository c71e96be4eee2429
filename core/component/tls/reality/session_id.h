// The REALITY token in the ClientHello's session ID, without I/O: the
// plaintext layout, the auth key, the choice of AEAD and the seal written
// back into the raw ClientHello.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/common/error.h"
#include "core/component/tls/reality/reality.h"
#include "core/component/tls/uclient/handshake_state.h"

namespace core::tls::reality {

using AuthKey = std::array<uint8_t, 32>;

// Where the session ID sits in the raw ClientHello handshake message:
// header 4, version 2, random 32, session-ID length 1.
inline constexpr size_t kSessionIdOffset = 39;
inline constexpr size_t kSessionIdLen = 32;

// Bytes 0-15 before sealing: 1, 8, 2 (client version 1.8.2), bits 32-39 of
// the Unix time, bits 0-31 big-endian, then the short ID.
std::array<uint8_t, 16> SessionIdPlaintext(uint64_t unix_seconds, const std::array<uint8_t, 8>& short_id);

// HKDF-SHA-256(ikm = shared secret, salt = random[0:20], info = "REALITY").
Result<AuthKey> DeriveAuthKey(std::span<const uint8_t> shared_secret, std::span<const uint8_t> client_random);

enum class AEADKind { kAES256GCM, kChaCha20Poly1305 };
// The first of the 25 known suites in the list decides; AES-256-GCM for the
// AES-GCM ones, ChaCha20-Poly1305 otherwise and when none is known.
AEADKind ChooseAEAD(std::span<const uint16_t> cipher_suites);
std::string_view AEADName(AEADKind kind);

// Seals 16 bytes with a 32-byte key and a 12-byte nonce: ciphertext || tag.
Result<std::array<uint8_t, 32>> Seal(AEADKind kind, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                     std::span<const uint8_t> plaintext, std::span<const uint8_t> aad);

struct SealedHello {
  AuthKey auth_key{};
  AEADKind aead = AEADKind::kChaCha20Poly1305;
};

// Steps on a built handshake state, in order: zero the session ID in the raw
// message, lay out the plaintext, take the X25519 secret with the server's
// key ("nil auth_key" when there is none), derive the auth key, choose the
// AEAD, seal with the zeroed message as additional data and write the sealed
// ID back at kSessionIdOffset.
Result<SealedHello> SealClientHello(uclient::HandshakeState& state, const RealityConfig& config,
                                    uint64_t unix_seconds);

}  // namespace core::tls::reality
