// Disguises of a proxy stream as plain HTTP or as TLS. Neither encrypts
// anything: the protocol inside (Shadowsocks, Snell) does.
//
// HTTPObfs: the first write goes out as the body of a fake WebSocket upgrade
// request; the first reads skip the reply's header. After that both
// directions pass bytes unchanged.
//
// TLSObfs: the first write travels as the session ticket of a fake TLS 1.2
// ClientHello, later writes as application-data records of at most 16384
// bytes each; reads skip the server's opening records (105 bytes) and then
// each record's type and version, and deliver the records' payloads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/common/net/conn.h"
#include "core/common/net/full_reader.h"
#include "core/common/net/wrapper.h"
#include "core/common/pool/buffer.h"

namespace core::transport::simple_obfs {

// The most reply bytes (header and the data behind it) the first read of
// HTTPObfs gathers while it looks for the end of the header.
inline constexpr size_t kHTTPReplyBuffer = 20480;
// Payload bytes per outgoing TLS record.
inline constexpr size_t kTLSMaxPiece = 16384;
// Bytes of the server's first flight that the first TLS read drops, and the
// type and version of each later record.
inline constexpr size_t kTLSFirstSkip = 105;
inline constexpr size_t kTLSRecordSkip = 3;

// The fake upgrade request carrying body: "GET / HTTP/1.1", then Host (host
// alone when port is "80", else host:port), User-Agent curl/7.<ua_minor>.
// <ua_patch>, Content-Length (none for an empty body), Connection: Upgrade,
// Sec-Websocket-Key (the 16 key bytes, URL-safe base64 with padding),
// Upgrade: websocket, a blank line and body. Fails when "http://<host>/" is
// no valid URL or the Host value holds a control character or a space.
Result<std::string> BuildHTTPRequest(std::string_view host, std::string_view port, std::span<const uint8_t> body,
                                     std::span<const uint8_t, 16> key, int ua_minor, int ua_patch);

class HTTPObfs final : public net::WrapperConn {
 public:
  // port: the proxy server's port, as text.
  HTTPObfs(net::ConnPtr conn, std::string host, std::string port);

  Task<IoResult> Read(std::span<uint8_t> b) override;
  Task<IoResult> Write(std::span<const uint8_t> b) override;

 private:
  const std::string host_, port_;
  // While first_response_: the reply bytes gathered so far. After it: data
  // behind the header not yet handed out (null once used up).
  pool::Buffer buf_;
  bool first_request_ = true;   // write side only
  bool first_response_ = true;  // read side only
};

// Length of the ClientHello carrying a ticket of d bytes for a server name of
// s bytes.
constexpr size_t TLSClientHelloLen(size_t d, size_t s) { return 217 + d + s; }

// Writes the ClientHello into out (TLSClientHelloLen bytes): record and
// handshake headers, version 1.2, `unix_time`, `random` (28 bytes), a 32-byte
// `session_id`, the fixed cipher suites, `ticket` in the session ticket
// extension, `server` in the server name extension and the fixed point
// formats, groups, signature algorithms, encrypt-then-MAC and extended master
// secret extensions. Fails when the lengths do not fit their 16-bit fields.
Error PutTLSClientHello(std::span<uint8_t> out, std::span<const uint8_t> ticket, std::string_view server,
                        uint32_t unix_time, std::span<const uint8_t, 28> random,
                        std::span<const uint8_t, 32> session_id);

class TLSObfs final : public net::WrapperConn {
 public:
  // server: the name placed in the ClientHello.
  TLSObfs(net::ConnPtr conn, std::string server);

  Task<IoResult> Read(std::span<uint8_t> b) override;
  Task<IoResult> Write(std::span<const uint8_t> b) override;

 private:
  Task<Error> WritePiece(std::span<const uint8_t> p);

  const std::string server_;
  bool first_request_ = true;  // write side only
  // Read side: what is skipped before a record's length, and the length.
  uint8_t head_buf_[kTLSFirstSkip + 2] = {};
  net::FullReader head_{head_buf_};
  bool first_response_ = true;
  size_t remain_ = 0;  // payload bytes of the current record not yet delivered
};

}  // namespace core::transport::simple_obfs
