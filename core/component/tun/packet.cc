/*
 * Parses, checks, rewrites and builds raw IP packets in memory. ParseIP comes first: it bounds the
 * lengths in IPHeader, and the checksum, rewrite, reset and reassembly code index into the packet
 * by those values without checking them all again. Sum, PseudoSum and Fold are the shared checksum
 * steps, with the complement taken only in Fold. BuildUdp cuts large datagrams into fragments, and
 * Reassembler does the reverse, holding pieces between calls and parsing the joined result before
 * returning it.
 */
#include "core/component/tun/packet.h"

#include <algorithm>
#include <cstring>

namespace core::tun::packet {
namespace {

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// Each byte is widened before its shift; otherwise a first byte of 0x80 or more would be shifted
// into the sign bit of an int.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, uint16_t(v >> 16));
  Put16(p + 2, uint16_t(v));
}

constexpr uint8_t kHopByHop = 0;
constexpr uint8_t kRouting = 43;
constexpr uint8_t kFragment = 44;
constexpr uint8_t kAuth = 51;
constexpr uint8_t kDestOpts = 60;
constexpr uint8_t kNoNext = 59;
// Also the bound for reassembled IPv6 datagrams, not just for IPv4.
constexpr size_t kMaxIPv4 = 65535;
// Eight headers are accepted and a ninth is refused, which bounds the walk in ParseIPv6.
constexpr int kMaxExtensionHeaders = 8;

Status ParseIPv4(std::span<const uint8_t> p, IPHeader* h) {
  if (p.size() < 20) return Status::kTruncated;
  // The low nibble counts 4-byte words: 0x45 gives 20 bytes, and 0x4f gives 60.
  const size_t ihl = size_t(p[0] & 0x0f) * 4;
  if (ihl < 20) return Status::kBadHeader;
  if (ihl > p.size()) return Status::kTruncated;
  const size_t total = Get16(&p[2]);
  if (total < ihl) return Status::kBadHeader;
  // Only a short buffer is an error. Bytes beyond total are tolerated and stay outside total_len.
  if (total > p.size()) return Status::kTruncated;
  h->version = 4;
  h->header_len = ihl;
  h->total_len = total;
  h->protocol = p[9];
  h->src = IP::Of(p.subspan(12, 4));
  h->dst = IP::Of(p.subspan(16, 4));
  const uint16_t frag = Get16(&p[6]);
  h->more_fragments = (frag & 0x2000) != 0;
  // The offset is stored in 8-byte units. A field of 0x20b9 means more fragments follow and an
  // offset of 185 * 8 = 1480.
  h->frag_offset = size_t(frag & 0x1fff) * 8;
  h->fragment = h->more_fragments || h->frag_offset != 0;
  h->frag_id = Get16(&p[4]);
  // The offset can reach 65528, so a late fragment could end beyond the largest packet even though
  // its own length is valid.
  if (h->frag_offset + (total - ihl) + ihl > kMaxIPv4) return Status::kBadHeader;
  return Status::kOk;
}

Status ParseIPv6(std::span<const uint8_t> p, IPHeader* h) {
  if (p.size() < 40) return Status::kTruncated;
  const size_t plen = Get16(&p[4]);
  if (plen == 0) return Status::kBadHeader;  // jumbograms are not for us
  const size_t total = 40 + plen;
  if (total > p.size()) return Status::kTruncated;
  h->version = 6;
  h->total_len = total;
  h->src = IP::Of(p.subspan(8, 16));
  h->dst = IP::Of(p.subspan(24, 16));
  uint8_t next = p[6];
  // Tracks where the byte naming the current header sits. Reassembly must patch that byte once the
  // fragment header is gone.
  size_t next_byte = 6;
  size_t off = 40;
  for (int i = 0;; ++i) {
    if (next != kHopByHop && next != kRouting && next != kFragment && next != kAuth && next != kDestOpts) break;
    if (i == kMaxExtensionHeaders) return Status::kBadHeader;
    if (next == kHopByHop && i != 0) return Status::kBadHeader;
    // The length byte and the fragment fields lie in the first 8 bytes, so those must be present
    // before they are read.
    if (off + 8 > total) return Status::kTruncated;
    // The length byte counts differently per header: a value of 1 means (1 + 2) * 4 = 12 bytes for
    // kAuth but (1 + 1) * 8 = 16 for the others. A fragment header is fixed at 8.
    size_t len = next == kFragment ? 8 : next == kAuth ? (size_t(p[off + 1]) + 2) * 4 : (size_t(p[off + 1]) + 1) * 8;
    if (off + len > total) return Status::kTruncated;
    if (next == kFragment) {
      // A second fragment header is refused, even when the first one described a complete packet.
      if (h->fragment || h->frag_header_off != 0) return Status::kBadHeader;
      const uint16_t v = Get16(&p[off + 2]);
      h->frag_offset = size_t(v >> 3) * 8;
      h->more_fragments = (v & 1) != 0;
      h->frag_id = Get32(&p[off + 4]);
      h->frag_header_off = off;
      h->next_header_byte = next_byte;
      if (h->frag_offset + (total - off - 8) > kMaxIPv4) return Status::kBadHeader;
      // Offset 0 with nothing following is a complete packet that merely carries a fragment
      // header, so the walk goes on to the transport header.
      if (h->more_fragments || h->frag_offset != 0) {
        // The rest is fragment data: its headers are read after reassembly.
        h->fragment = true;
        h->protocol = p[off];
        h->header_len = off + 8;
        return Status::kOk;
      }
    }
    next_byte = off;
    next = p[off];
    off += len;
  }
  h->protocol = next == kNoNext ? kNoNext : next;
  h->header_len = off;
  return Status::kOk;
}

}  // namespace

IP IP::Of(std::span<const uint8_t> bytes) {
  IP ip;
  // Longer input is cut to the 16 bytes that b can hold.
  ip.len = uint8_t(std::min<size_t>(bytes.size(), 16));
  std::memcpy(ip.b.data(), bytes.data(), ip.len);
  return ip;
}

IP IP::Of(const IPAddr& a) {
  // An IPv4-mapped IPv6 address becomes a 4-byte one, so len alone tells the builders which family
  // to write.
  if (a.Is4() || a.Is4In6()) {
    auto b4 = a.Unmap().As4();
    return Of(std::span<const uint8_t>(b4.data(), 4));
  }
  return Of(std::span<const uint8_t>(a.Bytes().data(), 16));
}

IPAddr IP::ToAddr() const { return IPAddr::FromBytes(b.data(), len); }

Status ParseIP(std::span<const uint8_t> packet, IPHeader* out) {
  *out = IPHeader{};
  if (packet.empty()) return Status::kTruncated;
  switch (packet[0] >> 4) {
    case 4:
      return ParseIPv4(packet, out);
    case 6:
      return ParseIPv6(packet, out);
    default:
      return Status::kBadVersion;
  }
}

Status ParseTcp(std::span<const uint8_t> l4, TcpHeader* out) {
  if (l4.size() < 20) return Status::kTruncated;
  // The high nibble counts 4-byte words: 0x50 gives 20 bytes.
  const size_t len = size_t(l4[12] >> 4) * 4;
  if (len < 20) return Status::kBadHeader;
  if (len > l4.size()) return Status::kTruncated;
  out->src_port = Get16(&l4[0]);
  out->dst_port = Get16(&l4[2]);
  out->seq = Get32(&l4[4]);
  out->ack = Get32(&l4[8]);
  out->flags = l4[13];
  out->header_len = len;
  return Status::kOk;
}

Status ParseUdp(std::span<const uint8_t> l4, UdpHeader* out) {
  if (l4.size() < 8) return Status::kTruncated;
  const size_t len = Get16(&l4[4]);
  if (len < 8) return Status::kBadHeader;
  if (len > l4.size()) return Status::kTruncated;
  out->src_port = Get16(&l4[0]);
  out->dst_port = Get16(&l4[2]);
  out->payload_len = len - 8;
  return Status::kOk;
}

// Results can be chained through sum, but only the last span may have an odd length, because the
// zero padding would shift the words that follow.
uint32_t Sum(std::span<const uint8_t> data, uint32_t sum) {
  uint64_t s = sum;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) s += uint32_t(data[i]) << 8 | data[i + 1];
  if (i < data.size()) s += uint32_t(data[i]) << 8;
  while (s >> 32) s = (s & 0xffffffff) + (s >> 32);
  return uint32_t(s);
}

// The sum 0x2ddf0 folds to 0xddf0 + 2 = 0xddf2, and its complement is 0x220d. A fold can itself
// carry, as 0x1ffff does, hence the loop.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

uint32_t PseudoSum(const IP& src, const IP& dst, uint8_t protocol, uint32_t length) {
  uint32_t s = Sum(src.Bytes());
  s = Sum(dst.Bytes(), s);
  // The length enters as two 16-bit words and the protocol as a word with a zero high byte. The
  // sum is kept in 64 bits so that no carry is lost.
  uint64_t t = uint64_t(s) + protocol + (length >> 16) + (length & 0xffff);
  while (t >> 32) t = (t & 0xffffffff) + (t >> 32);
  return uint32_t(t);
}

uint16_t UpdateChecksum(uint16_t checksum, std::span<const uint8_t> from, std::span<const uint8_t> to) {
  // HC' = ~(~HC + ~m + m'), summed word by word.
  uint32_t s = uint16_t(~checksum);
  s += Fold(Sum(from));  // Fold complements: the sum of ~m
  // Changing a word 0x0001 to 0x0002 under checksum 0x220d: 0xddf2 + 0xfffe + 0x0002 = 0x1ddf2,
  // which folds to 0xddf3 and gives 0x220c.
  s = Sum(to, s);
  return Fold(s);
}

bool TransportChecksumOk(std::span<const uint8_t> packet, const IPHeader& h) {
  // A fragment holds only part of the bytes that the transport checksum covers, so it can't be
  // verified and counts as not right.
  if (h.fragment || h.header_len > h.total_len) return false;
  auto l4 = packet.subspan(h.header_len, h.total_len - h.header_len);
  if (h.protocol == kProtoUDP && h.version == 4 && l4.size() >= 8 && l4[6] == 0 && l4[7] == 0) return true;
  if (h.protocol != kProtoUDP && h.protocol != kProtoTCP) return false;
  uint32_t s = PseudoSum(h.src, h.dst, h.protocol, uint32_t(l4.size()));
  // The stored checksum is part of the sum, so a correct packet adds up to 0xffff, which Fold
  // turns into 0.
  return Fold(Sum(l4, s)) == 0;
}

void RewriteTcp(std::span<uint8_t> packet, const IPHeader& h, const Endpoint& src, const Endpoint& dst,
                bool partial) {
  uint8_t* ip = packet.data();
  uint8_t* tcp = ip + h.header_len;
  const size_t alen = h.version == 4 ? 4 : 16;
  uint8_t* sa = ip + (h.version == 4 ? 12 : 8);
  uint8_t* da = sa + alen;

  uint8_t old_ports[4], new_ports[4];
  std::memcpy(old_ports, tcp, 4);
  Put16(new_ports, src.port);
  Put16(new_ports + 2, dst.port);

  // A partial sum S is patched as the checksum ~S would be.
  uint16_t tcp_sum = partial ? uint16_t(~Get16(tcp + 16)) : Get16(tcp + 16);
  // The updates read the old addresses through sa and da, so the packet is overwritten only after
  // every sum has been worked out.
  tcp_sum = UpdateChecksum(tcp_sum, {sa, alen}, src.ip.Bytes());
  tcp_sum = UpdateChecksum(tcp_sum, {da, alen}, dst.ip.Bytes());
  if (partial) {
    tcp_sum = uint16_t(~tcp_sum);
  } else {
    tcp_sum = UpdateChecksum(tcp_sum, old_ports, new_ports);
  }
  // IPv6 has no header checksum. The IPv4 one covers the addresses but not the ports.
  if (h.version == 4) {
    uint16_t ip_sum = Get16(ip + 10);
    ip_sum = UpdateChecksum(ip_sum, {sa, 4}, src.ip.Bytes());
    ip_sum = UpdateChecksum(ip_sum, {da, 4}, dst.ip.Bytes());
    Put16(ip + 10, ip_sum);
  }
  std::memcpy(sa, src.ip.b.data(), alen);
  std::memcpy(da, dst.ip.b.data(), alen);
  std::memcpy(tcp, new_ports, 4);
  Put16(tcp + 16, tcp_sum);
}

namespace {

// Writes an IP header for payload_len bytes of protocol; returns its length.
size_t PutIPHeader(uint8_t* p, const IP& src, const IP& dst, uint8_t protocol, size_t payload_len) {
  if (src.len == 4) {
    std::memset(p, 0, 20);
    p[0] = 0x45;
    Put16(p + 2, uint16_t(20 + payload_len));
    p[8] = 64;
    p[9] = protocol;
    std::memcpy(p + 12, src.b.data(), 4);
    std::memcpy(p + 16, dst.b.data(), 4);
    // Computed last, while the checksum field is still zero. A caller that changes the header
    // afterwards has to compute it again.
    Put16(p + 10, Fold(Sum({p, 20})));
    return 20;
  }
  std::memset(p, 0, 40);
  p[0] = 0x60;
  Put16(p + 4, uint16_t(payload_len));
  p[6] = protocol;
  p[7] = 64;
  std::memcpy(p + 8, src.b.data(), 16);
  std::memcpy(p + 24, dst.b.data(), 16);
  return 40;
}

}  // namespace

bool BuildUdp(const Endpoint& src, const Endpoint& dst, std::span<const uint8_t> payload, uint32_t mtu,
              uint32_t id, std::vector<uint8_t>& scratch,
              const std::function<void(std::span<const uint8_t>)>& emit) {
  const bool v4 = src.ip.len == 4;
  const size_t udp_len = 8 + payload.size();
  // The IPv4 limit leaves 65535 - 20 - 8 = 65507 payload bytes. The IPv6 length field does not
  // count the 40-byte header, so 65527 fit there.
  if (udp_len > 65535 || (v4 && udp_len + 20 > kMaxIPv4)) return false;
  // The floor also keeps the fragment size computed below from underflowing or reaching zero.
  mtu = std::max<uint32_t>(mtu, v4 ? 68 : 1280);
  const size_t ip_len = v4 ? 20 : 40;

  // The UDP datagram itself (its header and checksum), at `at`.
  auto put_udp = [&](uint8_t* at) {
    Put16(at, src.port);
    Put16(at + 2, dst.port);
    Put16(at + 4, uint16_t(udp_len));
    Put16(at + 6, 0);
    if (!payload.empty()) std::memcpy(at + 8, payload.data(), payload.size());
    uint16_t sum = Fold(Sum({at, udp_len}, PseudoSum(src.ip, dst.ip, kProtoUDP, uint32_t(udp_len))));
    // A computed 0 is sent as 0xffff, its equal in one's complement, because a zero field would
    // mean that there is no checksum.
    Put16(at + 6, sum == 0 ? 0xffff : sum);
  };

  if (ip_len + udp_len <= mtu) {
    // One packet: built in place, the payload copied once.
    scratch.resize(ip_len + udp_len);
    PutIPHeader(scratch.data(), src.ip, dst.ip, kProtoUDP, udp_len);
    put_udp(scratch.data() + ip_len);
    // The span points into scratch, which the next packet overwrites, so emit must use or copy the
    // bytes before it returns.
    emit(scratch);
    return true;
  }
  // Fragments: the whole datagram first, then cut into packets.
  std::vector<uint8_t> udp(udp_len);
  // The checksum spans the whole datagram but travels in its header, in the first fragment, so it
  // must be known before any cutting.
  put_udp(udp.data());
  const size_t frag_hdr = v4 ? 0 : 8;
  // Offsets are sent in 8-byte units, so the size is rounded down. With an mtu of 1500, IPv4
  // carries 1480 bytes per packet and IPv6 1448, from 1452.
  const size_t per = (mtu - ip_len - frag_hdr) & ~size_t(7);
  for (size_t off = 0; off < udp_len; off += per) {
    const size_t n = std::min(per, udp_len - off);
    const bool more = off + n < udp_len;
    scratch.resize(ip_len + frag_hdr + n);
    uint8_t* p = scratch.data();
    if (v4) {
      PutIPHeader(p, src.ip, dst.ip, kProtoUDP, n);
      Put16(p + 4, uint16_t(id));
      Put16(p + 6, uint16_t((off / 8) | (more ? 0x2000 : 0)));
      // The id and offset changed after PutIPHeader summed the header, so the field is zeroed and
      // the sum redone.
      Put16(p + 10, 0);
      Put16(p + 10, Fold(Sum({p, 20})));
    } else {
      PutIPHeader(p, src.ip, dst.ip, kFragment, frag_hdr + n);
      uint8_t* f = p + 40;
      f[0] = kProtoUDP;
      f[1] = 0;
      // off is a multiple of 8, which leaves its low three bits free for the flag: 1448 with more
      // to come is sent as 1449.
      Put16(f + 2, uint16_t(off | (more ? 1 : 0)));
      Put32(f + 4, id);
    }
    std::memcpy(p + ip_len + frag_hdr, udp.data() + off, n);
    emit(scratch);
  }
  return true;
}

std::vector<uint8_t> BuildReset(std::span<const uint8_t> packet, const IPHeader& h, const TcpHeader& t) {
  if (t.flags & kTcpRst) return {};
  const size_t ip_len = h.version == 4 ? 20 : 40;
  std::vector<uint8_t> out(ip_len + 20);
  PutIPHeader(out.data(), h.dst, h.src, kProtoTCP, 20);
  uint8_t* tcp = out.data() + ip_len;
  Put16(tcp, t.dst_port);
  Put16(tcp + 2, t.src_port);
  if (t.flags & kTcpAck) {
    // The peer's own ACK number becomes the sequence, and this reset carries no ACK flag.
    Put32(tcp + 4, t.ack);
    tcp[13] = kTcpRst;
  } else {
    size_t payload = h.total_len > h.header_len + t.header_len ? h.total_len - h.header_len - t.header_len : 0;
    (void)packet;
    // SYN and FIN each take up one sequence number, so a bare SYN with sequence 0x11223344 is
    // acknowledged as 0x11223345. The sum wraps at 32 bits, as sequence numbers do.
    uint32_t ack = t.seq + uint32_t(payload) + ((t.flags & kTcpSyn) ? 1 : 0) + ((t.flags & kTcpFin) ? 1 : 0);
    Put32(tcp + 8, ack);
    tcp[13] = kTcpRst | kTcpAck;
  }
  tcp[12] = 5 << 4;
  Put16(tcp + 16, Fold(Sum({tcp, 20}, PseudoSum(h.dst, h.src, kProtoTCP, 20))));
  return out;
}

void Reassembler::Erase(std::map<Key, Datagram>::iterator it) {
  // Every removal goes through here, so that bytes_ stays equal to the sum over the stored
  // datagrams.
  bytes_ -= it->second.bytes;
  datagrams_.erase(it);
}

void Reassembler::Expire(Time now) {
  for (auto it = datagrams_.begin(); it != datagrams_.end();) {
    auto next = std::next(it);
    // Age counts from the first piece to arrive; later pieces do not extend it.
    if (now - it->second.first >= limits_.timeout) Erase(it);
    it = next;
  }
}

std::optional<std::vector<uint8_t>> Reassembler::Add(std::span<const uint8_t> packet, const IPHeader& h, Time now) {
  // Expiry happens only inside Add, so stale pieces stay counted until the next call.
  Expire(now);
  if (!h.fragment || h.header_len > h.total_len || h.total_len > packet.size()) return std::nullopt;
  // IPv6 leaves the protocol out of the key, since the next-header value may differ between
  // fragments and only the first one's is used.
  Key key{h.src, h.dst, h.frag_id, uint8_t(h.version == 4 ? h.protocol : 0)};
  auto it = datagrams_.find(key);
  if (it == datagrams_.end()) {
    if (datagrams_.size() >= limits_.max_datagrams) {
      auto oldest = std::min_element(datagrams_.begin(), datagrams_.end(),
                                     [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
      Erase(oldest);
    }
    it = datagrams_.emplace(key, Datagram{}).first;
    it->second.first = now;
    it->second.version = h.version;
  }
  Datagram& d = it->second;
  auto data = packet.subspan(h.header_len, h.total_len - h.header_len);
  const size_t off = h.frag_offset;
  const size_t end = off + data.size();
  // The part repeated in each fragment: the whole IPv4 header, or everything before the IPv6
  // fragment header.
  const size_t unfrag = h.version == 4 ? h.header_len : h.frag_header_off;

  // Pieces other than the last are whole 8-byte units; the datagram fits
  // the largest packet; only one end.
  bool bad = (h.more_fragments && data.size() % 8 != 0) || unfrag + end > kMaxIPv4 ||
             (h.more_fragments && d.end != 0 && end > d.end) ||
             (!h.more_fragments && d.end != 0 && end != d.end);
  if (!bad && !h.more_fragments && !d.pieces.empty()) {
    auto last = std::prev(d.pieces.end());
    // The last fragment can arrive before or after others, so a piece already stored beyond the
    // new end also condemns the datagram.
    bad = last->first + last->second.size() > end;
  }
  if (!bad && !data.empty()) {
    // Stored pieces never overlap one another, so checking the neighbours on either side of off is
    // enough.
    auto next = d.pieces.lower_bound(off);
    if (next != d.pieces.end() && next->first == off && next->second.size() == data.size() &&
        std::equal(data.begin(), data.end(), next->second.begin())) {
      return std::nullopt;  // an exact duplicate
    }
    if (next != d.pieces.end() && next->first < end) bad = true;
    if (next != d.pieces.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second.size() > off) bad = true;
    }
  }
  if (bad) {
    Erase(it);
    return std::nullopt;
  }
  if (!h.more_fragments) d.end = end;
  if (off == 0 && d.head.empty()) {
    d.head.assign(packet.begin(), packet.begin() + unfrag);
    d.next_header_byte = h.next_header_byte;
    // This extra byte is taken off again when the packet is joined; until then head is one byte
    // longer than the real header.
    if (h.version == 6) d.head.push_back(h.protocol);  // the protocol after the fragment header, kept at the end
    d.bytes += d.head.size();
    bytes_ += d.head.size();
  }
  if (!data.empty()) {
    d.pieces.emplace(off, std::vector<uint8_t>(data.begin(), data.end()));
    d.bytes += data.size();
    bytes_ += data.size();
  }
  if (bytes_ > limits_.max_bytes) {
    // Drop the oldest until within bounds (perhaps this one).
    while (bytes_ > limits_.max_bytes && !datagrams_.empty()) {
      auto oldest = std::min_element(datagrams_.begin(), datagrams_.end(),
                                     [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
      // Compared before Erase, which invalidates the iterator. If this datagram was the one
      // dropped, it and d must not be touched again.
      bool self = oldest == it;
      Erase(oldest);
      if (self) return std::nullopt;
    }
  }

  // An end of 0 means that the last fragment is still missing: a last fragment has a non-zero
  // offset, so its end cannot be 0.
  if (d.head.empty() || d.end == 0) return std::nullopt;
  size_t have = 0;
  for (const auto& [o, piece] : d.pieces) {
    // The map runs in offset order, so any gap shows as an offset that differs from the bytes
    // counted so far.
    if (o != have) return std::nullopt;
    have += piece.size();
  }
  if (have != d.end) return std::nullopt;

  std::vector<uint8_t> out;
  if (d.version == 4) {
    out = d.head;
    out.reserve(out.size() + d.end);
    for (const auto& [o, piece] : d.pieces) out.insert(out.end(), piece.begin(), piece.end());
    Put16(&out[2], uint16_t(out.size()));
    // Clears the flags and the offset so the result no longer reads as a fragment. The id stays as
    // it arrived.
    Put16(&out[6], 0);
    Put16(&out[10], 0);
    Put16(&out[10], Fold(Sum({out.data(), d.head.size()})));
  } else {
    const uint8_t proto = d.head.back();
    out.assign(d.head.begin(), d.head.end() - 1);
    // Unlinks the fragment header: with no other extension headers, byte 6 changes from 44 to,
    // say, 17 for UDP.
    out[d.next_header_byte] = proto;
    for (const auto& [o, piece] : d.pieces) out.insert(out.end(), piece.begin(), piece.end());
    Put16(&out[4], uint16_t(out.size() - 40));
  }
  // The joined bytes are already copied, so the datagram is released whether or not the check
  // below accepts them.
  Erase(it);
  // The joined pieces must make one whole packet: a fragment header that
  // names a header allowed only first, or data that is itself a fragment,
  // would hand the caller a packet it cannot read.
  IPHeader whole;
  if (ParseIP(out, &whole) != Status::kOk || whole.fragment || whole.total_len != out.size()) return std::nullopt;
  return out;
}

}  // namespace core::tun::packet
