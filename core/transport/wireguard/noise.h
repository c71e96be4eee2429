// The WireGuard messages and the Noise_IKpsk2 handshake over them, without
// I/O: each step reads or writes one message into caller memory and updates
// a HandshakeState. A step that fails leaves the state untouched.
//
// Message layouts (integers little-endian):
//   initiation  148: type 1, 3 reserved, sender, ephemeral[32], static[32+16], timestamp[12+16], mac1[16], mac2[16]
//   response     92: type 2, 3 reserved, sender, receiver, ephemeral[32], empty[0+16], mac1[16], mac2[16]
//   cookie reply 64: type 3, 3 reserved, receiver, nonce[24], cookie[16+16]
//   transport  16+n: type 4, 3 reserved, receiver, counter[8], packet[n-16 padded to 16 + 16]
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/common/clock.h"
#include "core/transport/wireguard/crypto.h"

namespace core::transport::wireguard {

enum MessageType : uint8_t { kMessageInitiation = 1, kMessageResponse = 2, kMessageCookieReply = 3, kMessageTransport = 4 };

constexpr size_t kInitiationSize = 148;
constexpr size_t kResponseSize = 92;
constexpr size_t kCookieReplySize = 64;
constexpr size_t kTransportHeaderSize = 16;
constexpr size_t kKeepaliveSize = kTransportHeaderSize + kTagSize;

using Timestamp = std::array<uint8_t, 12>;
// TAI64N: big-endian 2^62 + 10 + seconds since the epoch, then big-endian
// nanoseconds.
Timestamp Tai64n(TimeSource::WallTime t);
// Whether a is later than b (both TAI64N).
bool TimestampAfter(const Timestamp& a, const Timestamp& b);

uint32_t LoadLE32(const uint8_t* p);
void StoreLE32(uint8_t* p, uint32_t v);
uint64_t LoadLE64(const uint8_t* p);
void StoreLE64(uint8_t* p, uint64_t v);

struct HandshakeState {
  HashValue chain{};
  HashValue hash{};
  Key local_ephemeral{};   // private
  Key remote_ephemeral{};  // public
  Key remote_static{};     // public; set by ConsumeInitiation
  Timestamp timestamp{};   // set by ConsumeInitiation
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  void Wipe();
};

struct SessionKeys {
  Key send{};
  Key receive{};
  void Wipe();
};

// Initiator: writes msg except the MACs.
void CreateInitiation(std::span<uint8_t, kInitiationSize> msg, HandshakeState& hs, const Key& local_private,
                      const Key& local_public, const Key& remote_public, const Key& ephemeral_private, uint32_t sender,
                      const Timestamp& timestamp);
// Responder: decrypts the initiator's static key and timestamp into hs.
bool ConsumeInitiation(std::span<const uint8_t, kInitiationSize> msg, HandshakeState& hs, const Key& local_private,
                       const Key& local_public);
// Responder, after ConsumeInitiation: writes msg except the MACs.
void CreateResponse(std::span<uint8_t, kResponseSize> msg, HandshakeState& hs, const Key& psk,
                    const Key& ephemeral_private, uint32_t sender);
// Initiator, after CreateInitiation (the receiver index is the caller's to match).
bool ConsumeResponse(std::span<const uint8_t, kResponseSize> msg, HandshakeState& hs, const Key& local_private,
                     const Key& psk);
// The transport keys of a finished handshake; wipes hs.
SessionKeys DeriveKeys(HandshakeState& hs, bool initiator);

// HASH("mac1----" || public) and HASH("cookie--" || public).
HashValue Mac1Key(const Key& public_key);
HashValue CookieKey(const Key& public_key);

// mac1 and mac2 sit in the last 32 bytes of initiations and responses.
void WriteMac1(std::span<uint8_t> msg, const HashValue& mac1_key);
void WriteMac2(std::span<uint8_t> msg, const MacValue& cookie);
bool CheckMac1(std::span<const uint8_t> msg, const HashValue& mac1_key);
bool CheckMac2(std::span<const uint8_t> msg, const MacValue& cookie);
MacValue MessageMac1(std::span<const uint8_t> msg);

// Length of an n-byte packet padded to a multiple of 16, but not past mtu
// (when mtu is non-zero and n fits it).
size_t PaddedLength(size_t n, size_t mtu);
// Seals a transport message in place. msg is the whole message: the
// 16-byte header room, the padded packet, then kTagSize bytes of room.
void SealTransport(std::span<uint8_t> msg, const Key& key, uint32_t receiver, uint64_t counter);
// Opens a whole transport message in place under key; the padded packet is
// then msg[16, size - 16). The counter is the caller's to check.
bool OpenTransport(std::span<uint8_t> msg, const Key& key);

// The responder's side of cookies: a secret replaced every two minutes and
// the cookie of a source address under it.
class CookieGenerator {
 public:
  MacValue Cookie(TimeSource::MonoTime now, std::span<const uint8_t> source);
  // Writes a cookie reply to a message whose mac1 is mac1, sealed under
  // cookie_key (CookieKey of our own public key).
  void CreateReply(std::span<uint8_t, kCookieReplySize> out, TimeSource::MonoTime now, uint32_t receiver,
                   const MacValue& mac1, std::span<const uint8_t> source, const Key& cookie_key);
  ~CookieGenerator();

 private:
  Key secret_{};
  TimeSource::MonoTime made_{};
  bool have_ = false;
};

// The initiator's side: opens a cookie reply under cookie_key (CookieKey of
// the peer's public key) bound to the mac1 we last sent.
bool ConsumeCookieReply(std::span<const uint8_t, kCookieReplySize> msg, const Key& cookie_key,
                        const MacValue& last_mac1, MacValue& cookie);

}  // namespace core::transport::wireguard
