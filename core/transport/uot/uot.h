// UDP over TCP: datagrams carried inside one stream, as proxies that speak
// only streams (Shadowsocks servers among them) accept them when the
// stream's destination is one of two magic names.
//
// Addresses on the wire: a type byte (0x00 IPv4, 0x01 IPv6, 0x02 name), the
// address (4 or 16 bytes, or a length byte and the name), the big-endian
// port.
//
//   version 1 (legacy magic name): every datagram is
//       address | length(2) | payload
//   version 2 (magic name): the stream opens with a request
//       is-connect(1) | address
//   then, with is-connect 0, datagrams as in version 1; with is-connect 1
//   each datagram is length(2) | payload, all to and from the request's
//   address.
//
// The codec is sans-I/O (Encode*, Decoder); Conn is the packet connection
// over a stream for the client and the server side alike.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/net/addr.h"
#include "core/common/net/wrapper.h"

namespace core::transport::uot {

inline constexpr uint8_t Version = 2;
inline constexpr uint8_t LegacyVersion = 1;
inline constexpr std::string_view MagicAddress = "sp.v2.udp-over-tcp.arpa";
inline constexpr std::string_view LegacyMagicAddress = "sp.udp-over-tcp.arpa";
// The largest payload one datagram frame can carry.
inline constexpr size_t kMaxPayload = 65535;

// A frame or request that cannot be read: "uot: bad frame".
extern const Error ErrBadFrame;
// A datagram the framing cannot carry (too long, no address): "uot: datagram not encodable".
extern const Error ErrNotEncodable;

// The magic name a client dials for a version: 1 the legacy one, 0 and 2
// the version 2 one.
std::string_view MagicAddressFor(int version);
// The version a destination name selects: 1, 2, or 0 for any other name.
int VersionOfMagicAddress(std::string_view host);

struct Request {
  bool IsConnect = false;
  net::Addr Destination;
};

// Appends the address (IP or name address; a name longer than 255 bytes
// fails) to out.
Error AppendAddr(std::vector<uint8_t>& out, const net::Addr& addr);
// The version 2 request.
Result<std::vector<uint8_t>> EncodeRequest(const Request& request);
// One datagram frame; with_addr false gives the connect-mode frame.
Error AppendPacket(std::vector<uint8_t>& out, const net::Addr& addr, std::span<const uint8_t> payload,
                   bool with_addr);

// Frames of one direction without I/O. A feeder reads into Space() (exactly
// what the piece in progress still needs, so nothing past a frame is taken)
// and calls Commit, or hands bytes to Feed, which copies what it can take.
class Decoder {
 public:
  enum class Framing {
    kAddressed,   // datagrams with their addresses (version 1, version 2 not connected)
    kConnected,   // datagrams without addresses (version 2 connected)
    kRequest,     // the version 2 request first, then as it says
  };
  struct Packet {
    std::optional<net::Addr> addr;      // none in connect mode
    std::span<const uint8_t> payload;   // valid until the next Space, Commit or Feed
  };
  struct Out {
    size_t used = 0;                 // bytes taken (Feed only)
    std::optional<Request> request;  // the request, once whole
    std::optional<Packet> packet;    // a whole datagram
    Error err;                       // ErrBadFrame; every later call returns it too
  };

  explicit Decoder(Framing framing);

  size_t Need() const;
  // Where the next bytes go; Need() bytes long, empty only after an error.
  std::span<uint8_t> Space();
  // n bytes were written to the front of Space().
  Out Commit(size_t n);
  Out Feed(std::span<const uint8_t> in);
  // What the stream ending here means: ErrEOF between frames, else
  // ErrUnexpectedEOF.
  Error EndOfStream() const;

 private:
  enum class State { kConnect, kType, kNameLen, kAddr, kLength, kData, kFailed };
  void StartFrame();
  Out Fail();

  State state_;
  bool connected_ = false;
  bool request_ = false;   // the frame in progress is the request
  std::array<uint8_t, 1 + 1 + 1 + 255 + 2 + 2> head_{};
  size_t held_ = 0;        // bytes in head_, or in data_ while kData
  size_t head_need_ = 0;   // bytes of head_ the current state completes at
  size_t addr_at_ = 0;     // where the address starts in head_
  std::vector<uint8_t> data_;
};

// The address that starts at b (type byte first) and the bytes it took;
// none when b does not hold a whole valid one.
std::optional<net::Addr> ParseAddr(std::span<const uint8_t> b, size_t* used);

// Datagrams over one stream. A client passes its version and request: for
// version 2 the request leaves in the same write as the first datagram.
// A server passes the version its magic name chose and no request: for
// version 2 the request is read ahead of the first datagram (its failure
// reads "read UoT request: <cause>"). A datagram longer than the read buffer
// is cut to it. Writes are one stream write per datagram; one reader and one
// writer at a time.
class Conn final : public net::StreamPacketConn {
 public:
  static std::shared_ptr<Conn> NewClient(net::ConnPtr stream, int version, Request request);
  static std::shared_ptr<Conn> NewServer(net::ConnPtr stream, int version);

  Conn(net::ConnPtr stream, bool server, int version, Request request);

  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override;
  // In connect mode the address is ignored.
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;

  // Server, version 2: reads the request if it was not read yet.
  Task<Result<Request>> ReadRequest();

 private:
  Task<Error> readRequest();

  const bool server_;
  const int version_;
  Request request_;
  bool request_pending_;  // client: still to send; server: still to read
  Decoder dec_;
  Error req_err_;
};

}  // namespace core::transport::uot
