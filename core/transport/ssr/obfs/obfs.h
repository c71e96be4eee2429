// The outermost layer of a ShadowsocksR connection: it disguises the stream
// as HTTP requests and responses, as random noise in front of the data, or
// as a resumed TLS 1.2 session. Nothing here encrypts; the stream cipher and
// the protocol layer above do.
//
// One Obfs per proxy (PickObfs), one wrapper per connection (StreamConn).
// The request builders and the readers of the server's replies are sans-I/O
// functions over byte spans; the connection wrappers only read, feed and
// write around them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/clock.h"
#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/wrapper.h"
#include "core/common/pool/buffer.h"
#include "core/common/pool/byte_buffer.h"
#include "core/common/sync.h"
#include "core/transport/ssr/tools/tools.h"

namespace core::transport::ssr::obfs {

// What one proxy's obfs is built from; read-only afterwards.
struct Base {
  std::string Host;          // the server address as configured
  uint16_t Port = 0;         // the server port
  std::vector<uint8_t> Key;  // the stream cipher's key
  int IVSize = 0;            // the stream cipher's IV size (0 for "none")
  std::string Param;         // obfs-param, may be empty
};

// Where an obfs draws its randomness and time from; null members take the
// defaults (the fast and the secure generator, the real clock). Tests fix
// them.
struct Sources {
  tools::RandomSourcePtr fast;
  tools::RandomSourcePtr secure;
  TimeSourcePtr clock;
};
// s with every null member replaced by its default.
Sources WithDefaultSources(Sources s);

class Obfs {
 public:
  virtual ~Obfs() = default;
  // Wraps a freshly dialled connection to the server.
  virtual net::ConnPtr StreamConn(net::ConnPtr c) = 0;
};
using ObfsPtr = std::shared_ptr<Obfs>;

using obfsCreator = std::function<ObfsPtr(const Base&, const Sources&)>;

struct obfsEntry {
  int overhead = 0;  // bytes per record the obfs adds
  obfsCreator New;
};

// Every obfs name and its entry; filled once, read only.
const std::vector<std::pair<std::string, obfsEntry>>& obfsRegistry();

struct PickedObfs {
  ObfsPtr obfs;
  int overhead = 0;
};

// The obfs of that exact (case-sensitive) name, or "Obfs <name> not
// supported".
Result<PickedObfs> PickObfs(std::string_view name, const Base& base, const Sources& sources = {});

// Each read from the server that goes through an obfs uses a buffer of this
// size.
inline constexpr size_t kReadBufferSize = 20480;

// --- http_simple and http_post ---

// Bytes of the first write that go into the URL: all of them unless
// n - iv_size - 30 > 64, else iv_size + 30 + r with r uniform in 0..64 from
// fast.
size_t HTTPHeadLen(size_t n, int iv_size, tools::RandomSource& fast);

// The host list and custom header that a parameter gives (host alone when
// the parameter is empty). In the header, line feeds and then the two
// characters backslash n become CR LF.
struct HTTPParam {
  std::vector<std::string> hosts;
  std::string custom_header;  // empty: none
};
HTTPParam ParseHTTPParam(std::string_view param, std::string_view host);

// The User-Agent texts a request without a custom header picks from.
std::span<const std::string_view> HTTPUserAgents();

// Appends the request carrying data, its first head_len bytes escaped into
// the URL: GET (or POST with a multipart boundary of 32 characters) with
// Host host, or host:port unless port is 80, the custom header when there is
// one, else the browser-like header lines with user_agent.
void PutHTTPRequest(pool::ByteBuffer& out, bool post, std::span<const uint8_t> data, size_t head_len,
                    std::string_view host, uint16_t port, std::string_view custom_header,
                    std::string_view user_agent, std::string_view boundary);

// Where the response header ends in b (the offset behind its "\r\n\r\n"),
// or nullopt when it does not end there.
std::optional<size_t> HTTPHeadEnd(std::span<const uint8_t> b);

class httpObfs final : public Obfs, public std::enable_shared_from_this<httpObfs> {
 public:
  httpObfs(Base base, bool post, Sources sources);
  net::ConnPtr StreamConn(net::ConnPtr c) override;

  const Base& base() const { return base_; }
  bool post() const { return post_; }
  const Sources& sources() const { return sources_; }
  const HTTPParam& param() const { return param_; }

 private:
  const Base base_;
  const bool post_;
  const Sources sources_;
  const HTTPParam param_;
};

class httpConn final : public net::WrapperConn {
 public:
  httpConn(net::ConnPtr c, std::shared_ptr<const httpObfs> obfs);
  Task<IoResult> Read(std::span<uint8_t> b) override;
  Task<IoResult> Write(std::span<const uint8_t> b) override;

 private:
  const std::shared_ptr<const httpObfs> obfs_;
  bool hasSentHeader_ = false;  // write side only
  bool hasRecvHeader_ = false;  // read side only
  pool::Buffer buf_;            // reply bytes behind the header not yet handed out
};

// --- random_head ---

// The head the first write sends: r + 4 bytes from fast (r uniform in
// 0..95), then 0xffffffff minus their CRC-32, little-endian; 8 to 103 bytes,
// whose CRC-32 is 0xffffffff.
std::vector<uint8_t> RandomHead(tools::RandomSource& fast);

class randomHead final : public Obfs, public std::enable_shared_from_this<randomHead> {
 public:
  randomHead(Base base, Sources sources);
  net::ConnPtr StreamConn(net::ConnPtr c) override;
  const Sources& sources() const { return sources_; }

 private:
  const Base base_;
  const Sources sources_;
};

class randomHeadConn final : public net::WrapperConn {
 public:
  randomHeadConn(net::ConnPtr c, std::shared_ptr<const randomHead> obfs);
  Task<IoResult> Read(std::span<uint8_t> b) override;
  Task<IoResult> Write(std::span<const uint8_t> b) override;

 private:
  const std::shared_ptr<const randomHead> obfs_;
  // The send state, which the read side also drives (the flush): under mu_.
  AsyncMutex mu_;
  bool hasSentHeader_ = false;
  bool rawTransSent_ = false;
  std::vector<uint8_t> buf_;  // written by the caller, not yet sent
  bool rawTransRecv_ = false;  // read side only
};


// --- tls1.2_ticket_auth and tls1.2_ticket_fastauth ---

struct authData {
  std::array<uint8_t, 32> clientID{};  // drawn once per proxy, the session id of every ClientHello
};

using TicketTag = std::array<uint8_t, 10>;

// The first 10 bytes of HMAC-SHA1 over data, keyed with key followed by
// client_id.
TicketTag TicketHmac(std::span<const uint8_t> key, std::span<const uint8_t, 32> client_id,
                     std::span<const uint8_t> data);

// The client random: the Unix time (4 bytes), 18 random bytes and the tag of
// those 22 bytes.
std::array<uint8_t, 32> packAuthData(std::span<const uint8_t> key, std::span<const uint8_t, 32> client_id,
                                     uint32_t unix_time, std::span<const uint8_t, 18> random);
// The server_name extension for host (an empty name when host is empty).
void packSNIData(pool::ByteBuffer& out, std::string_view host);
// The session_ticket extension holding ticket.
void packTicketBuf(pool::ByteBuffer& out, std::span<const uint8_t> ticket);
// One application-data record carrying payload (at most 65535 bytes).
void packData(pool::ByteBuffer& out, std::span<const uint8_t> payload);

// The name the ClientHello carries: param, else host; empty when that text
// ends in a decimal digit (an address), else one of its comma-separated
// parts, chosen with fast.
std::string getHost(std::string_view param, std::string_view host, tools::RandomSource& fast);

// Bytes of the ClientHello for a name of n bytes and a ticket of t bytes.
constexpr size_t TicketClientHelloLen(size_t n, size_t t) { return 191 + n + t; }
// Appends the whole ClientHello record. Fails when the name does not fit.
Error PutTicketClientHello(pool::ByteBuffer& out, std::span<const uint8_t, 32> auth, std::span<const uint8_t, 32> client_id,
                           std::string_view host, std::span<const uint8_t> ticket);

// Checks the server's reply to the ClientHello (one read's bytes): at least
// 76 bytes, the server random's tag and the tag over all but its last 10
// bytes, compared in constant time.
Error CheckTicketServerReply(std::span<const uint8_t> reply, std::span<const uint8_t> key,
                             std::span<const uint8_t, 32> client_id);

// Appends the finish: the change_cipher_spec record and a 32-byte handshake
// record of 22 random bytes and the tag of everything before it.
void PutTicketFinish(pool::ByteBuffer& out, std::span<const uint8_t> key, std::span<const uint8_t, 32> client_id,
                     std::span<const uint8_t, 22> random);

// Sizes of the application-data records a write of n bytes goes out in
// after the handshake: while more than 2048 bytes remain, min(remaining,
// 100 + r) with r uniform in 0..4095 from fast; the rest as the last one.
std::vector<size_t> TicketRecordSizes(size_t n, tools::RandomSource& fast);

// Unpacks the application-data records the server sends after the
// handshake. Whole records' payloads become readable; a partial record is
// kept until the rest comes.
class TicketRecordDecoder {
 public:
  // Takes bytes from the server. A record that does not start 0x17 0x03
  // 0x03 drops every byte not yet decoded and fails with "tls1.2_ticket_auth
  // incorrect magic number"; payloads decoded before it stay readable.
  Error Feed(std::span<const uint8_t> in);
  // Moves decoded payload bytes into out; returns how many.
  size_t Take(std::span<uint8_t> out);
  size_t Decoded() const { return decoded_.size() - decoded_off_; }
  // Bytes of a record that is not complete yet.
  size_t Pending() const { return under_.size(); }

 private:
  std::vector<uint8_t> decoded_;
  size_t decoded_off_ = 0;
  std::vector<uint8_t> under_;  // underDecoded
};

extern const Error ErrTicketTooShort;     // "tls1.2_ticket_auth too short data"
extern const Error ErrTicketHmac;         // "tls1.2_ticket_auth hmac verifying failed"
extern const Error ErrTicketMagicNumber;  // "tls1.2_ticket_auth incorrect magic number"

class tls12Ticket final : public Obfs, public std::enable_shared_from_this<tls12Ticket> {
 public:
  tls12Ticket(Base base, Sources sources);
  net::ConnPtr StreamConn(net::ConnPtr c) override;

  const Base& base() const { return base_; }
  const Sources& sources() const { return sources_; }
  const authData& auth() const { return auth_; }
  // The tag of data under this proxy's key and clientID.
  TicketTag hmacSHA1(std::span<const uint8_t> data) const;

 private:
  const Base base_;
  const Sources sources_;
  authData auth_;
};

class tls12TicketConn final : public net::WrapperConn {
 public:
  tls12TicketConn(net::ConnPtr c, std::shared_ptr<const tls12Ticket> obfs);
  Task<IoResult> Read(std::span<uint8_t> b) override;
  Task<IoResult> Write(std::span<const uint8_t> b) override;

 private:
  const std::shared_ptr<const tls12Ticket> obfs_;
  // The send state, which the read side also drives (the finish): under mu_.
  AsyncMutex mu_;
  int handshakeStatus_ = 0;  // 0 nothing sent, 1 ClientHello sent, 8 finished
  pool::ByteBuffer sendBuf_;  // records waiting for the end of the handshake
  // Read side only.
  bool recvHandshakeDone_ = false;  // the server's reply was verified
  TicketRecordDecoder records_;     // decoded and underDecoded
};

}  // namespace core::transport::ssr::obfs
