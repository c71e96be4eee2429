/*
 * Builds and reads the WireGuard messages and keeps both ends' key schedules in step. An initiator
 * calls CreateInitiation then ConsumeResponse, a responder ConsumeInitiation then CreateResponse,
 * and both end with DeriveKeys; HandshakeState carries the chaining key and transcript hash
 * between the calls. The two ends must mix the same bytes in the same order, because the running
 * hash is authenticated with each sealed handshake field. The MACs go on after the message body,
 * mac1 before mac2, since mac2 also covers mac1.
 */
#include "core/transport/wireguard/noise.h"

#include <chrono>
#include <cstring>

namespace core::transport::wireguard {
namespace {

constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr char kLabelMac1[] = "mac1----";
constexpr char kLabelCookie[] = "cookie--";
constexpr auto kCookieSecretLife = std::chrono::minutes(2);

Bytes Text(const char* s, size_t n) { return {reinterpret_cast<const uint8_t*>(s), n}; }
// sizeof counts the terminating NUL, which must stay out of the hash, so one is taken off. s has
// to be a char array: a pointer would give the size of the pointer.
#define TEXT(s) Text(s, sizeof(s) - 1)

// HASH(HASH(CONSTRUCTION) || IDENTIFIER) and HASH(CONSTRUCTION), computed once.
const HashValue& InitialChain() {
  static const HashValue c = Hash({TEXT(kConstruction)});
  return c;
}
const HashValue& InitialHash() {
  static const HashValue h = Hash({InitialChain(), TEXT(kIdentifier)});
  return h;
}

void MixHash(HashValue& h, Bytes data) { h = Hash({h, data}); }

HashValue Kdf1(const HashValue& chain, Bytes input) {
  HashValue out[1];
  Kdf(chain, input, out);
  return out[0];
}

// chain, key = KDF2(chain, input)
void Kdf2(HashValue& chain, Key& key, Bytes input) {
  // chain is both input and result, so the outputs land in a local array first and are wiped once
  // copied.
  HashValue out[2];
  Kdf(chain, input, out);
  chain = out[0];
  key = out[1];
  Wipe(out[0]);
  Wipe(out[1]);
}

// chain, key = KDF2(chain, DH(priv, pub)); false on a zero shared secret.
bool MixDh(HashValue& chain, Key& key, const Key& priv, const Key& pub) {
  Key ss{};
  // Returning before Kdf2 leaves chain and key as they were.
  if (!SharedSecret(ss, priv, pub)) return false;
  Kdf2(chain, key, ss);
  Wipe(ss);
  return true;
}

// Like MixDh for the response's exchanges, which advance the chain without needing a key of their
// own.
bool MixDh1(HashValue& chain, const Key& priv, const Key& pub) {
  Key ss{};
  if (!SharedSecret(ss, priv, pub)) return false;
  chain = Kdf1(chain, ss);
  Wipe(ss);
  return true;
}

const Key kZeroKey{};

}  // namespace

Timestamp Tai64n(TimeSource::WallTime t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const uint64_t s = 0x400000000000000aULL + static_cast<uint64_t>(secs.count());
  const uint32_t ns = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  Timestamp ts{};
  // Big-endian: byte 0 takes the top eight bits (shift 56), byte 7 the lowest (shift 0).
  // 1,700,000,000 seconds becomes 40 00 00 00 65 53 f1 0a.
  for (int i = 0; i < 8; ++i) ts[i] = static_cast<uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) ts[8 + i] = static_cast<uint8_t>(ns >> (24 - 8 * i));
  return ts;
}

// Big-endian fields, seconds first, make plain byte order the same as time order. Equal timestamps
// give false, so a repeated one does not count as later.
bool TimestampAfter(const Timestamp& a, const Timestamp& b) { return std::memcmp(a.data(), b.data(), a.size()) > 0; }

uint32_t LoadLE32(const uint8_t* p) {
  // The casts come before the shifts: a byte of 0x80 or more shifted by 24 as a plain int would
  // run into the sign bit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t LoadLE64(const uint8_t* p) { return uint64_t(LoadLE32(p)) | uint64_t(LoadLE32(p + 4)) << 32; }
void StoreLE64(uint8_t* p, uint64_t v) {
  StoreLE32(p, static_cast<uint32_t>(v));
  StoreLE32(p + 4, static_cast<uint32_t>(v >> 32));
}

void HandshakeState::Wipe() {
  // The member function hides the free Wipe, hence the namespace in front.
  wireguard::Wipe(chain);
  wireguard::Wipe(hash);
  wireguard::Wipe(local_ephemeral);
  wireguard::Wipe(remote_ephemeral);
  wireguard::Wipe(remote_static);
  timestamp = {};
  local_index = remote_index = 0;
}

void SessionKeys::Wipe() {
  wireguard::Wipe(send);
  wireguard::Wipe(receive);
}

void CreateInitiation(std::span<uint8_t, kInitiationSize> msg, HandshakeState& hs, const Key& local_private,
                      const Key& local_public, const Key& remote_public, const Key& ephemeral_private, uint32_t sender,
                      const Timestamp& timestamp) {
  // Clears the reserved bytes and both MAC fields, which nothing below writes; mac2 stays zero
  // unless WriteMac2 is called.
  std::memset(msg.data(), 0, msg.size());
  msg[0] = kMessageInitiation;
  StoreLE32(&msg[4], sender);
  HashValue chain = InitialChain();
  HashValue hash = InitialHash();
  // The responder's static key goes in first; ConsumeInitiation starts with its own public key, so
  // a message meant for another responder fails to open.
  MixHash(hash, remote_public);
  const Key ephemeral_public = PublicKey(ephemeral_private);
  chain = Kdf1(chain, ephemeral_public);
  std::memcpy(&msg[8], ephemeral_public.data(), 32);
  MixHash(hash, ephemeral_public);
  Key key{};
  // A zero shared secret only comes from a bad remote key: the message then
  // goes out unreadable and the peer drops it.
  MixDh(chain, key, ephemeral_private, remote_public);
  // Bytes 40 to 87 hold the 32-byte static key and its 16-byte tag. The hash up to here is the
  // associated data, and the ciphertext is mixed in only afterwards.
  Seal(msg.subspan(40, 48), key, 0, local_public, hash);
  MixHash(hash, msg.subspan(40, 48));
  MixDh(chain, key, local_private, remote_public);
  Seal(msg.subspan(88, 28), key, 0, timestamp, hash);
  MixHash(hash, msg.subspan(88, 28));
  Wipe(key);
  hs.chain = chain;
  hs.hash = hash;
  // ConsumeResponse needs this private key again for its first exchange.
  hs.local_ephemeral = ephemeral_private;
  hs.local_index = sender;
  hs.remote_index = 0;
  Wipe(chain);
}

bool ConsumeInitiation(std::span<const uint8_t, kInitiationSize> msg, HandshakeState& hs, const Key& local_private,
                       const Key& local_public) {
  if (msg[0] != kMessageInitiation) return false;
  // Works on local copies; hs is written only after both fields have opened.
  HashValue chain = InitialChain();
  HashValue hash = InitialHash();
  MixHash(hash, local_public);
  Key remote_ephemeral{};
  std::memcpy(remote_ephemeral.data(), &msg[8], 32);
  chain = Kdf1(chain, remote_ephemeral);
  MixHash(hash, remote_ephemeral);
  Key key{};
  Key remote_static{};
  Timestamp ts{};
  // Our static key with the sender's ephemeral gives the same secret the initiator got from its
  // ephemeral and our public key.
  bool ok = MixDh(chain, key, local_private, remote_ephemeral) &&
            Open(remote_static, key, 0, msg.subspan(40, 48), hash);
  if (ok) {
    MixHash(hash, msg.subspan(40, 48));
    // This exchange needs the static key just decrypted, so the order is fixed. Counter 0 serves
    // both opens because MixDh has replaced the key in between.
    ok = MixDh(chain, key, local_private, remote_static) && Open(ts, key, 0, msg.subspan(88, 28), hash);
  }
  Wipe(key);
  if (!ok) {
    Wipe(chain);
    return false;
  }
  MixHash(hash, msg.subspan(88, 28));
  hs.chain = chain;
  hs.hash = hash;
  hs.remote_ephemeral = remote_ephemeral;
  hs.remote_static = remote_static;
  hs.timestamp = ts;
  hs.remote_index = LoadLE32(&msg[4]);
  Wipe(chain);
  return true;
}

void CreateResponse(std::span<uint8_t, kResponseSize> msg, HandshakeState& hs, const Key& psk,
                    const Key& ephemeral_private, uint32_t sender) {
  std::memset(msg.data(), 0, msg.size());
  msg[0] = kMessageResponse;
  StoreLE32(&msg[4], sender);
  StoreLE32(&msg[8], hs.remote_index);
  const Key ephemeral_public = PublicKey(ephemeral_private);
  std::memcpy(&msg[12], ephemeral_public.data(), 32);
  // Continues directly on the chain and hash left by ConsumeInitiation, so hs must come from a
  // successful call.
  hs.chain = Kdf1(hs.chain, ephemeral_public);
  MixHash(hs.hash, ephemeral_public);
  // Ephemeral first, then static. ConsumeResponse makes the same two exchanges from the other
  // side, in the same order.
  MixDh1(hs.chain, ephemeral_private, hs.remote_ephemeral);
  MixDh1(hs.chain, ephemeral_private, hs.remote_static);
  HashValue out[3];
  // The three outputs are the next chain, a value for the hash and the sealing key. A different
  // psk changes them, and the peer's Open then fails.
  Kdf(hs.chain, psk, out);
  hs.chain = out[0];
  MixHash(hs.hash, out[1]);
  // There is no plaintext, so the 16 bytes at 44 are only the tag; it ends at 60, where mac1
  // begins.
  Seal(msg.subspan(44, 16), out[2], 0, {}, hs.hash);
  MixHash(hs.hash, msg.subspan(44, 16));
  for (auto& o : out) Wipe(o);
  hs.local_ephemeral = ephemeral_private;
  hs.local_index = sender;
}

bool ConsumeResponse(std::span<const uint8_t, kResponseSize> msg, HandshakeState& hs, const Key& local_private,
                     const Key& psk) {
  if (msg[0] != kMessageResponse) return false;
  // Copies again: a forged or damaged response must not spoil the handshake, as the real one may
  // still arrive.
  HashValue chain = hs.chain;
  HashValue hash = hs.hash;
  Key remote_ephemeral{};
  std::memcpy(remote_ephemeral.data(), &msg[12], 32);
  chain = Kdf1(chain, remote_ephemeral);
  MixHash(hash, remote_ephemeral);
  if (!MixDh1(chain, hs.local_ephemeral, remote_ephemeral) || !MixDh1(chain, local_private, remote_ephemeral)) {
    Wipe(chain);
    return false;
  }
  HashValue out[3];
  Kdf(chain, psk, out);
  chain = out[0];
  MixHash(hash, out[1]);
  // C++ has no zero-length arrays, so one byte backs a span of length 0.
  uint8_t empty[1];
  const bool ok = Open(std::span<uint8_t>(empty, 0), out[2], 0, msg.subspan(44, 16), hash);
  for (auto& o : out) Wipe(o);
  if (!ok) {
    Wipe(chain);
    return false;
  }
  MixHash(hash, msg.subspan(44, 16));
  hs.chain = chain;
  hs.hash = hash;
  hs.remote_ephemeral = remote_ephemeral;
  hs.remote_index = LoadLE32(&msg[4]);
  Wipe(chain);
  return true;
}

SessionKeys DeriveKeys(HandshakeState& hs, bool initiator) {
  HashValue out[2];
  Kdf(hs.chain, {}, out);
  SessionKeys k;
  // The first output encrypts initiator to responder, the second the way back, so one end's send
  // key is the other's receive key.
  k.send = initiator ? out[0] : out[1];
  k.receive = initiator ? out[1] : out[0];
  Wipe(out[0]);
  Wipe(out[1]);
  // The chain is gone after this, so the keys can be derived only once per handshake.
  hs.Wipe();
  return k;
}

size_t PaddedLength(size_t n, size_t mtu) {
  // With mtu 1420, 17 becomes 32, and 1415 would become 1424 but is cut to 1420. A packet of 1421
  // is already over the mtu and still rounds to 1424.
  size_t padded = (n + 15) & ~size_t{15};
  if (mtu != 0 && n <= mtu && padded > mtu) padded = mtu;
  return padded;
}

void SealTransport(std::span<uint8_t> msg, const Key& key, uint32_t receiver, uint64_t counter) {
  msg[0] = kMessageTransport;
  msg[1] = msg[2] = msg[3] = 0;
  StoreLE32(&msg[4], receiver);
  StoreLE64(&msg[8], counter);
  // plain overlaps the output, which is kTagSize longer. msg needs at least kKeepaliveSize bytes
  // or this length wraps around.
  const auto plain = msg.subspan(kTransportHeaderSize, msg.size() - kTransportHeaderSize - kTagSize);
  Seal(msg.subspan(kTransportHeaderSize), key, counter, plain, {});
}

bool OpenTransport(std::span<uint8_t> msg, const Key& key) {
  // The size test comes first, so the type and counter reads stay inside msg.
  if (msg.size() < kKeepaliveSize || msg[0] != kMessageTransport) return false;
  return Open(msg.subspan(kTransportHeaderSize), key, LoadLE64(&msg[8]), msg.subspan(kTransportHeaderSize), {});
}

HashValue Mac1Key(const Key& public_key) { return Hash({TEXT(kLabelMac1), public_key}); }
HashValue CookieKey(const Key& public_key) { return Hash({TEXT(kLabelCookie), public_key}); }

void WriteMac1(std::span<uint8_t> msg, const HashValue& mac1_key) {
  // mac1 starts 32 bytes before the end: at 116 in an initiation, 60 in a response. msg must be at
  // least that long.
  const size_t at = msg.size() - 2 * kMacSize;
  const MacValue m = Mac(mac1_key, msg.first(at));
  std::memcpy(&msg[at], m.data(), kMacSize);
}

void WriteMac2(std::span<uint8_t> msg, const MacValue& cookie) {
  // mac2 covers everything before it, mac1 included, so WriteMac1 has to run first.
  const size_t at = msg.size() - kMacSize;
  const MacValue m = Mac(cookie, msg.first(at));
  std::memcpy(&msg[at], m.data(), kMacSize);
}

bool CheckMac1(std::span<const uint8_t> msg, const HashValue& mac1_key) {
  const size_t at = msg.size() - 2 * kMacSize;
  const MacValue m = Mac(mac1_key, msg.first(at));
  return Equal(m, msg.subspan(at, kMacSize));
}

bool CheckMac2(std::span<const uint8_t> msg, const MacValue& cookie) {
  const size_t at = msg.size() - kMacSize;
  const MacValue m = Mac(cookie, msg.first(at));
  return Equal(m, msg.subspan(at, kMacSize));
}

MacValue MessageMac1(std::span<const uint8_t> msg) {
  MacValue m{};
  std::memcpy(m.data(), &msg[msg.size() - 2 * kMacSize], kMacSize);
  return m;
}

CookieGenerator::~CookieGenerator() { Wipe(secret_); }

MacValue CookieGenerator::Cookie(TimeSource::MonoTime now, std::span<const uint8_t> source) {
  // The secret is made on first use and replaced once it is two minutes old; cookies from the old
  // secret stop matching at that moment.
  if (!have_ || now - made_ >= kCookieSecretLife) {
    RandomBytes(secret_);
    made_ = now;
    have_ = true;
  }
  return Mac(secret_, source);
}

void CookieGenerator::CreateReply(std::span<uint8_t, kCookieReplySize> out, TimeSource::MonoTime now,
                                  uint32_t receiver, const MacValue& mac1, std::span<const uint8_t> source,
                                  const Key& cookie_key) {
  std::memset(out.data(), 0, out.size());
  out[0] = kMessageCookieReply;
  StoreLE32(&out[4], receiver);
  RandomBytes(out.subspan(8, kCookieNonceSize));
  MacValue cookie = Cookie(now, source);
  // mac1 is the associated data, which ties the reply to the one message it answers.
  XSeal(out.subspan(32, 32), cookie_key, out.subspan<8, kCookieNonceSize>(), cookie, mac1);
  Wipe(cookie);
}

bool ConsumeCookieReply(std::span<const uint8_t, kCookieReplySize> msg, const Key& cookie_key,
                        const MacValue& last_mac1, MacValue& cookie) {
  if (msg[0] != kMessageCookieReply) return false;
  MacValue c{};
  // Opens into a local, so a refused reply leaves the caller's cookie alone.
  if (!XOpen(c, cookie_key, msg.subspan<8, kCookieNonceSize>(), msg.subspan(32, 32), last_mac1)) return false;
  cookie = c;
  return true;
}

}  // namespace core::transport::wireguard
