// Shadowsocks stream methods: a random IV sent in clear before the data of
// each direction (or each datagram), then the bytes combined with the key
// stream of that IV. No framing and no integrity check: a damaged or forged
// byte decrypts to a wrong byte. These methods are insecure and exist only
// for peers that still use them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/common/error.h"
#include "core/common/net/full_reader.h"
#include "core/common/net/wrapper.h"
#include "core/transport/shadowsocks/shadowaead/shadowaead.h"

namespace core::transport::shadowsocks::shadowstream {

inline constexpr size_t kPieceSize = 2048;
inline constexpr size_t kPacketBufSize = 65536;

extern const Error ErrShortPacket;  // "short packet"
using shadowaead::ErrShortBuffer;   // "short buffer"

// "key size error: need N bytes"
Error KeySizeError(size_t size);

// A key stream keeps its position between calls. dst and src are the same
// or do not overlap.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) = 0;
};
using StreamPtr = std::unique_ptr<Stream>;

// The RC4 key stream (for rc4-md5 and for layers that key RC4 themselves).
// A value type: a layer may hold one without an allocation. OpenSSL's
// assembly does the work (its low-level RC4, which needs no provider); the
// state is kept here, opaque, so that users need no OpenSSL header.
class RC4 {
 public:
  // key: 1 to 256 bytes.
  explicit RC4(std::span<const uint8_t> key);
  void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n);

 private:
  // Two indexes and 256 state words.
  alignas(8) std::array<uint8_t, 2 * 4 + 256 * 4> state_;
};

// The method object. Immutable; shared by every connection of a cipher.
class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual StreamPtr Decrypter(std::span<const uint8_t> iv) const = 0;
  virtual StreamPtr Encrypter(std::span<const uint8_t> iv) const = 0;
  virtual size_t IVSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

Result<CipherPtr> AESCTR(std::span<const uint8_t> key);        // 16, 24 or 32 bytes; IV 16
Result<CipherPtr> AESCFB(std::span<const uint8_t> key);        // 16, 24 or 32 bytes; IV 16
Result<CipherPtr> Chacha20IETF(std::span<const uint8_t> key);  // 32 bytes; IV 12
Result<CipherPtr> Xchacha20(std::span<const uint8_t> key);     // 32 bytes; IV 24
Result<CipherPtr> RC4MD5(std::span<const uint8_t> key);        // any length; IV 16
Result<CipherPtr> ChaCha20(std::span<const uint8_t> key);      // 32 bytes; IV 8 (64-bit nonce form)

// The stream connection. Writes send data in pieces of at most 2048 bytes,
// the first one led by the IV in the same write (so a Fast Open SYN carries
// data); the first read takes the peer's IV. One task may read while another
// writes.
class Conn : public net::WrapperConn {
 public:
  Conn(net::ConnPtr up, CipherPtr cipher) : WrapperConnOf(std::move(up)), cipher_(std::move(cipher)) {}

  Task<IoResult> Read(std::span<uint8_t> p) override;
  Task<IoResult> Write(std::span<const uint8_t> p) override;

  // The outgoing IV, chosen once (before anything is written, for a layer
  // above that needs it); every later call and the first write use it.
  Result<std::span<const uint8_t>> ObtainWriteIV();
  // The incoming IV, read from the connection once.
  Task<Result<std::span<const uint8_t>>> ObtainReadIV();

  size_t IVSize() const { return cipher_->IVSize(); }
  const Cipher& GetCipher() const { return *cipher_; }

 private:
  CipherPtr cipher_;
  std::array<uint8_t, 32> read_iv_buf_{};
  net::FullReader read_iv_{read_iv_buf_};
  std::vector<uint8_t> write_iv_;
  StreamPtr dec_, enc_;
  std::array<uint8_t, 32 + kPieceSize> buf_{};  // the IV (first write only) and a piece
};

// IV | p combined with the key stream, into dst (a prefix of dst).
Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> p, const Cipher& c);
// The payload of datagram k into dst (a prefix of dst); dst may start exactly
// at k's payload (k + IVSize()) to decrypt in place.
Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> k, const Cipher& c);

// The stream-method datagram connection: every datagram has its own IV.
using PacketConn = shadowaead::DatagramConn<Cipher, &Cipher::IVSize, &Pack, &Unpack, ErrShortPacket>;

}  // namespace core::transport::shadowsocks::shadowstream
