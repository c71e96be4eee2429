// UDP over one stream: the XUDP client connection (Mux.Cool frames of one
// session that carry each datagram's own address) and the packet-addr codec
// (the address in front of each datagram inside a length-prefixed record).
//
// XUDP frame: a 2-byte big-endian metadata length, the metadata, then, when
// its option has the data bit, a 2-byte length and the payload. Metadata:
// session id (2 bytes, 0), status (1 new, 2 keep, 3 end, 4 keep-alive),
// option (bit 0: data follows), and for UDP frames the network (2), the port
// (2 bytes) and the address (1 IPv4 + 4 bytes, 2 a name with its length
// byte, 3 IPv6 + 16 bytes). The first frame a client sends is "new" and ends
// its metadata with the 8-byte global id; the others are "keep".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/net/wrapper.h"

namespace core::transport::vmess {

inline constexpr uint8_t kMuxStatusNew = 1;
inline constexpr uint8_t kMuxStatusKeep = 2;
inline constexpr uint8_t kMuxStatusEnd = 3;
inline constexpr uint8_t kMuxStatusKeepAlive = 4;
inline constexpr uint8_t kMuxOptionData = 1;
inline constexpr uint8_t kMuxOptionError = 2;
inline constexpr uint8_t kMuxNetworkTCP = 1;
inline constexpr uint8_t kMuxNetworkUDP = 2;
// The most a frame's metadata may hold.
inline constexpr size_t kMuxMaxMeta = 512;

// The destination of a VLESS request whose datagrams carry packet-addr
// headers (port 443).
inline constexpr std::string_view kPacketAddrMagicHost = "sp.packet-addr.v2fly.arpa";

extern const Error ErrXUDPFrame;  // "xudp: bad frame"

// The address of a datagram in the VLESS/Mux form (type, address, and the
// port in front for Mux); nullopt for an address it cannot hold.
std::optional<std::vector<uint8_t>> EncodeMuxAddr(const net::Addr& addr);
// Parses [port][type][address] at the start of p; consumed bytes in *used.
std::optional<net::Addr> DecodeMuxAddr(std::span<const uint8_t> p, size_t* used);

// The metadata of one Mux.Cool frame. A New frame names the network and
// target of its sub-connection; a UDP frame of any status may name the
// address of its datagram (XUDP, and replies to UDP sub-connections); a New
// UDP frame may end with the client's 8-byte global id.
struct MuxMeta {
  uint16_t SessionID = 0;
  uint8_t Status = 0;
  uint8_t Option = 0;
  uint8_t Network = 0;  // kMuxNetworkTCP or kMuxNetworkUDP; 0 when the frame names none
  net::Addr Target;     // with Network: "tcp" or "udp" by it
  std::optional<std::array<uint8_t, 8>> GlobalID;
};

// Parses a frame's metadata (what follows its length). nullopt when it is
// shorter than 4 bytes, or a New frame names no target, an unknown network
// or a malformed address (an empty name among them). Bytes past what is understood are ignored, as
// peers of other versions may add some.
std::optional<MuxMeta> ParseMuxMeta(std::span<const uint8_t> meta);
// Appends one whole frame: the metadata (with the network and target when
// Network is set, then the global id when present) and, when the option has
// the data bit, the data with its length. ErrXUDPFrame for a target that has
// no Mux form or data over 65535 bytes; out is then unchanged.
Error AppendMuxFrame(std::vector<uint8_t>& out, const MuxMeta& meta, std::span<const uint8_t> data = {});

// XUDP frames, without I/O. The decoder holds the frame in progress: a
// feeder either reads into Space() (exactly the bytes the piece in progress
// still needs, so nothing past the frame is taken) and calls Commit, or hands
// bytes to Feed, which copies what it can take.
class XUDPDecoder {
 public:
  struct Frame {
    uint8_t status = 0;
    bool has_data = false;               // the option's data bit
    std::span<const uint8_t> meta;       // session id, status, option, then the rest
    std::span<const uint8_t> data;       // the payload (empty without the data bit)
  };
  struct Out {
    size_t used = 0;              // bytes taken (Feed only)
    std::optional<Frame> frame;   // a whole frame, valid until the next Space, Commit or Feed
    Error err;                    // ErrXUDPFrame; every later call returns it too
  };

  // Where the next bytes go; Need() bytes long, empty only after an error.
  std::span<uint8_t> Space();
  size_t Need() const;
  // n bytes were written to the front of Space().
  Out Commit(size_t n);
  Out Feed(std::span<const uint8_t> in);
  // What the stream ending here means: ErrEOF between frames, else
  // ErrUnexpectedEOF.
  Error EndOfStream() const;

 private:
  enum class State { kMetaLen, kMeta, kDataLen, kData, kFailed };

  State state_ = State::kMetaLen;
  std::array<uint8_t, 2 + kMuxMaxMeta + 2> head_{};
  size_t held_ = 0;  // bytes in head_, or in data_ while kData
  size_t meta_len_ = 0;
  std::vector<uint8_t> data_;
};

// One XUDP session over stream: WriteTo sends each datagram with its
// destination, ReadFrom returns each datagram with its source. A datagram
// longer than the read buffer is cut to it. Writes are one stream write per
// datagram; one writer at a time (wrap it in packet::ThreadSafePacketConn).
class XUDPConn final : public net::StreamPacketConn {
 public:
  // dest answers for frames that carry no address.
  XUDPConn(net::ConnPtr stream, net::Addr dest, std::array<uint8_t, 8> globalID);

  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override;
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;

 private:
  const net::Addr dest_;
  const std::array<uint8_t, 8> globalID_;
  bool sentNew_ = false;

  // The frame being read; kept across an interrupted read.
  XUDPDecoder frames_;
};

// The packet-addr form of a datagram: address type (1 IPv4, 2 IPv6), the
// address, the big-endian port, then the payload. Only IP addresses.
std::optional<std::vector<uint8_t>> EncodePacketAddr(const net::Addr& addr, std::span<const uint8_t> payload);
// The address and the offset of the payload; nullopt for a malformed record.
std::optional<std::pair<net::Addr, size_t>> DecodePacketAddr(std::span<const uint8_t> record);

// Datagrams in the packet-addr form over a packet connection (records of a
// stream, one datagram each).
class PacketAddrConn final : public net::WrapperPacketConn {
 public:
  using WrapperPacketConnOf::WrapperPacketConnOf;

  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override;
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;

 private:
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(65535);
};

extern const Error ErrPacketAddr;  // "packetaddr: bad address"

}  // namespace core::transport::vmess
