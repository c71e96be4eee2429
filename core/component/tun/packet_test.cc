/*
 * Tests the packet layer without a device, mostly by feeding the output of one function into
 * another. Tcp builds segments independently of the code under test except for the checksum
 * helpers, which the first test pins to known values. Udp collects what BuildUdp emits, and those
 * fragments are then given to Reassembler in various orders. Time is passed in as plain time
 * points, so expiry is tested without waiting. Most malformed packets are valid ones with a byte
 * or two changed.
 */
#include "core/component/tun/packet.h"

#include <gtest/gtest.h>

#include "core/component/tun/test_endpoint.h"

#include <algorithm>
#include <numeric>
#include <random>

namespace core::tun::packet {
namespace {

using Bytes = std::vector<uint8_t>;

using testing::Ep;

// Every packet BuildUdp emits for one datagram.
std::vector<Bytes> Udp(const Endpoint& src, const Endpoint& dst, size_t size, uint32_t mtu, uint32_t id = 7) {
  Bytes payload(size);
  // The bytes count up from 1 and wrap at 256, so pieces joined in the wrong order would show in a
  // comparison.
  std::iota(payload.begin(), payload.end(), uint8_t(1));
  std::vector<Bytes> out;
  Bytes scratch;
  EXPECT_TRUE(BuildUdp(src, dst, payload, mtu, id, scratch,
                       [&](std::span<const uint8_t> p) { out.emplace_back(p.begin(), p.end()); }));
  return out;
}

// A TCP segment built by hand: IPv4 with `options` words of IP options, or IPv6.
Bytes Tcp(const Endpoint& src, const Endpoint& dst, uint8_t flags, size_t payload = 0, int option_words = 0) {
  const bool v4 = src.ip.len == 4;
  // Two option words give a 28-byte header, and the first byte becomes 0x40 | 7 = 0x47.
  const size_t ip = v4 ? 20 + 4 * option_words : 40;
  Bytes p(ip + 20 + payload, 0);
  if (v4) {
    p[0] = uint8_t(0x40 | (ip / 4));
    p[2] = uint8_t(p.size() >> 8), p[3] = uint8_t(p.size());
    p[8] = 64, p[9] = kProtoTCP;
    std::copy_n(src.ip.b.begin(), 4, p.begin() + 12);
    std::copy_n(dst.ip.b.begin(), 4, p.begin() + 16);
    for (int i = 0; i < option_words * 4; ++i) p[20 + i] = 1;  // NOPs
    // Summed once the rest of the header is in place and while the checksum bytes are still zero.
    uint16_t s = Fold(Sum({p.data(), ip}));
    p[10] = uint8_t(s >> 8), p[11] = uint8_t(s);
  } else {
    p[0] = 0x60;
    p[4] = uint8_t((p.size() - 40) >> 8), p[5] = uint8_t(p.size() - 40);
    p[6] = kProtoTCP, p[7] = 64;
    std::copy_n(src.ip.b.begin(), 16, p.begin() + 8);
    std::copy_n(dst.ip.b.begin(), 16, p.begin() + 24);
  }
  uint8_t* t = p.data() + ip;
  t[0] = uint8_t(src.port >> 8), t[1] = uint8_t(src.port);
  t[2] = uint8_t(dst.port >> 8), t[3] = uint8_t(dst.port);
  t[4] = 0x11, t[5] = 0x22, t[6] = 0x33, t[7] = 0x44;  // seq
  t[12] = 5 << 4;
  t[13] = flags;
  for (size_t i = 0; i < payload; ++i) t[20 + i] = uint8_t(i * 7);
  // Again the checksum field is zero at this point. The length in the pseudo-header covers the TCP
  // header and payload, not the IP header.
  uint16_t s = Fold(Sum({t, 20 + payload}, PseudoSum(src.ip, dst.ip, kProtoTCP, uint32_t(20 + payload))));
  t[16] = uint8_t(s >> 8), t[17] = uint8_t(s);
  return p;
}

TEST(PacketChecksum, KnownValuesAndIncrementalUpdate) {
  // RFC 1071's example words, and a textbook IPv4 header.
  EXPECT_EQ(Fold(Sum(Bytes{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7})), 0x220d);
  // The checksum bytes at 10 and 11 are zero here. The words add up to 0x2479c, which folds to
  // 0x479e, and the complement is 0xb861.
  Bytes hdr{0x45, 0, 0, 0x73, 0, 0, 0x40, 0, 0x40, 0x11, 0, 0, 0xc0, 0xa8, 0, 1, 0xc0, 0xa8, 0, 0xc7};
  EXPECT_EQ(Fold(Sum(hdr)), 0xb861);
  EXPECT_EQ(Fold(Sum(Bytes{0xab})), uint16_t(~0xab00));  // odd length pads with zero

  // Updating for changed words equals recomputing, for random words.
  std::mt19937 rng(1);
  for (int i = 0; i < 200; ++i) {
    Bytes data(40);
    for (auto& b : data) b = uint8_t(rng());
    uint16_t before = Fold(Sum(data));
    // Bytes 8 to 15 start on a word boundary and have even length, as UpdateChecksum requires.
    Bytes from(data.begin() + 8, data.begin() + 16), to(8);
    for (auto& b : to) b = uint8_t(rng());
    std::copy(to.begin(), to.end(), data.begin() + 8);
    EXPECT_EQ(UpdateChecksum(before, from, to), Fold(Sum(data)));
  }
}

TEST(PacketParse, HeadersAndTheirFaults) {
  auto v4 = Ep("10.0.0.1", 1000), v4b = Ep("10.9.8.7", 80);
  auto v6 = Ep("fd00::1", 1000), v6b = Ep("fd00::2", 80);
  Bytes plain4 = Tcp(v4, v4b, kTcpSyn);
  Bytes options4 = Tcp(v4, v4b, kTcpSyn, 3, 2);
  Bytes plain6 = Tcp(v6, v6b, kTcpSyn);
  // IPv6 with a hop-by-hop and a destination-options header before TCP.
  Bytes ext6 = plain6;
  {
    // Two 8-byte headers: the first names the second through its next-header byte, set just below,
    // and the second names TCP. The transport header therefore starts at 40 + 8 + 8 = 56.
    Bytes ext{0, 0, 1, 4, 0, 0, 0, 0, kProtoTCP, 0, 1, 4, 0, 0, 0, 0};
    ext[0] = 60;
    ext6.insert(ext6.begin() + 40, ext.begin(), ext.end());
    ext6[6] = 0;  // hop-by-hop first
    // The payload length counts the extension headers too: 16 + 20 = 36. The TCP checksum needs no
    // change, because it covers neither them nor this field.
    ext6[5] = uint8_t(ext6.size() - 40);
  }
  // Both helpers take their packet by value, so each row alters its own copy and the valid packets
  // stay intact for the rows after it.
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  auto cut = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  // For rows that fail, only the status is compared. Among them, 0x4f claims a 60-byte header in
  // 24 bytes, and a length byte of 40 at index 41 claims an extension of (40 + 1) * 8 = 328 bytes.
  struct Case {
    const char* name;
    Bytes packet;
    Status status;
    int version;
    size_t header_len;
    uint8_t protocol;
  } cases[] = {
      {"ipv4", plain4, Status::kOk, 4, 20, kProtoTCP},
      {"ipv4 options", options4, Status::kOk, 4, 28, kProtoTCP},
      {"ipv4 trailing bytes", [&] { Bytes b = plain4; b.resize(b.size() + 6); return b; }(), Status::kOk, 4, 20, kProtoTCP},
      {"ipv6", plain6, Status::kOk, 6, 40, kProtoTCP},
      {"ipv6 extension headers", ext6, Status::kOk, 6, 56, kProtoTCP},
      {"empty", {}, Status::kTruncated, 0, 0, 0},
      {"version 5", with(plain4, 0, 0x55), Status::kBadVersion, 0, 0, 0},
      {"ipv4 short", cut(plain4, 19), Status::kTruncated, 0, 0, 0},
      {"ipv4 ihl below 5", with(plain4, 0, 0x44), Status::kBadHeader, 0, 0, 0},
      {"ipv4 ihl past the end", with(cut(plain4, 24), 0, 0x4f), Status::kTruncated, 0, 0, 0},
      {"ipv4 total below ihl", with(plain4, 3, 10), Status::kBadHeader, 0, 0, 0},
      {"ipv4 total past the end", with(plain4, 3, 200), Status::kTruncated, 0, 0, 0},
      {"ipv6 short", cut(plain6, 39), Status::kTruncated, 0, 0, 0},
      {"ipv6 payload past the end", with(plain6, 5, 200), Status::kTruncated, 0, 0, 0},
      {"ipv6 jumbo", with(with(plain6, 4, 0), 5, 0), Status::kBadHeader, 0, 0, 0},
      {"ipv6 extension past the end", with(ext6, 41, 40), Status::kTruncated, 0, 0, 0},
      {"ipv6 hop-by-hop not first", with(ext6, 40, 0), Status::kBadHeader, 0, 0, 0},
  };
  for (const auto& c : cases) {
    IPHeader h;
    EXPECT_EQ(ParseIP(c.packet, &h), c.status) << c.name;
    if (c.status != Status::kOk) continue;
    EXPECT_EQ(h.version, c.version) << c.name;
    EXPECT_EQ(h.header_len, c.header_len) << c.name;
    EXPECT_EQ(h.protocol, c.protocol) << c.name;
    EXPECT_FALSE(h.fragment) << c.name;
    EXPECT_TRUE(TransportChecksumOk(c.packet, h)) << c.name;
    TcpHeader t;
    // Bounding the span by total_len keeps out the six extra bytes of the row with trailing data.
    ASSERT_EQ(ParseTcp(std::span(c.packet).subspan(h.header_len, h.total_len - h.header_len), &t), Status::kOk);
    EXPECT_EQ(t.src_port, 1000) << c.name;
    EXPECT_EQ(t.dst_port, 80) << c.name;
    EXPECT_EQ(t.flags, kTcpSyn) << c.name;
  }

  TcpHeader t;
  EXPECT_EQ(ParseTcp(Bytes(19), &t), Status::kTruncated);
  Bytes tcp(20);
  // 4 words are 16 bytes, below the 20-byte minimum. The 6 words set further down are 24, more
  // than the 20 bytes given.
  tcp[12] = 4 << 4;
  EXPECT_EQ(ParseTcp(tcp, &t), Status::kBadHeader);
  tcp[12] = 6 << 4;
  EXPECT_EQ(ParseTcp(tcp, &t), Status::kTruncated);
  UdpHeader u;
  EXPECT_EQ(ParseUdp(Bytes(7), &u), Status::kTruncated);
  // The length field says 7, less than the UDP header itself. In the next check it says 9 while
  // only 8 bytes are there.
  EXPECT_EQ(ParseUdp(Bytes{0, 1, 0, 2, 0, 7, 0, 0}, &u), Status::kBadHeader);
  EXPECT_EQ(ParseUdp(Bytes{0, 1, 0, 2, 0, 9, 0, 0}, &u), Status::kTruncated);
}

TEST(PacketRewrite, KeepsChecksumsRight) {
  // The rows cover an IPv4 header with options, payloads of odd length and both address families,
  // each with new addresses and ports.
  struct Case {
    Bytes packet;
    Endpoint src, dst;
  } cases[] = {
      {Tcp(Ep("10.0.0.1", 40000), Ep("93.184.216.34", 443), kTcpSyn, 0, 1), Ep("198.18.0.2", 1025),
       Ep("198.18.0.1", 33333)},
      {Tcp(Ep("10.0.0.1", 40000), Ep("93.184.216.34", 443), kTcpAck, 101), Ep("198.18.0.2", 65535),
       Ep("198.18.0.1", 1)},
      {Tcp(Ep("fd00::1", 40000), Ep("2001:db8::5", 443), kTcpAck | kTcpFin, 33), Ep("fdfe:dcba:9876::2", 1025),
       Ep("fdfe:dcba:9876::1", 9999)},
  };
  for (auto& c : cases) {
    IPHeader h;
    ASSERT_EQ(ParseIP(c.packet, &h), Status::kOk);
    RewriteTcp(c.packet, h, c.src, c.dst);
    IPHeader after;
    ASSERT_EQ(ParseIP(c.packet, &after), Status::kOk);
    EXPECT_EQ(after.src, c.src.ip);
    EXPECT_EQ(after.dst, c.dst.ip);
    if (h.version == 4) {
      // With its stored checksum included, a correct header folds to 0.
      EXPECT_EQ(Fold(Sum({c.packet.data(), h.header_len})), 0);
    }
    // A full recomputation over the rewritten packet, so a mistake in the incremental patching
    // would show here.
    EXPECT_TRUE(TransportChecksumOk(c.packet, after));
    TcpHeader t;
    ASSERT_EQ(ParseTcp(std::span(c.packet).subspan(after.header_len), &t), Status::kOk);
    EXPECT_EQ(t.src_port, c.src.port);
    EXPECT_EQ(t.dst_port, c.dst.port);
  }
}

// With checksum offload the field holds the pseudo-header sum only; once
// rewritten and then completed over the segment (as the kernel does), the
// checksum must be right.
TEST(PacketRewrite, PatchesPartialChecksum) {
  for (auto [a, b, src, dst] : {std::tuple{Ep("10.0.0.1", 40000), Ep("93.184.216.34", 443), Ep("198.18.0.2", 1025),
                                           Ep("198.18.0.1", 33333)},
                                std::tuple{Ep("fd00::1", 40000), Ep("2001:db8::5", 443),
                                           Ep("fdfe:dcba:9876::2", 65535), Ep("fdfe:dcba:9876::1", 1)}}) {
    Bytes seg = Tcp(a, b, kTcpAck, 77);
    IPHeader h;
    ASSERT_EQ(ParseIP(seg, &h), Status::kOk);
    auto l4 = std::span(seg).subspan(h.header_len);
    // Fold complements its result, so the second complement restores the plain folded sum that the
    // partial form stores.
    const uint16_t partial = uint16_t(~Fold(PseudoSum(h.src, h.dst, kProtoTCP, uint32_t(l4.size()))));
    l4[16] = uint8_t(partial >> 8);
    l4[17] = uint8_t(partial);
    // The ports must be left out of this patch. The completing sum below covers the TCP header and
    // counts them there, so patching them here as well would count them twice.
    RewriteTcp(seg, h, src, dst, true);
    IPHeader after;
    ASSERT_EQ(ParseIP(seg, &after), Status::kOk);
    l4 = std::span(seg).subspan(after.header_len);
    // Summing the segment with the field in place adds the pseudo-header part, so no separate
    // PseudoSum is needed.
    const uint16_t done = Fold(Sum(l4));  // over the segment, the field holding the partial sum
    l4[16] = uint8_t(done >> 8);
    l4[17] = uint8_t(done);
    EXPECT_TRUE(TransportChecksumOk(seg, after)) << int(h.version);
    if (h.version == 4) {
      EXPECT_EQ(Fold(Sum({seg.data(), after.header_len})), 0);
    }
  }
}

TEST(PacketReset, AnswersSynAndAck) {
  // One segment without ACK, one with ACK and one that is itself a reset, to reach each path of
  // BuildReset.
  for (uint8_t flags : {kTcpSyn, uint8_t(kTcpAck | kTcpFin), kTcpRst}) {
    for (auto [a, b] : {std::pair{Ep("10.0.0.1", 5000), Ep("10.0.0.9", 80)},
                        std::pair{Ep("fd00::1", 5000), Ep("fd00::9", 80)}}) {
      Bytes seg = Tcp(a, b, flags, flags & kTcpAck ? 10 : 0);
      IPHeader h;
      TcpHeader t;
      ASSERT_EQ(ParseIP(seg, &h), Status::kOk);
      ASSERT_EQ(ParseTcp(std::span(seg).subspan(h.header_len), &t), Status::kOk);
      Bytes rst = BuildReset(seg, h, t);
      if (flags == kTcpRst) {
        EXPECT_TRUE(rst.empty());
        continue;
      }
      IPHeader rh;
      TcpHeader rt;
      ASSERT_EQ(ParseIP(rst, &rh), Status::kOk);
      ASSERT_EQ(ParseTcp(std::span(rst).subspan(rh.header_len), &rt), Status::kOk);
      EXPECT_TRUE(TransportChecksumOk(rst, rh));
      // The reset travels back, so the addresses and ports come out swapped.
      EXPECT_EQ(rh.src, b.ip);
      EXPECT_EQ(rh.dst, a.ip);
      EXPECT_EQ(rt.src_port, 80);
      EXPECT_EQ(rt.dst_port, 5000);
      if (flags == kTcpSyn) {
        EXPECT_EQ(rt.flags, kTcpRst | kTcpAck);
        // The SYN carries no data and takes one sequence number: 0x11223344 becomes 0x11223345.
        EXPECT_EQ(rt.ack, t.seq + 1);
      } else {
        EXPECT_EQ(rt.flags, kTcpRst);
        EXPECT_EQ(rt.seq, t.ack);
      }
    }
  }
}

// Fragments of one datagram, fed in the given order, reassemble to the
// datagram the MTU did not cut.
TEST(PacketFragments, BuildAndReassembleBothFamilies) {
  const auto now = std::chrono::steady_clock::time_point{};
  for (auto [src, dst] : {std::pair{Ep("10.0.0.9", 53), Ep("10.0.0.1", 40000)},
                          std::pair{Ep("fd00::9", 53), Ep("fd00::1", 40000)}}) {
    // The large mtu keeps this datagram in one packet, which serves as the reference for the
    // reassembled one.
    auto whole = Udp(src, dst, 4000, 65535);
    ASSERT_EQ(whole.size(), 1u);
    auto frags = Udp(src, dst, 4000, 1500);
    // The UDP datagram is 4008 bytes. IPv4 cuts it into 1480 + 1480 + 1048, and IPv6 into 1448 +
    // 1448 + 1112.
    ASSERT_EQ(frags.size(), 3u);
    for (const auto& f : frags) {
      EXPECT_LE(f.size(), 1500u);
      IPHeader h;
      ASSERT_EQ(ParseIP(f, &h), Status::kOk);
      EXPECT_TRUE(h.fragment);
    }
    // The orders cover in sequence, last piece first, and first piece last. The repeated 1 must be
    // ignored without dropping the datagram.
    for (auto order : {std::vector<int>{0, 1, 2}, {2, 0, 1}, {1, 2, 1, 0}}) {  // the last one has a duplicate
      Reassembler r;
      std::optional<Bytes> got;
      for (size_t i = 0; i < order.size(); ++i) {
        IPHeader h;
        ASSERT_EQ(ParseIP(frags[order[i]], &h), Status::kOk);
        got = r.Add(frags[order[i]], h, now);
        // A packet may appear only with the final piece, neither earlier nor on the duplicate.
        EXPECT_EQ(got.has_value(), i + 1 == order.size());
      }
      ASSERT_TRUE(got);
      // The same datagram (an IPv4 header keeps its fragment id).
      const size_t ip = src.ip.len == 4 ? 20 : 0;
      // IPv6 is compared from its first byte, which also proves that the fragment header is gone
      // and that the length and next-header fields were restored.
      EXPECT_TRUE(std::equal(got->begin() + ip, got->end(), whole[0].begin() + ip, whole[0].end()));
      EXPECT_EQ(r.Pending(), 0u);
      // A finished datagram must give back all the bytes it was charged for, or the limit would
      // fill up over time.
      EXPECT_EQ(r.BufferedBytes(), 0u);
      IPHeader h;
      ASSERT_EQ(ParseIP(*got, &h), Status::kOk);
      EXPECT_TRUE(TransportChecksumOk(*got, h));
    }
  }
  // Too large for one IP packet: nothing is built.
  Bytes big(65536), scratch;
  // FAIL inside the callback proves that nothing is emitted before the size is refused.
  EXPECT_FALSE(BuildUdp(Ep("10.0.0.9", 1), Ep("10.0.0.1", 2), big, 1500, 1, scratch, [](auto) { FAIL(); }));
}

TEST(PacketFragments, OverlapsLimitsAndTimeOut) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::time_point{};
  auto src = Ep("10.0.0.9", 53), dst = Ep("10.0.0.1", 40000);
  auto frags = Udp(src, dst, 3000, 1500, 42);  // 1480 + 1480 + 48
  ASSERT_EQ(frags.size(), 3u);
  auto add = [](Reassembler& r, const Bytes& p, std::chrono::steady_clock::time_point t) {
    IPHeader h;
    EXPECT_EQ(ParseIP(p, &h), Status::kOk);
    return r.Add(p, h, t);
  };
  // The second fragment again but starting 8 bytes early: overlaps, drops all.
  {
    Reassembler r;
    add(r, frags[0], t0);
    Bytes overlap = frags[1];
    // The unit count goes from 185 to 184, so the piece starts at 1472 and runs 8 bytes into the
    // first one, which ends at 1480.
    overlap[7] = uint8_t(overlap[7] - 1);  // offset one unit lower
    // ParseIPv4 does not read the checksum, so clearing it leaves a header that still parses.
    overlap[10] = overlap[11] = 0;
    EXPECT_FALSE(add(r, overlap, t0));
    EXPECT_EQ(r.Pending(), 0u);
    // Starts a new datagram under the same key, which then lacks its first piece and cannot
    // complete.
    EXPECT_FALSE(add(r, frags[1], t0));
    EXPECT_FALSE(add(r, frags[2], t0));  // the first piece went with the overlap
  }
  // A duplicate with other bytes counts as an overlap.
  {
    Reassembler r;
    add(r, frags[1], t0);
    Bytes changed = frags[1];
    // Offset and length still match the stored piece, so only the comparison of contents tells the
    // two apart.
    changed.back() ^= 1;
    EXPECT_FALSE(add(r, changed, t0));
    EXPECT_EQ(r.Pending(), 0u);
  }
  // A non-final piece that is no whole number of 8-byte units.
  {
    Reassembler r;
    Bytes odd = frags[0];
    odd.pop_back();
    // Lowers the total length from 1500 to 1499 to match the removed byte, which leaves 1479 data
    // bytes, not a multiple of 8.
    odd[3] = uint8_t(odd[3] - 1);
    odd[10] = odd[11] = 0;
    EXPECT_FALSE(add(r, odd, t0));
    EXPECT_EQ(r.Pending(), 0u);
  }
  // Pieces older than the time-out are gone.
  {
    Reassembler r({.max_datagrams = 4, .max_bytes = 1 << 20, .timeout = 30s});
    add(r, frags[0], t0);
    add(r, frags[1], t0);
    // Both earlier pieces are 31 seconds old and expire at the start of this call, so the third
    // one opens a new datagram.
    EXPECT_FALSE(add(r, frags[2], t0 + 31s));
    EXPECT_EQ(r.Pending(), 1u);  // only the late piece's datagram remains
  }
  // At most max_datagrams in progress and max_bytes held: the oldest goes.
  {
    Reassembler r({.max_datagrams = 2, .max_bytes = 4000, .timeout = 30s});
    for (uint32_t id = 1; id <= 5; ++id) {
      auto f = Udp(src, dst, 3000, 1500, id);
      // Each first fragment is charged 1500 bytes: 20 of header and 1480 of data. From id 3 on,
      // the count limit evicts the oldest datagram, which leaves ids 4 and 5 with 3000 bytes.
      add(r, f[0], t0 + std::chrono::seconds(id));
      EXPECT_LE(r.Pending(), 2u);
      EXPECT_LE(r.BufferedBytes(), 4000u);
    }
    auto f5 = Udp(src, dst, 3000, 1500, 5);
    // Another 1480 bytes bring the total to 4480, over the 4000 allowed, so id 4 is dropped and id
    // 5 stays at 2980. Its last 48 bytes then fit and complete it.
    add(r, f5[1], t0 + 6s);
    EXPECT_TRUE(add(r, f5[2], t0 + 6s));
    auto f1 = Udp(src, dst, 3000, 1500, 1);
    add(r, f1[1], t0 + 7s);
    EXPECT_FALSE(add(r, f1[2], t0 + 7s));  // its first piece was evicted
  }
  // IPv6 pieces whose joined bytes are no whole packet: the fragment header
  // names a header that may only come first, or the data is itself a fragment.
  // Nothing is returned, so nothing downstream sees a half-parsed packet.
  {
    auto piece = [&](uint8_t inner, uint16_t offset_units, bool more, Bytes data) {
      // Room for a 40-byte IPv6 header and an 8-byte fragment header; the data is appended at the
      // end.
      Bytes p(48, 0);
      p[0] = 0x60;
      p[4] = uint8_t((8 + data.size()) >> 8), p[5] = uint8_t(8 + data.size());
      p[6] = 44, p[7] = 64;  // a fragment header follows
      auto s6 = Ep("fd00::1", 0), d6 = Ep("fd00::2", 0);
      std::copy_n(s6.ip.b.begin(), 16, p.begin() + 8);
      std::copy_n(d6.ip.b.begin(), 16, p.begin() + 24);
      p[40] = inner;
      // The offset sits above the three low bits: one unit with nothing following is sent as 8,
      // and offset 0 with more to come as 1.
      const uint16_t v = uint16_t(offset_units << 3 | (more ? 1 : 0));
      p[42] = uint8_t(v >> 8), p[43] = uint8_t(v);
      p[47] = 9;  // identification
      p.insert(p.end(), data.begin(), data.end());
      return p;
    };
    const Bytes nested{44, 0, 0, 1, 0, 0, 0, 5};  // a fragment header, more to come
    // With 0, the joined packet has one hop-by-hop header followed by another, which ParseIPv6
    // refuses. With 44, it parses as a fragment, and Add refuses that itself.
    for (uint8_t inner : {uint8_t(0), uint8_t(44)}) {
      SCOPED_TRACE(int(inner));
      Reassembler r;
      // Returns nothing simply because the datagram is incomplete; the refusal is tested by the
      // next call.
      EXPECT_FALSE(add(r, piece(inner, 0, true, inner == 44 ? nested : Bytes(8, 0)), t0));
      EXPECT_FALSE(add(r, piece(inner, 1, false, Bytes(8, 0)), t0));
      // Add removes the datagram before it checks the joined bytes, so a refused one leaves
      // nothing behind.
      EXPECT_EQ(r.Pending(), 0u);
    }
  }
}

}  // namespace
}  // namespace core::tun::packet
