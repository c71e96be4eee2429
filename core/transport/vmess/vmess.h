// The VMess protocol: request and response headers (the AEAD form for
// alterId 0, the legacy time-hash form for alterId > 0) and the body chunk
// codec of every security, written so that a client and a server share it:
// each side seals its own direction with ChunkSealer and opens the other's
// with ChunkOpener, keyed by the request's body key and IV (request
// direction) or their hashes (response direction).
//
// Request header (plaintext): version 1, body IV (16), body key (16),
// response check byte V, option bits, padding length << 4 | security,
// reserved 0, command, then (not for Mux) port, address type and address,
// padding, FNV-1a 32 of everything before. AEAD form on the wire: the sealed
// auth ID (16), the sealed header length (2 + 16), a connection nonce (8),
// the sealed header. Legacy form: HMAC-MD5(user id, time) (16), then the
// header under AES-128-CFB(cmd key, MD5(time x4)).
//
// Body chunk: a 2-byte size (masked by SHAKE128 of the IV with chunk
// masking, or itself sealed with authenticated length), then the payload
// sealed by the security, then random padding (global padding). The size
// covers sealed payload and padding; a chunk with an empty payload ends the
// stream. Security "zero" sends the body as it is.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/net/addr.h"

namespace core::transport::vmess {

enum class Security : uint8_t {
  kAES128CFB = 1,  // "legacy"
  kAuto = 2,
  kAES128GCM = 3,
  kChacha20Poly1305 = 4,
  kNone = 5,
  kZero = 6,
};

inline constexpr uint8_t kVersion = 1;

inline constexpr uint8_t kOptionChunkStream = 0x01;
inline constexpr uint8_t kOptionChunkMasking = 0x04;
inline constexpr uint8_t kOptionGlobalPadding = 0x08;
inline constexpr uint8_t kOptionAuthenticatedLength = 0x10;

inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 2;
inline constexpr uint8_t kCommandMux = 3;

inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomainName = 2;
inline constexpr uint8_t kAtypIPv6 = 3;

// The destination a server reports for a Mux command (the multiplexer on
// the stream: Mux.Cool sub-connections, XUDP sessions), port 0.
inline constexpr std::string_view kMuxDestination = "v1.mux.cool";

// Largest payload this side puts into one chunk, and the largest chunk size
// field a reader accepts (the 16-bit field's range).
inline constexpr size_t kMaxChunkPayload = 16 * 1024 - 128;
inline constexpr size_t kMaxChunkSize = 65535;

extern const Error ErrUnknownSecurity;      // "vmess: unknown security type"
extern const Error ErrAuthFailed;           // "vmess: message authentication failed"
extern const Error ErrBadResponseHeader;    // "vmess: unexpected response header"
extern const Error ErrBadRequestHeader;     // "vmess: invalid request header"

// The security of a name ("auto", "none", "zero", "aes-128-cfb",
// "aes-128-gcm", "chacha20-poly1305"); "auto" is resolved for this CPU.
Result<Security> ParseSecurity(std::string_view name);
// AES-128-GCM on a CPU with AES instructions, else ChaCha20-Poly1305.
Security AutoSecurity();

using Key16 = std::array<uint8_t, 16>;
class CFBStream;

// HMAC-SHA256 nested once per path element over the base key
// "VMess AEAD KDF"; the derived value of key.
std::array<uint8_t, 32> KDF(std::span<const uint8_t> key, std::initializer_list<std::string_view> path);
Key16 KDF16(std::span<const uint8_t> key, std::initializer_list<std::string_view> path);

// MD5(user id, the fixed command-key salt).
Key16 CmdKey(const Key16& id);
// The legacy alternate ids of a user id.
std::vector<Key16> AlterIDs(const Key16& id, int count);

// Auth ID: time (big-endian 64), 4 random bytes, CRC-32 of those 12, under
// AES-128 with KDF16(cmdKey, "AES Auth ID Encryption").
Key16 CreateAuthID(const Key16& cmdKey, int64_t unix_seconds, std::span<const uint8_t, 4> rand);
// The time inside an auth ID, or none when its checksum does not hold.
std::optional<int64_t> OpenAuthID(const Key16& cmdKey, const Key16& authID);

// A request's destination (absent for Mux).
struct Destination {
  uint8_t Atyp = 0;            // kAtypIPv4, kAtypDomainName or kAtypIPv6
  std::vector<uint8_t> Addr;   // 4 or 16 bytes, or the name (no length byte)
  uint16_t Port = 0;

  // An IP literal gives an address type, anything else a name (cut to 255).
  static Destination FromHostPort(std::string_view host, uint16_t port);
  static Destination FromAddr(const net::Addr& addr);
  net::Addr ToAddr(std::string network) const;
};

struct RequestHeader {
  Key16 BodyIV{};
  Key16 BodyKey{};
  uint8_t ResponseHeader = 0;  // V, echoed by the response
  uint8_t Option = 0;
  Security Sec = Security::kAES128GCM;  // never kAuto or kZero on the wire
  uint8_t Command = kCommandTCP;
  Destination Dst;
};

// The plaintext header with `padding` (at most 15 bytes) before its checksum.
std::vector<uint8_t> EncodeRequestHeader(const RequestHeader& h, std::span<const uint8_t> padding);
// Parses and checks a whole plaintext header.
Result<RequestHeader> DecodeRequestHeader(std::span<const uint8_t> plain);
// How long the plaintext header starting with `head` is, as far as head
// tells: more than head.size() while bytes are missing (read that many in
// all and ask again), head.size() once head is the whole header. A version,
// command or address type that no header has fails with
// ErrBadRequestHeader. For a reader that cannot see the length up front (the
// legacy header).
Result<size_t> RequestHeaderNeed(std::span<const uint8_t> head);

// The AEAD form of a plaintext header.
std::vector<uint8_t> SealAEADHeader(const Key16& cmdKey, std::span<const uint8_t> header, int64_t unix_seconds,
                                    std::span<const uint8_t, 4> authRand, std::span<const uint8_t, 8> nonce);
// Server side of the AEAD form, in the order the bytes arrive: the header
// length from auth ID, sealed length (18) and nonce (8); then the header from
// its sealed bytes (length + 16).
Result<uint16_t> OpenAEADHeaderLength(const Key16& cmdKey, const Key16& authID, std::span<const uint8_t> sealedLen,
                                      std::span<const uint8_t, 8> nonce);
Result<std::vector<uint8_t>> OpenAEADHeader(const Key16& cmdKey, const Key16& authID,
                                            std::span<const uint8_t, 8> nonce, std::span<const uint8_t> sealed);

// The key that seals and opens a user's auth IDs: KDF16(cmdKey, "AES Auth
// ID Encryption"). A server derives it once per user.
Key16 AuthIDKey(const Key16& cmdKey);
// OpenAuthID with that key.
std::optional<int64_t> OpenAuthIDWithKey(const Key16& authIDKey, const Key16& authID);

// The legacy form: the auth hash of `authID` (one of the user's ids) and the
// header under the primary id's command key.
std::vector<uint8_t> SealLegacyHeader(const Key16& authID, const Key16& cmdKey, std::span<const uint8_t> header,
                                      int64_t unix_seconds);
// Server side of the legacy form: the auth hash of one id at one second
// (what the first 16 bytes are compared against), and the stream that
// decrypts the header sent at that second.
Key16 LegacyAuthHash(const Key16& id, int64_t unix_seconds);
std::unique_ptr<CFBStream> LegacyHeaderStream(const Key16& cmdKey, int64_t unix_seconds);

// The response direction's body key and IV: SHA-256 (AEAD header) or MD5
// (legacy header) of the request's, cut to 16 bytes.
Key16 ResponseBodyKey(const Key16& requestKey, bool aead);

// The AEAD response header (V, option, command 0, length 0) as a server
// sends it.
std::vector<uint8_t> SealAEADResponseHeader(const Key16& respKey, const Key16& respIV, uint8_t v);
// The legacy response header (V, option 0, no command) under the response
// stream (AES-128-CFB with the response key and IV); the stream goes on
// with the body for security aes-128-cfb.
std::vector<uint8_t> SealLegacyResponseHeader(CFBStream& respStream, uint8_t v);
// Client side: the length from the first 18 bytes, then the plaintext from
// the next length + 16.
Result<uint16_t> OpenAEADResponseLength(const Key16& respKey, const Key16& respIV, std::span<const uint8_t> sealed);
Result<std::vector<uint8_t>> OpenAEADResponseHeader(const Key16& respKey, const Key16& respIV,
                                                    std::span<const uint8_t> sealed);

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// One direction's AEAD (AES-128-GCM or ChaCha20-Poly1305, the 16-byte key
// widened by MD5 for ChaCha) with the chunk nonce: a 16-bit big-endian
// counter over the first two bytes of the IV's first 12.
class ChunkAEAD {
 public:
  ChunkAEAD(Security sec, const Key16& key, const Key16& iv);
  void Seal(const uint8_t* in, size_t n, uint8_t* out);        // out: n + 16 bytes
  bool Open(const uint8_t* in, size_t n, uint8_t* out);        // n >= 16; out: n - 16
 private:
  void Next();
  CipherCtx seal_, open_;
  std::array<uint8_t, 12> nonce_{};
  uint16_t count_ = 0;
};

// SHAKE128 of the IV read two bytes at a time.
class Shake {
 public:
  explicit Shake(const Key16& iv);
  uint16_t Next();
 private:
  uint64_t st_[25] = {};
  std::array<uint8_t, 168> block_{};  // the squeezed block being read
  size_t off_ = 168;
};

// AES-128-CFB over a whole direction (legacy security and legacy response
// header).
class CFBStream {
 public:
  CFBStream(const Key16& key, const Key16& iv, bool encrypt);
  void Apply(uint8_t* p, size_t n);
 private:
  CipherCtx ctx_;
};

// What one direction's body needs: the security (not kAuto), the request's
// option bits, the direction's key and IV, and whether each chunk is a
// datagram (UDP) or a slice of a stream.
struct BodyParams {
  Security Sec = Security::kNone;
  uint8_t Option = 0;
  Key16 Key{};
  Key16 IV{};
  bool Packet = false;
};

// Seals payloads into chunks. Allocates nothing per chunk.
class ChunkSealer {
 public:
  // cfb: the legacy response stream already under way (a server that wrote
  // the legacy response header with it); null to start one at the body for
  // security aes-128-cfb.
  explicit ChunkSealer(const BodyParams& p, std::unique_ptr<CFBStream> cfb = nullptr);
  // The most bytes one chunk of n payload bytes takes.
  static constexpr size_t MaxSealed(size_t n) { return n + 2 + 16 + 16 + 64; }
  // Seals p (at most kMaxChunkPayload bytes, or a datagram up to the size
  // field's limit) to out; an empty p is the end-of-stream chunk. With
  // security "zero" the bytes are copied as they are. Returns the length.
  size_t Seal(std::span<const uint8_t> p, uint8_t* out);
  bool Raw() const { return raw_; }

 private:
  Security sec_;
  bool raw_;
  size_t tag_;
  std::optional<Shake> shake_;  // masking or padding lengths
  bool mask_, padding_;
  std::optional<ChunkAEAD> aead_, len_aead_;
  std::unique_ptr<CFBStream> cfb_;
};

// Opens chunks from a byte buffer, without I/O: Next looks at the bytes
// buffered so far (decrypting in place) and returns how many it used and, for
// a whole chunk, its payload (a view into those bytes).
class ChunkOpener {
 public:
  // cfb: the legacy response stream already under way (its header was read
  // with it); null to start one at the body for security aes-128-cfb.
  ChunkOpener(const BodyParams& p, std::unique_ptr<CFBStream> cfb = nullptr);

  struct Out {
    size_t used = 0;             // bytes consumed from the front of `in`
    std::span<uint8_t> payload;  // a chunk's payload (may be empty for padding-only progress)
    bool chunk = false;          // a whole chunk was opened
    bool eof = false;            // the end-of-stream chunk
    Error err;                   // ErrAuthFailed or a bad size; lasting
  };
  // `in` holds the unconsumed bytes; those `fresh` at its end arrived since
  // the last call (legacy CFB decrypts each byte once). Returns used = 0 when
  // more bytes are needed; NeedHint() then tells how many in all.
  Out Next(std::span<uint8_t> in, size_t fresh);
  size_t NeedHint() const { return need_; }
  bool Raw() const { return raw_; }

 private:
  Security sec_;
  bool raw_;
  size_t tag_;
  size_t size_len_;
  std::optional<Shake> shake_;
  bool mask_, padding_;
  std::optional<ChunkAEAD> aead_, len_aead_;
  std::unique_ptr<CFBStream> cfb_;
  bool have_size_ = false;
  size_t size_ = 0, pad_ = 0;
  size_t need_ = 0;
  Error err_;
};

// FNV-1a 32.
uint32_t Fnv1a32(std::span<const uint8_t> p);

}  // namespace core::transport::vmess
