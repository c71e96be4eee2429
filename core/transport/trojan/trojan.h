// The Trojan client: a TLS (or WebSocket over TLS) stream to the server, a
// request header that proves the password by its SHA-224 digest and names the
// destination, then the proxied bytes. UDP datagrams travel inside the same
// stream, each framed with its address and length.
//
// Request header (one write, before any payload):
//   hex SHA-224 of the password (56) | CRLF | command (1) | SOCKS address | CRLF
// UDP frame (both directions):
//   SOCKS address | length (2, big-endian, at most 8192) | CRLF | payload
// The server sends no response header.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/context.h"
#include "core/common/convert/util.h"
#include "core/common/net/conn.h"
#include "core/common/net/full_reader.h"
#include "core/common/net/wrapper.h"
#include "core/common/socks5_addr.h"
#include "core/component/tls/reality/reality.h"

namespace core::transport::trojan {

inline constexpr uint8_t CommandTCP = 1;
inline constexpr uint8_t CommandUDP = 3;

// The largest payload of one UDP frame; longer datagrams go as several.
inline constexpr size_t maxLength = 8192;

// Offered when Option::ALPN is empty.
inline const std::vector<std::string> defaultALPN = {"h2", "http/1.1"};
inline const std::vector<std::string> defaultWebsocketALPN = {"http/1.1"};

// The texts of the UDP frame reads.
extern const Error ErrReadAddr;      // "read addr error"
extern const Error ErrParseAddr;     // "parse addr error": a frame addressed by name
extern const Error ErrReadLength;    // "read length error"
extern const Error ErrPacketInvalid; // "packet invalid": a length above maxLength
extern const Error ErrReadCRLF;      // "read crlf error"
extern const Error ErrReadPacket;    // "read packet error"
// WriteTo to an address that has no SOCKS form.
extern const Error ErrBadDestination;  // "trojan: invalid destination address"

struct Option {
  std::string Password;
  std::vector<std::string> ALPN;  // empty: the default list
  std::string ServerName;
  bool SkipCertVerify = false;
  std::string Fingerprint;        // certificate pin
  std::string ClientFingerprint;  // browser ClientHello name
  std::optional<tls::reality::RealityConfig> Reality;
};

struct WebsocketOption {
  std::string Host;  // the server name from sni, else the server host
  std::string Port;
  std::string Path;
  convert::Header Headers;  // canonical keys, one value each
};

// The lowercase hexadecimal SHA-224 digest of b (56 characters).
std::string hexSha224(std::span<const uint8_t> b);

// --- UDP frames ---

// The frame head at the start of b, without I/O: `need` > 0 is the exact
// count of bytes still missing and `short_err` the error to report when the
// stream ends there; `err` refuses the head; otherwise `addr`, `length` and
// `size` (the head's bytes) describe the frame.
struct FrameHead {
  size_t need = 0;
  Error short_err;
  Error err;
  socks5::Addr addr;
  size_t length = 0;
  size_t size = 0;
};
FrameHead ParseFrameHead(std::span<const uint8_t> b);

inline constexpr size_t kMaxFrameHeadLen = socks5::kMaxAddrLen + 4;

// Reads one frame head, resuming after an interruption (deadline, Close):
// what was read stays here and the next ReadHead goes on from it. Any other
// failure is final and reported with the frame texts above.
class FrameHeadReader {
 public:
  Task<Error> ReadHead(net::Conn& r);
  // The head read last, valid after a ReadHead without error.
  const socks5::Addr& Addr() const { return addr_; }
  size_t Length() const { return length_; }

 private:
  std::array<uint8_t, kMaxFrameHeadLen> buf_{};
  net::FullReader reader_{buf_};
  socks5::Addr addr_;
  size_t length_ = 0;
};

// Writes payload to addr as frames of at most maxLength bytes, each in one
// write. The count is the payload length, or the bytes of the frames written
// before an error. An empty payload is one empty frame.
Task<IoResult> WritePacket(net::Conn& w, const socks5::Addr& addr, std::span<const uint8_t> payload);

struct ReadPacketResult {
  socks5::Addr addr;
  size_t n = 0;       // payload bytes read into the buffer
  size_t remain = 0;  // payload bytes of the frame still in the stream
  Error err;
};
// Reads one frame head and as much of its payload as fits buf, one-shot (a
// failure leaves the stream where it stopped).
Task<ReadPacketResult> ReadPacket(net::Conn& r, std::span<uint8_t> buf);

// Datagrams inside a Trojan stream whose header (CommandUDP) is written. A
// datagram longer than the reader's buffer comes in several reads, each
// filled as far as the rest allows and all with the datagram's address.
// Reads interrupted by a deadline or Close resume where they stopped; any
// other read failure ends the connection's reading (the stream is no longer
// at a frame boundary). One reader and one writer at a time.
class PacketConn final : public net::StreamPacketConn {
 public:
  using StreamPacketConn::StreamPacketConn;

  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override;
  // Zero-copy: the payload lands in a pooled 16384-byte buffer.
  Task<net::WaitReadResult> WaitReadFrom() override;
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;
  // The frame head goes into b's front room when it has enough (one frame,
  // no copy); otherwise as WriteTo.
  Task<Error> WritePacket(pool::Buffer b, const net::Addr& dest) override;
  size_t FrontHeadroom() const override { return kMaxFrameHeadLen; }

 private:
  // Reads the next frame head (when no datagram is under way) and starts a
  // piece of at most `room` payload bytes into piece_.
  Task<Error> nextPiece(size_t room);
  // Completes the piece under way.
  Task<Error> fillPiece();
  // A final error is kept; an interruption is passed on as it is.
  Error fail(Error err);

  Error err_;  // final: every later read returns it
  FrameHeadReader head_;
  net::Addr rAddr_;   // address of the datagram under way
  size_t remain_ = 0; // its payload bytes not yet in a piece
  // The piece being read (payload bytes in FreeBytes until filled) or
  // delivered (Bytes(), handed out from the front).
  pool::Buffer piece_;
  size_t pieceLen_ = 0;
  bool filling_ = false;
  net::FullReader pieceReader_;
};

class Trojan {
 public:
  explicit Trojan(Option option);

  const Option& option() const { return option_; }
  const std::string& hexPassword() const { return hexPassword_; }

  // The TLS (fingerprinted, or REALITY) connection over conn. The handshake
  // has a 5-second limit of its own; ctx does not shorten or cancel it. On
  // error the caller closes conn.
  Task<Result<net::ConnPtr>> StreamConn(ContextPtr ctx, net::ConnPtr conn) const;

  // A WebSocket stream over TLS (wss) over conn: ALPN from the option or
  // http/1.1, the option's server name, skip-verify and certificate pin, no
  // core root pool. On error the caller closes conn.
  Task<Result<net::ConnPtr>> StreamWebsocketConn(ContextPtr ctx, net::ConnPtr conn,
                                                 const WebsocketOption& wsOptions) const;

  // The request header in one write.
  Task<Error> WriteHeader(net::Conn& w, uint8_t command, std::span<const uint8_t> socks5Addr) const;

  // Datagrams over a stream whose CommandUDP header is written.
  std::shared_ptr<trojan::PacketConn> PacketConn(net::ConnPtr conn) const;

 private:
  Option option_;
  std::string hexPassword_;
};

}  // namespace core::transport::trojan
