/*
 * Turns a hello spec into one connection's ClientHello plus the private keys behind it.
 * NewHandshakeState draws the random values, settles the extension order, generates the key pairs,
 * and only then fills the extension list and marshals, because the key_share body needs the public
 * keys. The keys stay in the returned state, where the lookups find them by group once the peer's
 * share is known.
 */
#include "core/component/tls/uclient/handshake_state.h"

#include <openssl/rand.h>

#include "core/component/tls/uclient/wire.h"

namespace core::tls::uclient {

const KeyShareKey* HandshakeState::FindKey(uint16_t group) const {
  for (const auto& k : KeyShares)
    if (k.Group == group) return &k;
  return nullptr;
}

std::vector<uint8_t> HandshakeState::X25519PrivateKey() const {
  const KeyShareKey* k = FindKey(kX25519);
  return k ? X25519PrivateBytes(*k) : std::vector<uint8_t>{};
}

Result<std::vector<uint8_t>> HandshakeState::X25519SharedSecret(std::span<const uint8_t> peer_public) const {
  const KeyShareKey* k = FindKey(kX25519);
  if (!k) return Error::New("tls: the ClientHello has no x25519 key share");
  return KeyShareSecret(*k, peer_public);
}

// Keys are taken in order, one for each non-GREASE group, and are not matched by group id. The
// caller must pass at least that many keys in the same order, or the index runs past the end.
std::vector<uint8_t> KeyShareBody(const std::vector<uint16_t>& groups, const std::vector<KeyShareKey>& keys) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  size_t list = w.Begin(2);
  size_t next_key = 0;
  for (uint16_t g : groups) {
    w.U16(g);
    size_t kl = w.Begin(2);
    if (IsGrease(g))
      w.U8(0);
    else
      w.Bytes(keys[next_key++].Public);
    w.End(kl);
  }
  w.End(list);
  return out;
}

namespace {

// Only the high nibble of the low byte counts, so there are 16 possible results: 0x1234 gives
// 0x3A, then 0x3A3A.
uint16_t GreaseFrom(uint16_t r) {
  uint8_t b = static_cast<uint8_t>((r & 0xF0) | 0x0A);
  return static_cast<uint16_t>(b << 8 | b);
}

std::vector<uint16_t> Fill(const std::vector<uint16_t>& list, uint16_t grease) {
  std::vector<uint16_t> out = list;
  for (auto& v : out)
    if (v == kGreasePlaceholder) v = grease;
  return out;
}

// n must not be zero, since it is the divisor.
size_t RandomBelow(size_t n) {
  uint64_t r = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof(r));
  return static_cast<size_t>(r % n);
}

}  // namespace

Result<HandshakeState> NewHandshakeState(const HelloSpec& spec, std::string_view server_name) {
  if (spec.MaxVersion >= kVersionTLS13 && spec.KeyShares.empty())
    return Error::New("tls: ClientHello shape offers TLS 1.3 without a key share");

  // Five GREASE slots: cipher, group, first and second extension, version.
  uint8_t rb[10];
  RAND_bytes(rb, sizeof(rb));
  uint16_t slot[5];
  for (int i = 0; i < 5; i++) slot[i] = GreaseFrom(static_cast<uint16_t>(rb[2 * i] | rb[2 * i + 1] << 8));
  // A hello may not carry the same extension type twice. The XOR changes both high nibbles alike,
  // so 0x3A3A becomes 0x2A2A, which is still a GREASE value.
  if (slot[3] == slot[2]) slot[3] ^= 0x1010;

  std::vector<ExtTemplate> exts = spec.Extensions;
  if (spec.ShuffleMode == Shuffle::kChrome) {
    // Everything but the GREASE extensions and padding changes place, per
    // connection; the fixed ones keep their positions.
    std::vector<size_t> movable;
    for (size_t i = 0; i < exts.size(); i++) {
      ExtSlot s = exts[i].Slot;
      if (s != ExtSlot::kGreaseFirst && s != ExtSlot::kGreaseSecond && s != ExtSlot::kPadding) movable.push_back(i);
    }
    // Fisher-Yates over the movable positions: i runs from the count down to 2 and swaps with a
    // slot in 0..i-1, which may be itself.
    for (size_t i = movable.size(); i > 1; i--) std::swap(exts[movable[i - 1]], exts[movable[RandomBelow(i)]]);
  }

  HandshakeState st;
  for (uint16_t g : spec.KeyShares) {
    // GREASE has no key pair; skipping it keeps the keys in the order KeyShareBody consumes them.
    if (g == kGreasePlaceholder) continue;
    auto k = GenerateKeyShare(g);
    if (!k) return k.error();
    st.KeyShares.push_back(std::move(*k));
  }

  ClientHelloMsg& h = st.Hello;
  // TLS 1.3 keeps this field at 1.2 and offers the real versions in supported_versions.
  h.Vers = kVersionTLS12;
  RAND_bytes(h.Random.data(), static_cast<int>(h.Random.size()));
  h.SessionId.resize(32);
  RAND_bytes(h.SessionId.data(), 32);
  h.CipherSuites = Fill(spec.CipherSuites, slot[0]);
  h.CompressionMethods = {0};
  const std::string sni = ServerNameToSend(server_name);
  for (const auto& t : exts) {
    switch (t.Slot) {
      case ExtSlot::kPlain: h.Extensions.push_back({t.Type, t.Body}); break;
      case ExtSlot::kGreaseFirst: h.Extensions.push_back({slot[2], {}}); break;
      case ExtSlot::kGreaseSecond: h.Extensions.push_back({slot[3], {0}}); break;
      case ExtSlot::kServerName:
        if (!sni.empty()) h.Extensions.push_back({kExtServerName, ServerNameBody(sni)});
        break;
      case ExtSlot::kSupportedGroups:
        h.Extensions.push_back({kExtSupportedGroups, U16ListBody(Fill(spec.Groups, slot[1]), 2)});
        break;
      case ExtSlot::kKeyShare:
        // Shares slot[1] with supported_groups, so a GREASE share names a group the hello also
        // lists.
        h.Extensions.push_back({kExtKeyShare, KeyShareBody(Fill(spec.KeyShares, slot[1]), st.KeyShares)});
        break;
      case ExtSlot::kSupportedVersions:
        h.Extensions.push_back({kExtSupportedVersions, U16ListBody(Fill(spec.Versions, slot[4]), 1)});
        break;
      case ExtSlot::kPadding: h.Extensions.push_back({kExtPadding, {}}); break;
    }
  }
  h.Marshal();
  return st;
}

}  // namespace core::tls::uclient
