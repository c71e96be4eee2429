// The client's handshake state before anything is sent: the ClientHello
// (fields and raw bytes) and the private keys of its key shares.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/component/tls/uclient/client_hello.h"
#include "core/component/tls/uclient/crypto.h"
#include "core/component/tls/uclient/presets.h"

namespace core::tls::uclient {

struct HandshakeState {
  ClientHelloMsg Hello;
  // Every real (non-GREASE) key share, in wire order; the first is primary.
  std::vector<KeyShareKey> KeyShares;

  const KeyShareKey* FindKey(uint16_t group) const;
  // The private scalar of the first x25519 share; empty when there is none.
  std::vector<uint8_t> X25519PrivateKey() const;
  // X25519 of the first x25519 share with peer_public; fails when the hello
  // has no x25519 share or the result is invalid.
  Result<std::vector<uint8_t>> X25519SharedSecret(std::span<const uint8_t> peer_public) const;
};

// Fills a spec's per-connection values: GREASE (5 random slots, the two
// extension values distinct), Chrome's extension shuffle, fresh key shares,
// client random, a 32-byte random session ID and the server name; then
// marshals the hello.
Result<HandshakeState> NewHandshakeState(const HelloSpec& spec, std::string_view server_name);

// The key_share extension body for the given shares (GREASE entries carry
// one 00 byte).
std::vector<uint8_t> KeyShareBody(const std::vector<uint16_t>& groups, const std::vector<KeyShareKey>& keys);

}  // namespace core::tls::uclient
