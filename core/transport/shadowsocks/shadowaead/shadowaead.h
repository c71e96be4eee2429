// Shadowsocks AEAD methods: a random salt per direction (or per datagram), an
// HKDF-SHA1 subkey per salt, and over TCP a stream of length-prefixed sealed
// chunks:
//
//   salt | [len(2) + tag] [payload + tag] | [len(2) + tag] [payload + tag] ...
//
// The nonce starts at zero for each direction and is incremented (little
// endian) after every seal and every open, a failed open included, so one
// chunk uses two consecutive nonces. A datagram is salt | payload + tag,
// sealed with the zero nonce.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/common/error.h"
#include "core/common/net/wrapper.h"
#include "core/common/pool/pool.h"

namespace core::transport::shadowsocks::shadowaead {

inline constexpr size_t kTagSize = 16;
// The largest chunk payload, also the mask of the length field.
inline constexpr size_t kPayloadSizeMask = 0x3FFF;
// Chunk work buffer: at least 2 + tag + 16383 + tag.
inline constexpr size_t kBufSize = 17 * 1024;
inline constexpr size_t kPacketBufSize = 65536;

extern const Error ErrShortPacket;  // "short packet"
extern const Error ErrZeroChunk;    // "zero chunk"
// A destination too small for the result (shared with the stream methods).
extern const Error ErrShortBuffer;  // "short buffer"
// A chunk or datagram that fails authentication.
extern const Error ErrOpen;  // "cipher: message authentication failed"

// "key size error: need N bytes"
Error KeySizeError(size_t size);

// One keyed AEAD (16-byte tag) for one direction or one datagram. The key
// schedule is set up once; sealing and opening allocate nothing.
class AEAD {
 public:
  virtual ~AEAD() = default;
  virtual size_t NonceSize() const = 0;
  size_t Overhead() const { return kTagSize; }
  // Seals in[0, n) to out[0, n + tag). out is in or does not overlap it.
  virtual void Seal(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) = 0;
  // Opens in[0, n) (ciphertext and tag, n >= tag) to out[0, n - tag); false
  // when authentication fails. out is in or does not overlap it.
  virtual bool Open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) = 0;
};
using AEADPtr = std::unique_ptr<AEAD>;

// The method object. Immutable; shared by every connection of a cipher.
class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual Result<AEADPtr> Decrypter(std::span<const uint8_t> salt) const = 0;
  virtual Result<AEADPtr> Encrypter(std::span<const uint8_t> salt) const = 0;
  virtual size_t KeySize() const = 0;
  virtual size_t SaltSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// Method objects of the five AEAD methods (key: the method key).
Result<CipherPtr> AESGCM(std::span<const uint8_t> psk);             // 16, 24 or 32 bytes
Result<CipherPtr> Chacha20Poly1305(std::span<const uint8_t> psk);   // 32 bytes
Result<CipherPtr> XChacha20Poly1305(std::span<const uint8_t> psk);  // 32 bytes

// The AEADs under a raw key (for families that derive keys their own way).
AEADPtr NewAESGCM(std::span<const uint8_t> key);  // 16, 24 or 32 bytes
AEADPtr NewChacha20Poly1305(std::span<const uint8_t> key);   // 32 bytes
AEADPtr NewXChacha20Poly1305(std::span<const uint8_t> key);  // 32 bytes

// HKDF-SHA1(ikm = psk, salt, info = "ss-subkey"), out.size() bytes.
void DeriveSubkey(std::span<const uint8_t> psk, std::span<const uint8_t> salt, std::span<uint8_t> out);

// Adds one to a little-endian counter.
inline void Increment(std::span<uint8_t> nonce) {
  for (uint8_t& b : nonce) {
    if (++b != 0) return;
  }
}

// Seals chunks to dst, up to three whole chunks per write. A prefix (the
// salt, at most 32 bytes) leads the first write, so that a connection that
// waits for its first write (TCP Fast Open) sends salt and data together.
class Writer {
 public:
  Writer(net::Conn& dst, AEADPtr aead, std::span<const uint8_t> prefix = {}) : dst_(dst), aead_(std::move(aead)) {
    prefix_len_ = std::min(prefix.size(), prefix_.size());
    if (prefix_len_ > 0) std::memcpy(prefix_.data(), prefix.data(), prefix_len_);
  }
  // The nonce moves past n seals made before the writer took the AEAD (a
  // header sealed by its owner).
  void SkipNonces(size_t n) {
    for (size_t i = 0; i < n; ++i) Increment(std::span(nonce_).first(aead_->NonceSize()));
  }
  // An empty p sends the sealed length 0 alone (a zero chunk) and returns 0.
  // The count includes a chunk whose write failed.
  Task<IoResult> Write(std::span<const uint8_t> p);

 private:
  void SealChunk(std::span<const uint8_t> p, uint8_t* out);

  net::Conn& dst_;
  AEADPtr aead_;
  std::array<uint8_t, 32> nonce_{};
  std::array<uint8_t, 32> prefix_{};
  size_t prefix_len_ = 0;
};

// One direction's stream, without I/O: the salt, then chunks (the sealed
// length, then the sealed payload), each piece opened once it is whole. A
// feeder reads into Space() (exactly what the piece in progress still needs)
// and calls Commit, hands bytes to Feed, which copies what it can take, or
// at the start of a payload reads the whole sealed payload into storage of
// its own and opens it there with OpenInPlace.
class ChunkDecoder {
 public:
  explicit ChunkDecoder(CipherPtr cipher) : cipher_(std::move(cipher)) {}

  struct Out {
    size_t used = 0;           // bytes taken (Feed only)
    std::span<uint8_t> plain;  // an opened chunk's payload: valid until the next Space, Feed or Release
    // ErrZeroChunk for a chunk of length 0 (the stream goes on); ErrOpen
    // when a piece fails authentication (the nonces have moved on, so
    // every later call returns it too), or the cipher's error for the salt.
    Error err;
  };

  // Bytes the piece in progress still needs; 0 only after a lasting error.
  size_t Need() const;
  // Where the next bytes go, Need() bytes long (a payload takes a pooled
  // buffer, given back by Release).
  std::span<uint8_t> Space();
  // n bytes were written to the front of Space().
  Out Commit(size_t n);
  Out Feed(std::span<const uint8_t> in);
  // A payload starts and none of it is held yet.
  bool AtPayloadStart() const { return state_ == State::kPayload && held_ == 0; }
  // Opens the whole sealed payload (Need() bytes, at AtPayloadStart()) where
  // it is.
  Out OpenInPlace(std::span<uint8_t> sealed);
  // What the stream ending here means: ErrEOF between chunks, else
  // ErrUnexpectedEOF.
  Error EndOfStream() const;
  // Gives the pooled buffer back unless a payload is being gathered in it.
  void Release();

 private:
  enum class State { kSalt, kLength, kPayload, kFailed };
  Out OpenPayload(std::span<uint8_t> sealed);
  Out Fail(Error err);

  CipherPtr cipher_;
  AEADPtr aead_;
  State state_ = State::kSalt;
  std::array<uint8_t, 32> hdr_{};  // the salt, then each sealed length
  size_t held_ = 0;                // bytes of the piece in progress
  size_t chunk_len_ = 0;           // payload length of the chunk being read
  pool::Slice buf_;                // a sealed payload being gathered, or opened
  std::array<uint8_t, 32> nonce_{};
  Error err_;
};

// The stream connection. Each direction is set up by its first call: a read
// takes the peer's salt, a write sends a fresh one ahead of its first chunks.
// One task may read while another writes.
class Conn : public net::WrapperConn {
 public:
  Conn(net::ConnPtr up, CipherPtr cipher) : WrapperConnOf(std::move(up)), cipher_(cipher), in_(std::move(cipher)) {}

  // A caller slice of at least 16383 + tag bytes takes a chunk directly;
  // smaller ones are served from a pooled buffer. ErrZeroChunk for a chunk
  // of length 0; ErrOpen when a chunk fails authentication, and from every
  // later Read. A read interrupted inside a chunk (deadline, cancellation)
  // keeps what it has and the next Read resumes the chunk.
  Task<IoResult> Read(std::span<uint8_t> p) override;
  Task<IoResult> Write(std::span<const uint8_t> p) override;

  const Cipher& GetCipher() const { return *cipher_; }
  size_t KeySize() const { return cipher_->KeySize(); }
  size_t SaltSize() const { return cipher_->SaltSize(); }

 private:
  size_t Drain(std::span<uint8_t> p);

  CipherPtr cipher_;
  ChunkDecoder in_;
  std::span<uint8_t> pending_;  // opened bytes not yet handed out
  std::optional<Writer> w_;
};

// salt | sealed p, into dst; a prefix of dst, or ErrShortBuffer.
Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> p, const Cipher& c);
// The plaintext of packet k, opened into dst (a prefix of dst). dst may
// start exactly at k's payload (k + SaltSize()) to open in place.
Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> k, const Cipher& c);

// The datagram connection of a method family: every datagram is a header of
// HeaderSize() bytes (the salt or IV that keys it) and the encrypted payload,
// made by Pack and read by Unpack (the family's, above for AEAD). Datagrams
// are opened in place: in the caller's buffer for ReadFrom, in the buffer the
// datagram arrived in for WaitReadFrom (on an error that buffer goes back to
// the pool and none is returned).
template <class CipherT, size_t (CipherT::*HeaderSize)() const,
          Result<std::span<uint8_t>> (*PackFn)(std::span<uint8_t>, std::span<const uint8_t>, const CipherT&),
          Result<std::span<uint8_t>> (*UnpackFn)(std::span<uint8_t>, std::span<const uint8_t>, const CipherT&),
          const Error& ErrShortDatagram>
class DatagramConn : public net::WrapperPacketConn {
 public:
  DatagramConn(net::PacketConnPtr up, std::shared_ptr<const CipherT> cipher)
      : WrapperPacketConnOf(std::move(up)), cipher_(std::move(cipher)) {}

  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override {
    const size_t head = ((*cipher_).*HeaderSize)();
    if (p.size() < head) co_return net::PacketResult{0, net::Addr(), ErrShortBuffer};
    net::PacketResult r = co_await up_->ReadFrom(p);
    if (r.err) co_return r;
    Result<std::span<uint8_t>> plain = UnpackFn(p.subspan(head), p.first(r.n), *cipher_);
    if (!plain.ok()) co_return net::PacketResult{r.n, r.addr, plain.error()};
    std::memmove(p.data(), plain->data(), plain->size());
    co_return net::PacketResult{plain->size(), r.addr, Error()};
  }

  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override {
    pool::Slice buf = pool::Get(kPacketBufSize);
    Result<std::span<uint8_t>> packed = PackFn(buf.span(), p, *cipher_);
    if (!packed.ok()) {
      (void)pool::Put(std::move(buf));  // a pool class slice: never rejected
      co_return IoResult{0, packed.error()};
    }
    IoResult r = co_await up_->WriteTo(*packed, addr);
    (void)pool::Put(std::move(buf));  // a pool class slice: never rejected
    co_return IoResult{p.size(), r.err};
  }

  Task<net::WaitReadResult> WaitReadFrom() override {
    net::WaitReadResult r = co_await up_->WaitReadFrom();
    if (r.err) co_return r;
    const size_t head = ((*cipher_).*HeaderSize)();
    std::span<uint8_t> data = r.buffer.Bytes();
    Error err = ErrShortDatagram;
    if (data.size() >= head) {
      Result<std::span<uint8_t>> plain = UnpackFn(data.subspan(head), data, *cipher_);
      if (plain.ok()) {
        r.buffer.Advance(head);
        r.buffer.Truncate(plain->size());
        co_return r;
      }
      err = plain.error();
    }
    r.buffer.Release();
    co_return net::WaitReadResult{pool::Buffer(), std::move(r.addr), err};
  }

  const CipherT& GetCipher() const { return *cipher_; }

 private:
  std::shared_ptr<const CipherT> cipher_;
};

// The AEAD datagram connection: every datagram has its own salt and subkey.
using PacketConn = DatagramConn<Cipher, &Cipher::SaltSize, &Pack, &Unpack, ErrShortPacket>;

}  // namespace core::transport::shadowsocks::shadowaead
