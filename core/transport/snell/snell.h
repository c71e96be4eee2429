// The Snell client, versions 1 to 3: the Shadowsocks AEAD chunk stream keyed
// per salt by Argon2id of the pre-shared key, a request header naming the
// destination, the server's one-byte reply before the data, datagrams framed
// in the stream (version 3), and a pool of streams that version 2 reuses
// for later requests.
//
// Request header (one write):
//   01 | command (05 for version 2, else 01) | 00 (client ID length) |
//   host length L (1..255) | host (L) | port (2, big-endian)
// UDP header (version 3, one write): 01 | 06 | 00
// Reply (the first bytes the client reads after a header):
//   00: accepted, the target's data follows
//   02 | code (1) | length M (1) | message (M): the server refused
//   anything else: unsupported
// Datagram, client to server (one write each):
//   01 | target | payload, the target being a name (length, name, port) or
//   00 04 | IPv4 (4) | port, or 00 06 | IPv6 (16) | port
// Datagram, server to client (one chunk each):
//   04 | IPv4 (4) | port | payload, or 06 | IPv6 (16) | port | payload
// End of a request on a pooled (version 2) stream: an empty chunk each way.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/clock.h"
#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/wrapper.h"
#include "core/common/socks5_addr.h"
#include "core/common/sync.h"
#include "core/component/pool/pool.h"
#include "core/transport/shadowsocks/shadowaead/shadowaead.h"

namespace core::transport::snell {

namespace shadowaead = shadowsocks::shadowaead;

inline constexpr int Version1 = 1;
inline constexpr int Version2 = 2;
inline constexpr int Version3 = 3;
inline constexpr int DefaultSnellVersion = Version1;

inline constexpr uint8_t CommandConnect = 1;
inline constexpr uint8_t CommandConnectV2 = 5;
inline constexpr uint8_t CommandUDP = 6;
inline constexpr uint8_t CommandUDPForward = 1;

inline constexpr uint8_t ResponseTunnel = 0;
inline constexpr uint8_t ResponseError = 2;

inline constexpr size_t kSaltSize = 16;
// A datagram payload of this many bytes or more leaves in pieces of
// kMaxPiece bytes.
inline constexpr size_t kMaxPacket = 16384;
inline constexpr size_t kMaxPiece = 16383;

extern const Error ErrUnsupportUDPVersion;    // "unsupport UDP version"
extern const Error ErrCommandNotSupport;      // "command not support"
extern const Error ErrInsufficientUDPLength;  // "insufficient UDP length"
extern const Error ErrIPVersionInvalid;       // "ip version invalid"
// A datagram target with no SOCKS form.
extern const Error ErrParseAddr;  // "parse addr error"
// A host that the header's length byte cannot hold (empty, or over 255
// bytes): refused before anything is written.
extern const Error ErrHostLength;  // "snell: host name must be 1 to 255 bytes"

// --- the method object ---

// Argon2id (RFC 9106) of psk with salt: 3 passes, 8 KiB, 1 lane, 32 bytes.
Error snellKDF(std::span<const uint8_t> psk, std::span<const uint8_t> salt, std::span<uint8_t, 32> out);

// The Shadowsocks AEAD method object with Snell's key derivation: a 16-byte
// salt, whose key is the first KeySize() bytes of snellKDF.
class snellCipher final : public shadowaead::Cipher {
 public:
  using MakeAEAD = shadowaead::AEADPtr (*)(std::span<const uint8_t> key);
  snellCipher(std::span<const uint8_t> psk, size_t keySize, MakeAEAD makeAEAD)
      : psk_(psk.begin(), psk.end()), keySize_(keySize), makeAEAD_(makeAEAD) {}

  Result<shadowaead::AEADPtr> Encrypter(std::span<const uint8_t> salt) const override;
  Result<shadowaead::AEADPtr> Decrypter(std::span<const uint8_t> salt) const override;
  size_t KeySize() const override { return keySize_; }
  size_t SaltSize() const override { return kSaltSize; }

 private:
  std::vector<uint8_t> psk_;
  size_t keySize_;
  MakeAEAD makeAEAD_;
};

// Version 1: ChaCha20-Poly1305 with a 32-byte key.
shadowaead::CipherPtr NewChacha20Poly1305(std::span<const uint8_t> psk);
// Versions 2 and 3: AES-128-GCM with a 16-byte key.
shadowaead::CipherPtr NewAES128GCM(std::span<const uint8_t> psk);
// The method object of a protocol version.
shadowaead::CipherPtr CipherFor(std::span<const uint8_t> psk, int version);

// --- the reply ---

// The server's reply, without I/O. A feeder hands it at most Need() bytes at
// a time (so nothing behind the reply is taken) until Done().
class ReplyDecoder {
 public:
  // Bytes the reply still needs for its next step (0 once done).
  size_t Need() const;
  // Takes in (at most Need() bytes are used); returns how many it used.
  size_t Feed(std::span<const uint8_t> in);
  bool Done() const { return state_ == State::kDone; }
  // Once done: none for an accepted request, else the server's error
  // ("server reported code: %d, message: %s") or ErrCommandNotSupport.
  const Error& Err() const { return err_; }

 private:
  enum class State { kFirst, kHead, kMessage, kDone };
  State state_ = State::kFirst;
  uint8_t code_ = 0;
  size_t msgLen_ = 0;
  std::array<uint8_t, 2> head_{};
  size_t held_ = 0;
  std::string msg_;
  Error err_;
};

// --- streams ---

// The client stream over the AEAD stream (its upstream). Reads start with
// the server's reply; writes, Close, addresses and deadlines are the AEAD
// stream's. A reply read cut short (deadline, cancellation) resumes with
// the next Read.
class Snell final : public net::WrapperConn {
 public:
  explicit Snell(std::shared_ptr<shadowaead::Conn> conn) : WrapperConnOf(conn), aead_(std::move(conn)) {}

  // The reply first (once), then the data. After a refusal, the refusal's
  // error; later reads read the stream.
  Task<IoResult> Read(std::span<uint8_t> p) override;
  // An empty write writes nothing: only HalfClose ends a request.
  Task<IoResult> Write(std::span<const uint8_t> p) override;
  bool WriterReplaceable() const override { return true; }

  // The server's reply of the current request has been read.
  bool Reply() const { return reply_; }
  shadowaead::Conn& AEADConn() { return *aead_; }

 private:
  friend Task<Error> HalfClose(Snell& conn);
  friend class PoolConn;

  const std::shared_ptr<shadowaead::Conn> aead_;
  ReplyDecoder replyDecoder_;
  std::array<uint8_t, 256> buffer_{};
  bool reply_ = false;
  // Pooled: the previous request's end marker (an empty chunk from the
  // server) has not been read yet; what comes before it is the rest of
  // that request's answer.
  bool previousOpen_ = false;
};
using SnellPtr = std::shared_ptr<Snell>;

// The AEAD stream with the version's method over conn, as a Snell stream.
SnellPtr StreamConn(net::ConnPtr conn, std::span<const uint8_t> psk, int version);

// The request header, one write; ErrHostLength (nothing written) for a host
// of 0 or more than 255 bytes.
Task<Error> WriteHeader(net::Conn& conn, std::string_view host, uint16_t port, int version);
// The UDP header; versions below 3 fail with ErrUnsupportUDPVersion and
// write nothing.
Task<Error> WriteUDPHeader(net::Conn& conn, int version);
// The end of a request: an empty chunk. On success the next read takes a
// new reply.
Task<Error> HalfClose(Snell& conn);

// --- datagrams ---

// One server datagram at the start of b (the whole of one read).
struct ParsedPacket {
  AddrPort addr;
  std::span<const uint8_t> payload;
  Error err;  // ErrInsufficientUDPLength or ErrIPVersionInvalid
};
ParsedPacket ParsePacket(std::span<const uint8_t> b);

// The client datagram for addr carrying payload, into out (at least
// 1 + socks5::kMaxAddrLen + 1 + payload bytes); its length. addr not empty.
size_t PutPacket(std::span<uint8_t> out, const socks5::Addr& addr, std::span<const uint8_t> payload);

// payload to addr, one write per datagram; payloads of kMaxPacket bytes or
// more as several datagrams of at most kMaxPiece bytes. The count is the
// payload bytes sent, up to the failed write.
Task<IoResult> WritePacket(net::Conn& w, const socks5::Addr& addr, std::span<const uint8_t> payload);

struct ReadPacketResult {
  net::Addr addr;
  size_t n = 0;  // payload bytes copied into the buffer (cut to its size)
  Error err;
};
// One read of the stream, one datagram.
Task<ReadPacketResult> ReadPacket(net::Conn& r, std::span<uint8_t> buffer);

// Datagrams over a version 3 stream whose UDP header is written. Readers
// are serialised by one lock and writers by another.
class packetConn final : public net::StreamPacketConn {
 public:
  explicit packetConn(net::ConnPtr conn) : StreamPacketConn(std::move(conn)) {}

  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override;
  // addr must have a SOCKS form (ErrParseAddr otherwise).
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;

 private:
  AsyncMutex rMux_;
  AsyncMutex wMux_;
};
std::shared_ptr<packetConn> PacketConn(net::ConnPtr conn);

// --- the version 2 pool ---

class Pool;

// A pooled stream lent to one request. Its end goes back to the pool:
// CloseWrite sends the request's end marker (the peer sees the end of the
// request and the connection stays usable); Close sends it when CloseWrite
// did not, clears the read deadline and returns the stream to the pool, all
// in a task of its own. The server's end marker after the reply reads as
// ErrEOF. A stream that failed, or that had a read or write under way at
// Close, is closed instead of pooled; one that carried no request at all (a
// header refused before it was sent) goes back as it came, with no end
// marker.
class PoolConn final : public net::WrapperConn, public std::enable_shared_from_this<PoolConn> {
 public:
  PoolConn(SnellPtr snell, std::weak_ptr<Pool> pool) : WrapperConnOf(snell), snell_(std::move(snell)), pool_(std::move(pool)) {}

  Task<IoResult> Read(std::span<uint8_t> p) override;
  Task<IoResult> Write(std::span<const uint8_t> p) override;
  Error Close() override;
  Task<Error> AsyncClose() override;
  bool SupportsCloseWrite() const override { return true; }
  Error CloseWrite() override;

 private:
  Task<void> finish();
  Task<Error> endRequest();  // holds no lock; callers hold wmu_
  Task<IoResult> readOnce(std::span<uint8_t> p);

  const SnellPtr snell_;
  const std::weak_ptr<Pool> pool_;
  std::atomic<bool> closed_{false};
  AsyncMutex wmu_;  // user writes and the end marker
  // On the stream's executor:
  bool started_ = false;        // a request was written or read on this loan
  bool reading_ = false;
  bool writing_ = false;        // a user write under way
  bool endRequested_ = false;   // CloseWrite was called
  bool endSent_ = false;        // our end marker went out
  bool endSeen_ = false;        // the server's end marker was read
  bool broken_ = false;         // a read or write failed: never pool
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Use NewPool.
  explicit Pool(std::unique_ptr<pool::Pool<SnellPtr>> p) : pool_(std::move(p)) {}

  Task<Result<net::ConnPtr>> Get() { return GetContext(Context::Background()); }
  Task<Result<net::ConnPtr>> GetContext(ContextPtr ctx);
  // Ends the request on snell (HalfClose) and keeps it idle; closes it when
  // that fails.
  Task<void> Put(SnellPtr snell);

  size_t Idle() const { return pool_->Idle(); }

 private:
  friend class PoolConn;
  const std::unique_ptr<pool::Pool<SnellPtr>> pool_;
};

// At most 10 idle streams, each reused within 15000 ms of going idle; a
// stream discarded by the pool is closed, and so are the idle ones when the
// pool goes away. Ages on clock (null: the real clock).
std::shared_ptr<Pool> NewPool(pool::Factory<SnellPtr> factory, TimeSourcePtr clock = nullptr);

}  // namespace core::transport::snell
