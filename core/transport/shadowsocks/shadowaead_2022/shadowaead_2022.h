// The Shadowsocks 2022 methods' framing, for both ends: one pre-shared key
// (the password is its base64 text), a session subkey per salt (or per UDP
// session) by BLAKE3 key derivation, and headers that carry a timestamp.
//
// TCP, each direction: salt | sealed fixed header | sealed first piece |
// chunks as the AEAD methods have them (sealed length, sealed payload),
// nonces counting from zero per direction.
//   request fixed header:  type 0 | timestamp (8) | length of the variable header (2)
//   variable header:       address | padding length (2) | padding | initial payload
//   response fixed header: type 1 | timestamp (8) | request salt | length of the first payload (2)
//   then the first payload, sealed alone (an empty one is its tag alone).
//
// UDP: session ID (8) | packet ID (8) | type | timestamp (8) |
// [server: client session ID (8)] | padding length (2) | padding | address |
// payload. The AES methods encrypt the first 16 bytes as one AES block under
// the key and seal the rest under the session's subkey with the last 12 of
// those 16 bytes as nonce; the ChaCha method seals it all with
// XChaCha20-Poly1305 under the key and a random 24-byte nonce in front.
//
// Integers are big endian. A timestamp more than 30 seconds from the clock
// is refused.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>
#include <mutex>

#include "core/common/clock.h"
#include "core/common/error.h"
#include "core/common/net/wrapper.h"
#include "core/common/pool/pool.h"
#include "core/common/socks5_addr.h"
#include "core/transport/shadowsocks/shadowaead/shadowaead.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace core::transport::shadowsocks::shadowaead_2022 {

using shadowaead::AEAD;
using shadowaead::AEADPtr;
using shadowaead::kTagSize;

inline constexpr uint8_t HeaderTypeClient = 0;
inline constexpr uint8_t HeaderTypeServer = 1;
inline constexpr size_t MaxPaddingLength = 900;
inline constexpr std::chrono::seconds kTimestampWindow{30};
// The largest chunk payload (and first payload, and variable header).
inline constexpr size_t kMaxPayload = 0xFFFF;
inline constexpr size_t kRequestFixedSize = 1 + 8 + 2;
inline constexpr size_t kPacketIDsSize = 16;  // session ID and packet ID
inline constexpr size_t kXNonceSize = 24;

extern const Error ErrBadTimestamp;      // "bad timestamp"
extern const Error ErrBadHeaderType;     // "bad header type"
extern const Error ErrBadRequestSalt;    // "bad request salt"
extern const Error ErrBadClientSession;  // "bad client session id"
extern const Error ErrPacketReplayed;    // "replayed packet"

// The three method names.
const std::vector<std::string>& MethodNames();

// The time source over the network-corrected clock (ntp::Now); its
// monotonic time and sleeps are the system's.
const TimeSourcePtr& NetworkTime();

// BLAKE3 key derivation "shadowsocks 2022 session subkey" over key | salt.
void SessionSubkey(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::span<uint8_t> out);

// The method object. Immutable; shared by every connection of a method.
class Cipher {
 public:
  // password: the base64 text of a key of the method's size.
  static Result<std::shared_ptr<const Cipher>> New(std::string_view method, std::string_view password,
                                                   TimeSourcePtr clock = nullptr);
  static Result<std::shared_ptr<const Cipher>> NewWithKey(std::string_view method, std::span<const uint8_t> key,
                                                          TimeSourcePtr clock = nullptr);

  const std::string& Name() const { return name_; }
  size_t KeySize() const { return key_.size(); }
  size_t SaltSize() const { return key_.size(); }
  std::span<const uint8_t> Key() const { return key_; }
  // The ChaCha method (its datagrams use XChaCha20-Poly1305 under the key).
  bool Chacha() const { return chacha_; }
  // The AEAD under the subkey of salt (or of a UDP session ID).
  AEADPtr SessionAEAD(std::span<const uint8_t> salt) const;
  // Seconds since the epoch on the method's clock.
  uint64_t UnixNow() const;
  // Whether a header's timestamp is within the window of the clock.
  bool TimestampOK(uint64_t ts) const;
  const TimeSourcePtr& Clock() const { return clock_; }

  Cipher(std::string name, std::vector<uint8_t> key, bool chacha, TimeSourcePtr clock)
      : name_(std::move(name)), key_(std::move(key)), chacha_(chacha), clock_(std::move(clock)) {}
  ~Cipher();

 private:
  std::string name_;
  std::vector<uint8_t> key_;
  bool chacha_;
  TimeSourcePtr clock_;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// ---- TCP ----

// The first flight of a request into dst: salt | sealed fixed header |
// sealed variable header (destination, padding of padding_len zero bytes,
// payload), with aead (the salt's) at nonces 0 and 1. dst holds
// RequestHeaderSize(...) bytes; returns that size.
size_t RequestHeaderSize(size_t salt_size, const socks5::Addr& destination, size_t padding_len, size_t payload);
size_t SealRequestHeader(AEAD& aead, std::span<const uint8_t> salt, uint64_t timestamp,
                         const socks5::Addr& destination, size_t padding_len, std::span<const uint8_t> payload,
                         uint8_t* dst);
// The first flight of a response: salt | sealed fixed header (echoing
// request_salt) | sealed payload (at most kMaxPayload bytes), at nonces 0
// and 1. Returns the size, ResponseHeaderSize(...).
size_t ResponseHeaderSize(size_t salt_size, size_t payload);
size_t SealResponseHeader(AEAD& aead, std::span<const uint8_t> salt, uint64_t timestamp,
                          std::span<const uint8_t> request_salt, std::span<const uint8_t> payload, uint8_t* dst);

// The variable header of a request, opened: the destination and the initial
// payload (which may be empty).
struct RequestHead {
  socks5::Addr destination;
  std::span<const uint8_t> payload;
};
Result<RequestHead> ParseRequestHead(std::span<const uint8_t> plain);

// One direction's incoming stream, without I/O, like shadowaead's
// ChunkDecoder: the salt, the fixed header (checked: type, timestamp, and for
// a response the echoed request salt), the first piece, then chunks. A
// request's first piece, the variable header, comes out with head set.
class StreamDecoder {
 public:
  // A response reader (request_salt: the salt this side sent) or, with an
  // empty request_salt, a request reader.
  StreamDecoder(CipherPtr cipher, std::span<const uint8_t> request_salt);
  ~StreamDecoder();

  struct Out {
    size_t used = 0;           // bytes taken (Feed only)
    std::span<uint8_t> plain;  // valid until the next Space, Feed or Release
    bool head = false;         // plain is a request's variable header
    Error err;                 // lasting: every later call returns it
  };

  size_t Need() const;
  std::span<uint8_t> Space();
  Out Commit(size_t n);
  Out Feed(std::span<const uint8_t> in);
  bool AtPayloadStart() const { return state_ == State::kPayload && held_ == 0; }
  Out OpenInPlace(std::span<uint8_t> sealed);
  Error EndOfStream() const;
  void Release();
  // The peer's salt, once read.
  std::span<const uint8_t> PeerSalt() const { return std::span(salt_).first(salt_len_); }

 private:
  enum class State { kSalt, kFixed, kPayload, kLength, kFailed };
  Out OpenPayload(std::span<uint8_t> sealed);
  Out Fail(Error err);
  Out OpenFixed();

  CipherPtr cipher_;
  bool response_;
  std::array<uint8_t, 32> request_salt_{};
  std::array<uint8_t, 32> salt_{};
  size_t salt_len_ = 0;
  AEADPtr aead_;
  State state_ = State::kSalt;
  bool first_ = true;  // the payload in progress is the first piece
  std::array<uint8_t, 1 + 8 + 32 + 2 + kTagSize> hdr_{};
  size_t held_ = 0;
  size_t chunk_len_ = 0;
  pool::Slice buf_;
  std::array<uint8_t, 12> nonce_{};
  Error err_;
};

// The client's stream: the request's first flight goes out with the first
// Write (an empty one sends the header with random padding), carrying the
// start of that write as initial payload; reads open the response, whose
// header must echo this connection's salt.
class ClientConn final : public net::WrapperConn {
 public:
  // early: NeedHandshake reports the pending header (the early wrap).
  ClientConn(net::ConnPtr up, CipherPtr cipher, socks5::Addr destination, bool early);
  ~ClientConn() override;

  Task<IoResult> Read(std::span<uint8_t> p) override;
  Task<IoResult> Write(std::span<const uint8_t> p) override;
  std::optional<bool> NeedHandshake() const override {
    if (!early_) return std::nullopt;
    return !w_.has_value();
  }

  std::span<const uint8_t> Salt() const { return std::span(salt_).first(cipher_->SaltSize()); }

 private:
  CipherPtr cipher_;
  const socks5::Addr destination_;
  const bool early_;
  std::array<uint8_t, 32> salt_{};
  Error salt_err_;
  StreamDecoder in_;
  std::span<uint8_t> pending_;
  std::optional<shadowaead::Writer> w_;
};

// The request salts a server has accepted lately: a salt seen again while
// its request's timestamp could still pass the window is a replay. Each
// salt is kept for two to four windows. Any thread.
class SaltFilter {
 public:
  explicit SaltFilter(TimeSourcePtr clock);
  // True, and remembered, for a salt not seen within that time.
  bool Check(std::span<const uint8_t> salt);

 private:
  void RotateLocked(TimeSource::MonoTime now);

  TimeSourcePtr clock_;
  std::mutex mu_;
  std::unordered_set<std::string> current_, previous_;
  TimeSource::MonoTime started_;
};

extern const Error ErrSaltReplayed;  // "salt not unique"

// The server's stream: Handshake reads and checks the request (salt, fixed
// and variable header, a replayed salt), reads then give the initial
// payload and the chunks after it; the first Write sends the response
// header bound to the request's salt, carrying the start of that write.
class ServerConn final : public net::WrapperConn {
 public:
  ServerConn(net::ConnPtr up, CipherPtr cipher);
  ~ServerConn() override;

  // The request's destination, or why the request is refused (the caller
  // closes the connection then). filter may be null (no replay check).
  Task<Result<socks5::Addr>> Handshake(SaltFilter* filter);

  Task<IoResult> Read(std::span<uint8_t> p) override;
  Task<IoResult> Write(std::span<const uint8_t> p) override;

 private:
  CipherPtr cipher_;
  StreamDecoder in_;
  std::array<uint8_t, 32> request_salt_{};
  bool ready_ = false;  // the request header was read and accepted
  std::span<uint8_t> pending_;
  std::optional<shadowaead::Writer> w_;
};

// ---- UDP ----

struct PacketHeader {
  uint64_t session_id = 0;
  uint64_t packet_id = 0;
  uint8_t type = HeaderTypeClient;
  uint64_t timestamp = 0;
  uint64_t client_session_id = 0;  // a server's packet only
  uint16_t padding = 0;            // bytes of zero padding
};

// Seals and opens datagrams of one cipher for one side's sessions; keeps
// the AES block contexts and the last sessions' AEADs. Not shared between
// threads.
class PacketCodec {
 public:
  explicit PacketCodec(CipherPtr cipher);
  ~PacketCodec();
  PacketCodec(const PacketCodec&) = delete;
  PacketCodec& operator=(const PacketCodec&) = delete;

  // The sealed datagram of h and body (address | payload) in dst, or
  // ErrShortBuffer.
  Result<std::span<uint8_t>> Seal(const PacketHeader& h, std::span<const uint8_t> body, std::span<uint8_t> dst);
  struct Opened {
    PacketHeader header;
    size_t body_offset = 0;  // address | payload: packet[body_offset, body_offset + body_size)
    size_t body_size = 0;
  };
  // Opens packet in place (the fields and the body end up inside it);
  // ErrShortPacket, ErrOpen, or a padding longer than the packet.
  Result<Opened> Open(std::span<uint8_t> packet);
  // The sealed size of a body of n bytes with padding.
  size_t Overhead(uint8_t type, size_t padding) const;

  const Cipher& GetCipher() const { return *cipher_; }

 private:
  AEAD& SessionAEAD(uint64_t id, std::optional<uint64_t>& cached_id, AEADPtr& cached);

  CipherPtr cipher_;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  AEADPtr xchacha_;
  std::optional<uint64_t> seal_id_, open_id_;
  AEADPtr seal_aead_, open_aead_;
};

// Packet IDs seen of one session: refuses repeats and those too far behind
// the newest.
class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 1024;
  // True, and remembered, for a packet ID not seen and not too old.
  bool Accept(uint64_t id);

 private:
  uint64_t last_ = 0;
  bool any_ = false;
  std::array<uint64_t, kSize / 64> bits_{};
};

// The client's checks of a server datagram's fields: type, the echoed
// session, the timestamp, and each server session's replay window (the
// current and the one before it, so reordering across a server restart
// is survived).
class ServerSessions {
 public:
  Error Check(const PacketHeader& h, uint64_t client_session_id, const Cipher& cipher);

 private:
  struct Session {
    uint64_t id;
    ReplayWindow window;
  };
  std::optional<Session> current_, previous_;
};

// The client's datagram connection over the socket to the server: WriteTo
// seals address | payload (DNS queries padded) in this session; reads give
// address | payload of the server's datagrams that pass the checks, and an
// error with the sender for those that do not.
class ClientPacketConn final : public net::WrapperPacketConn {
 public:
  ClientPacketConn(net::PacketConnPtr up, CipherPtr cipher);

  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override;
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;
  Task<net::WaitReadResult> WaitReadFrom() override;

  uint64_t SessionID() const { return session_id_; }

 private:
  Error OpenInPlace(std::span<uint8_t> packet, size_t& offset, size_t& size);

  PacketCodec codec_;
  uint64_t session_id_;
  uint64_t packet_id_ = 0;
  ServerSessions sessions_;
};

}  // namespace core::transport::shadowsocks::shadowaead_2022
