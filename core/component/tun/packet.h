// The packet layer of the TUN stack, sans-I/O: IPv4 and IPv6 headers (with
// options, extension headers and fragments), TCP and UDP headers, full and
// incremental Internet checksums, address rewriting, bounded fragment
// reassembly and the building of UDP replies (fragmented above the MTU) and
// TCP resets. Everything works on byte spans the caller owns; nothing here
// reads or writes a device.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "core/common/netip.h"

namespace core::tun::packet {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpAck = 0x10;

enum class Status {
  kOk,
  kTruncated,     // shorter than a header says
  kBadVersion,    // neither IPv4 nor IPv6
  kBadHeader,     // a header field out of range
};

// An address as the packet carries it: 4 or 16 bytes.
struct IP {
  std::array<uint8_t, 16> b{};
  uint8_t len = 0;

  static IP Of(std::span<const uint8_t> bytes);
  static IP Of(const IPAddr& a);
  IPAddr ToAddr() const;
  std::span<const uint8_t> Bytes() const { return {b.data(), len}; }
  friend bool operator==(const IP&, const IP&) = default;
};

struct Endpoint {
  IP ip;
  uint16_t port = 0;
  AddrPort ToAddrPort() const { return AddrPort(ip.ToAddr(), port); }
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The IP layer of one packet.
struct IPHeader {
  int version = 0;           // 4 or 6
  size_t header_len = 0;     // bytes before the transport header (IPv4 options, IPv6 extension headers)
  size_t total_len = 0;      // the packet's length by its header (<= the bytes given)
  uint8_t protocol = 0;      // the transport protocol after any extension headers
  IP src;
  IP dst;
  // Fragments: a packet is one when its offset is non-zero or more follow.
  bool fragment = false;
  uint32_t frag_id = 0;
  size_t frag_offset = 0;    // bytes
  bool more_fragments = false;
  // IPv6 only: where the fragment header starts (the unfragmentable part
  // ends there) and where the next-header byte that names it is.
  size_t frag_header_off = 0;
  size_t next_header_byte = 0;
};

// Parses the IP header(s) of packet. The payload of a fragment is
// packet[header_len, total_len).
Status ParseIP(std::span<const uint8_t> packet, IPHeader* out);

struct TcpHeader {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  size_t header_len = 0;
};
// l4: the transport bytes of a whole (not fragmented) packet.
Status ParseTcp(std::span<const uint8_t> l4, TcpHeader* out);

struct UdpHeader {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  size_t payload_len = 0;   // by the UDP length field (bounded by l4)
};
Status ParseUdp(std::span<const uint8_t> l4, UdpHeader* out);

// The Internet checksum: Sum adds 16-bit big-endian words (an odd last byte
// padded with zero) to sum; Fold folds and complements.
uint32_t Sum(std::span<const uint8_t> data, uint32_t sum = 0);
uint16_t Fold(uint32_t sum);
// The pseudo-header sum of TCP and UDP.
uint32_t PseudoSum(const IP& src, const IP& dst, uint8_t protocol, uint32_t length);
// RFC 1624: the checksum after the even-length, word-aligned bytes `from`
// have become `to`.
uint16_t UpdateChecksum(uint16_t checksum, std::span<const uint8_t> from, std::span<const uint8_t> to);

// True when the transport checksum of a whole TCP or UDP packet is right
// (a UDP checksum of zero over IPv4 means none and passes).
bool TransportChecksumOk(std::span<const uint8_t> packet, const IPHeader& h);

// Rewrites a whole TCP packet's addresses and ports in place (same family),
// patching the IPv4 and TCP checksums incrementally. With `partial` the TCP
// checksum field holds only the pseudo-header sum, uncomplemented, as a
// device with checksum offload hands it over: the ports are not in it.
void RewriteTcp(std::span<uint8_t> packet, const IPHeader& h, const Endpoint& src, const Endpoint& dst,
                bool partial = false);

// Emits the IP packets of one UDP datagram from src to dst: one packet when
// it fits mtu, else IPv4 fragments (DF clear) or IPv6 fragment headers. id
// is the fragment identification. Payloads too large for one IP packet
// emit nothing and return false.
bool BuildUdp(const Endpoint& src, const Endpoint& dst, std::span<const uint8_t> payload, uint32_t mtu,
              uint32_t id, std::vector<uint8_t>& scratch,
              const std::function<void(std::span<const uint8_t>)>& emit);

// The reset that answers a TCP segment (ACKing a SYN, or taking its ACK
// number as sequence). Empty when the segment is itself a reset.
std::vector<uint8_t> BuildReset(std::span<const uint8_t> packet, const IPHeader& h, const TcpHeader& t);

// Reassembles fragments into whole packets, within bounds: at most
// max_datagrams in progress and max_bytes buffered (the oldest goes first),
// each for at most timeout. A fragment that overlaps another of its
// datagram (other than an exact duplicate) drops the datagram, as does a
// datagram longer than 65535 bytes.
class Reassembler {
 public:
  using Time = std::chrono::steady_clock::time_point;
  struct Limits {
    size_t max_datagrams = 64;
    size_t max_bytes = 4 << 20;
    std::chrono::seconds timeout{30};
  };
  Reassembler() = default;
  explicit Reassembler(Limits limits) : limits_(limits) {}

  // Takes one fragment (h parsed from it). Returns the whole packet once
  // its last missing piece arrives.
  std::optional<std::vector<uint8_t>> Add(std::span<const uint8_t> packet, const IPHeader& h, Time now);
  size_t Pending() const { return datagrams_.size(); }
  size_t BufferedBytes() const { return bytes_; }

 private:
  struct Key {
    IP src, dst;
    uint32_t id;
    uint8_t protocol;
    auto operator<=>(const Key& o) const {
      if (auto c = src.b <=> o.src.b; c != 0) return c;
      if (auto c = dst.b <=> o.dst.b; c != 0) return c;
      if (auto c = id <=> o.id; c != 0) return c;
      return protocol <=> o.protocol;
    }
    bool operator==(const Key&) const = default;
  };
  struct Datagram {
    Time first;
    std::vector<uint8_t> head;           // the unfragmentable part, from the first fragment
    size_t next_header_byte = 0;
    std::map<size_t, std::vector<uint8_t>> pieces;  // by offset
    size_t end = 0;                      // known once the last fragment came
    size_t bytes = 0;
    int version = 0;
  };
  void Erase(std::map<Key, Datagram>::iterator it);
  void Expire(Time now);

  Limits limits_;
  std::map<Key, Datagram> datagrams_;
  size_t bytes_ = 0;
};

}  // namespace core::tun::packet
