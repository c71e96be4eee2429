// The VMess client: one established stream (TCP, TLS, WebSocket, HTTP/2,
// gRPC ...) becomes a connection to one destination (TCP), a datagram
// connection to one destination (UDP, one chunk per datagram), or an XUDP
// session (the Mux command carrying XUDP frames). The request header is
// written at once or held back until the first write; the response header
// is read by the first read.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/common/net/wrapper.h"
#include "core/transport/vmess/vmess.h"

namespace core::transport::vmess {

struct ClientOptions {
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  // The clock of the auth timestamp; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> Now;
};

class Client;

// One request's stream, on either side. A client's seals the request body
// after the request header and opens the response; a server's (made by the
// service once it has read the request header) opens the request body and
// seals the response body after the response header.
class Conn final : public net::WrapperConn {
 public:
  Conn(net::ConnPtr up, std::shared_ptr<const Client> client, uint8_t command, Destination dst, bool packet);

  // The server side of a decoded request: response is the response header
  // as it goes on the wire (sent with the first write, or by WriteHeader),
  // respStream the legacy response stream it was sealed with (the body goes
  // on with it for security aes-128-cfb; null for an AEAD header), leftover
  // the bytes read past the request header.
  struct ServerSide {
    RequestHeader request;
    bool aead = true;
    std::vector<uint8_t> response;
    std::unique_ptr<CFBStream> respStream;
    std::span<const uint8_t> leftover;
  };
  Conn(net::ConnPtr up, ServerSide side);

  // Writes the request header (a server: the response header) alone.
  Task<Error> WriteHeader();

  Task<IoResult> Read(std::span<uint8_t> p) override;
  Task<IoResult> Write(std::span<const uint8_t> p) override;
  // One chunk each: a datagram of a UDP request. A datagram longer than p is
  // cut to it.
  Task<IoResult> ReadChunk(std::span<uint8_t> p);
  Task<IoResult> WriteChunk(std::span<const uint8_t> p);

  // The end of the body is a chunk of its own: no half-close below it.
  bool SupportsCloseWrite() const override { return false; }
  Error CloseWrite() override { return Close(); }
  std::optional<bool> NeedHandshake() const override { return !header_sent_; }
  // Security "zero" passes the body unchanged once the headers are done.
  bool ReaderReplaceable() const override { return raw_ && resp_done_ && r_ == w_; }
  bool WriterReplaceable() const override { return raw_ && header_sent_; }

  const RequestHeader& Request() const { return req_; }

 private:
  // Seals p as chunks (one_chunk: as one chunk, a datagram), the request
  // header first when it is still due; one upstream write per batch.
  Task<IoResult> send(std::span<const uint8_t> p, bool one_chunk);
  // Until at least n bytes are buffered past r_.
  Task<Error> fill(size_t n);
  Task<Error> readResponse();
  // Body bytes into p: the rest of a chunk is kept for the next reads, or,
  // with one_chunk (a datagram), dropped.
  Task<IoResult> readBody(std::span<uint8_t> p, bool one_chunk);

  std::shared_ptr<const Client> client_;  // null on a server
  std::vector<uint8_t> server_head_;      // a server's response header
  RequestHeader req_;
  const bool aead_;
  const bool packet_;
  const bool raw_;
  bool header_sent_ = false;
  ChunkSealer sealer_;
  std::vector<uint8_t> wbuf_;

  // Read side.
  Key16 resp_key_{}, resp_iv_{};
  bool resp_done_ = false;
  bool eof_ = false;
  std::unique_ptr<CFBStream> resp_cfb_;  // legacy header
  size_t hdr_plain_ = 0;                 // legacy header bytes decrypted so far
  std::optional<ChunkOpener> opener_;
  std::vector<uint8_t> in_;
  size_t r_ = 0, w_ = 0, fresh_ = 0;
  std::span<uint8_t> pending_;  // opened payload not yet handed out
};

// Datagrams of a UDP request, each one chunk; every datagram read reports
// the request's destination.
class PacketConn final : public net::StreamPacketConn {
 public:
  PacketConn(std::shared_ptr<Conn> conn, net::Addr dst) : StreamPacketConn(conn), conn_(std::move(conn)), dst_(std::move(dst)) {}
  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override;
  // The address is ignored: the request names the one destination.
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;

 private:
  std::shared_ptr<Conn> conn_;
  net::Addr dst_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // uuid: any text (a non-UUID maps to its name-based UUID); security: one of
  // the lower-case names; alterId > 0 selects the legacy header.
  static Result<std::shared_ptr<Client>> NewClient(std::string_view uuid, std::string_view security, int alterId,
                                                   ClientOptions options = {});

  // A request of any command (dst is not sent for kCommandMux); UDP requests
  // carry one datagram per chunk (ReadChunk, WriteChunk).
  Task<Result<std::shared_ptr<Conn>>> DialRequest(net::ConnPtr stream, uint8_t command, Destination dst,
                                                  bool early) const;
  // The TCP connection to dst over stream. early: the header waits for the
  // first write; otherwise it is written now and its error returned.
  Task<Result<std::shared_ptr<Conn>>> DialConn(net::ConnPtr stream, Destination dst, bool early) const;
  // A UDP packet connection to dst (an IP or domain address).
  Task<Result<net::PacketConnPtr>> DialPacketConn(net::ConnPtr stream, const net::Addr& dst, bool early) const;
  // An XUDP session: the Mux command, frames to and from any address.
  Task<Result<net::PacketConnPtr>> DialXUDPPacketConn(net::ConnPtr stream, const net::Addr& dst,
                                                      std::array<uint8_t, 8> globalID, bool early) const;

  // The option bits and the wire security of a request.
  uint8_t RequestOption(bool packet) const;
  Security WireSecurity(bool packet) const;
  // The request header as it goes on the wire (auth, sealed header).
  std::vector<uint8_t> SealHeader(const RequestHeader& h) const;
  bool AEAD() const { return alter_.empty(); }
  const Key16& ID() const { return id_; }
  Security Sec() const { return sec_; }

 private:
  Key16 id_{};
  Key16 cmdKey_{};
  std::vector<Key16> alter_;
  Security sec_ = Security::kAES128GCM;
  ClientOptions opts_;
};

}  // namespace core::transport::vmess
