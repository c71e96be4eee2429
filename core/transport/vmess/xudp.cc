/*
 * Carries UDP datagrams over a byte stream as XUDP frames, and over a packet connection as
 * packet-addr records. On the way out, XUDPConn fills a MuxMeta, AppendMuxFrame lays it out with
 * the help of EncodeMuxAddr, and the frame goes to the stream in one write. On the way in, the
 * stream reads straight into XUDPDecoder, which steps through length, metadata, data length and
 * data, and ParseMuxMeta then finds the source address. The decoder keeps a partly read frame
 * between calls, so there may be only one reader at a time.
 */
#include "core/transport/vmess/xudp.h"

#include <algorithm>
#include <cstring>

#include "core/common/net/full_reader.h"

namespace core::transport::vmess {

const Error ErrXUDPFrame = Error::New("xudp: bad frame");
const Error ErrPacketAddr = Error::New("packetaddr: bad address");

namespace {

// Big-endian. Bits above the low 16 are dropped, so a caller must bound v first. 443 goes out as
// 0x01 0xbb.
void PutU16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

std::optional<std::vector<uint8_t>> EncodeMuxAddr(const net::Addr& addr) {
  std::vector<uint8_t> out;
  PutU16(out, addr.Port());
  if (addr.IsDomain()) {
    // The name's length has to fit in one byte.
    if (addr.Host().size() > 255) return std::nullopt;
    out.push_back(2);
    out.push_back(static_cast<uint8_t>(addr.Host().size()));
    out.insert(out.end(), addr.Host().begin(), addr.Host().end());
    return out;
  }
  const AddrPort& ap = addr.RawAddr().AddrPortValue();
  if (!ap.IsValid()) return std::nullopt;
  // An IPv4-mapped IPv6 address goes out in the 4-byte IPv4 form.
  const IPAddr ip = ap.Addr().Unmap();
  if (ip.Is4()) {
    out.push_back(1);
    const auto b = ip.As4();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(3);
    out.insert(out.end(), ip.Bytes().begin(), ip.Bytes().end());
  }
  return out;
}

std::optional<net::Addr> DecodeMuxAddr(std::span<const uint8_t> p, size_t* used) {
  // Four bytes cover the port, the type and p[3], which the name case reads as its length.
  if (p.size() < 4) return std::nullopt;
  const uint16_t port = U16(p.data());
  switch (p[2]) {
    case 1:
      if (p.size() < 7) return std::nullopt;
      *used = 7;
      return net::Addr::Udp(AddrPort(IPAddr::FromBytes(p.data() + 3, 4), port));
    case 3:
      if (p.size() < 19) return std::nullopt;
      *used = 19;
      return net::Addr::Udp(AddrPort(IPAddr::FromBytes(p.data() + 3, 16), port));
    case 2: {
      const size_t n = p[3];
      if (p.size() < 4 + n) return std::nullopt;
      *used = 4 + n;
      return net::Addr::Domain("udp", std::string(p.begin() + 4, p.begin() + 4 + static_cast<ptrdiff_t>(n)), port);
    }
    default:
      return std::nullopt;
  }
}

std::optional<MuxMeta> ParseMuxMeta(std::span<const uint8_t> meta) {
  if (meta.size() < 4) return std::nullopt;
  MuxMeta m;
  m.SessionID = U16(meta.data());
  m.Status = meta[2];
  m.Option = meta[3];
  // Metadata of just 4 bytes has no network byte and counts as 0. A New frame then fails the
  // network check, before subspan(5) could run past the end.
  const uint8_t network = meta.size() > 4 ? meta[4] : 0;
  // A New frame always names its target; other frames only a datagram's.
  const bool named = m.Status == kMuxStatusNew || network == kMuxNetworkUDP;
  // A Keep frame whose network byte is not UDP comes back with Network 0, and ReadFrom then
  // reports dest_ as its source.
  if (!named) return m;
  if (network != kMuxNetworkTCP && network != kMuxNetworkUDP) return std::nullopt;
  size_t used = 0;
  std::optional<net::Addr> a = DecodeMuxAddr(meta.subspan(5), &used);
  if (!a || !a->IsValid()) return std::nullopt;  // an empty name is no target
  m.Network = network;
  const char* net_name = network == kMuxNetworkTCP ? "tcp" : "udp";
  // DecodeMuxAddr labels its result "udp" whatever the frame says, so the target is rebuilt under
  // the frame's own network.
  m.Target = a->IsDomain() ? net::Addr::Domain(net_name, a->Host(), a->Port())
                           : net::Addr(net_name, a->RawAddr().AddrPortValue());
  const std::span<const uint8_t> rest = meta.subspan(5 + used);
  if (m.Status == kMuxStatusNew && network == kMuxNetworkUDP && rest.size() >= 8) {
    std::array<uint8_t, 8> id{};
    std::copy_n(rest.begin(), 8, id.begin());
    m.GlobalID = id;
  }
  return m;
}

// Both checks that can fail run before the first byte is appended, which is what leaves out
// unchanged on error.
Error AppendMuxFrame(std::vector<uint8_t>& out, const MuxMeta& meta, std::span<const uint8_t> data) {
  const bool has_data = meta.Option & kMuxOptionData;
  if (has_data && data.size() > 65535) return ErrXUDPFrame;
  std::optional<std::vector<uint8_t>> addr;
  if (meta.Network != 0) {
    addr = EncodeMuxAddr(meta.Target);
    if (!addr) return ErrXUDPFrame;
  }
  // Counts neither its own 2 bytes nor the data part. A New frame to an IPv4 target with a global
  // id has 4 + 1 + 7 + 8 = 20.
  const size_t len = 4 + (addr ? 1 + addr->size() : 0) + (meta.GlobalID ? 8 : 0);
  out.reserve(out.size() + 2 + len + (has_data ? 2 + data.size() : 0));
  PutU16(out, len);
  PutU16(out, meta.SessionID);
  out.push_back(meta.Status);
  out.push_back(meta.Option);
  if (addr) {
    out.push_back(meta.Network);
    out.insert(out.end(), addr->begin(), addr->end());
  }
  if (meta.GlobalID) out.insert(out.end(), meta.GlobalID->begin(), meta.GlobalID->end());
  if (has_data) {
    PutU16(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
  }
  return Error();
}

XUDPConn::XUDPConn(net::ConnPtr stream, net::Addr dest, std::array<uint8_t, 8> globalID)
    : StreamPacketConn(std::move(stream)), dest_(std::move(dest)), globalID_(globalID) {}

Task<IoResult> XUDPConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  const bool first = !sentNew_;
  MuxMeta m;
  m.Status = first ? kMuxStatusNew : kMuxStatusKeep;
  m.Option = kMuxOptionData;
  m.Network = kMuxNetworkUDP;
  // Without a valid address the datagram goes to the session's own destination.
  m.Target = addr.IsValid() ? addr : dest_;
  if (first) m.GlobalID = globalID_;
  std::vector<uint8_t> f;
  if (Error e = AppendMuxFrame(f, m, p)) co_return IoResult{0, e};
  // Set only once the frame is built: if the address or size was refused, the next datagram is
  // still the New one.
  sentNew_ = true;
  IoResult w = co_await stream_->Write(f);
  if (w.err) co_return IoResult{0, w.err};
  // Callers count payload bytes, so the frame's header is left out.
  co_return IoResult{p.size(), {}};
}

// Bytes missing from the current piece. In head_ the pieces lie end to end and held_ runs on
// across them: with 12 bytes of metadata, the data length is complete at 2 + 12 + 2 = 16.
size_t XUDPDecoder::Need() const {
  switch (state_) {
    case State::kMetaLen: return 2 - held_;
    case State::kMeta: return 2 + meta_len_ - held_;
    case State::kDataLen: return 2 + meta_len_ + 2 - held_;
    case State::kData: return data_.size() - held_;
    default: return 0;
  }
}

std::span<uint8_t> XUDPDecoder::Space() {
  if (state_ == State::kData) return std::span(data_).subspan(held_);
  return std::span(head_).subspan(held_, Need());
}

Error XUDPDecoder::EndOfStream() const {
  return state_ == State::kMetaLen && held_ == 0 ? ErrEOF : ErrUnexpectedEOF;
}

// Moves at most one state per call, and only when the current piece is complete. The final step
// hands out the frame and resets for the next one.
XUDPDecoder::Out XUDPDecoder::Commit(size_t n) {
  if (state_ == State::kFailed) return Out{0, std::nullopt, ErrXUDPFrame};
  held_ += std::min(n, Need());
  if (Need() > 0) return Out{};
  switch (state_) {
    case State::kMetaLen:
      meta_len_ = U16(head_.data());
      // Checked before any metadata is read: head_ has room for kMuxMaxMeta bytes and no more, and
      // the code below reads status and option without a further check.
      if (meta_len_ < 4 || meta_len_ > kMuxMaxMeta) {
        state_ = State::kFailed;
        return Out{0, std::nullopt, ErrXUDPFrame};
      }
      state_ = State::kMeta;
      return Out{};
    case State::kMeta:
      // The option byte: 2 length bytes, 2 of session id and the status come before it.
      if (head_[5] & kMuxOptionData) {
        state_ = State::kDataLen;
        return Out{};
      }
      // Otherwise the frame would show the payload of the one before it.
      data_.clear();
      break;
    case State::kDataLen:
      data_.assign(U16(head_.data() + 2 + meta_len_), 0);
      // From here on held_ counts bytes in data_, no longer in head_.
      held_ = 0;
      state_ = State::kData;
      // An empty payload is complete already. Waiting for it would leave Need() at 0, which
      // ReadFrom takes for a failed decoder.
      if (!data_.empty()) return Out{};
      break;
    default:  // kData
      break;
  }
  // The frame is whole: the next bytes start a new one.
  Frame f;
  // These are views into head_ and data_, not copies, so the next bytes read overwrite them.
  f.meta = std::span(head_).subspan(2, meta_len_);
  f.status = f.meta[2];
  f.has_data = f.meta[3] & kMuxOptionData;
  f.data = data_;
  state_ = State::kMetaLen;
  held_ = 0;
  return Out{0, f, {}};
}

// Takes at most one piece, so callers loop: a 19-byte frame with 12 bytes of metadata and 3 of
// data takes four calls, using 2, 12, 2 and 3 bytes.
XUDPDecoder::Out XUDPDecoder::Feed(std::span<const uint8_t> in) {
  const size_t take = std::min(in.size(), Need());
  std::span<uint8_t> space = Space();
  std::copy_n(in.begin(), take, space.begin());
  Out out = Commit(take);
  out.used = take;
  return out;
}

Task<net::PacketResult> XUDPConn::ReadFrom(std::span<uint8_t> p) {
  int empty = 0;  // stream reads in a row that brought nothing
  for (;;) {
    // Need() is 0 only after a bad frame. Commit(0) returns that error again without touching the
    // stream.
    if (frames_.Need() == 0) co_return net::PacketResult{0, {}, frames_.Commit(0).err};
    IoResult r = co_await stream_->Read(frames_.Space());
    // Committed before r.err is looked at, so bytes that arrive together with an error still count
    // and may complete a datagram.
    XUDPDecoder::Out out = frames_.Commit(r.n);
    if (out.err) co_return net::PacketResult{0, {}, out.err};
    if (out.frame) {
      const XUDPDecoder::Frame& f = *out.frame;
      if (f.status == kMuxStatusEnd) co_return net::PacketResult{0, {}, ErrEOF};
      // Keep-alives are skipped even when they carry data, and so are frames without the data bit.
      if (f.status != kMuxStatusKeepAlive && f.has_data) {
        std::optional<MuxMeta> m = ParseMuxMeta(f.meta);
        if (!m) co_return net::PacketResult{0, {}, ErrXUDPFrame};
        const net::Addr from = m->Network == kMuxNetworkUDP ? m->Target : dest_;
        const size_t n = std::min(p.size(), f.data.size());
        std::memcpy(p.data(), f.data.data(), n);
        co_return net::PacketResult{n, from, {}};
      }
    }
    // A stream that ends inside a frame gives ErrUnexpectedEOF, not a normal end.
    if (r.err) co_return net::PacketResult{0, {}, r.err.Is(ErrEOF) ? frames_.EndOfStream() : r.err};
    empty = r.n == 0 && !out.frame ? empty + 1 : 0;
    if (empty == 100) co_return net::PacketResult{0, {}, net::ErrNoProgress};
  }
}

std::optional<std::vector<uint8_t>> EncodePacketAddr(const net::Addr& addr, std::span<const uint8_t> payload) {
  const AddrPort& ap = addr.RawAddr().AddrPortValue();
  if (addr.IsDomain() || !ap.IsValid()) return std::nullopt;
  const IPAddr ip = ap.Addr().Unmap();
  std::vector<uint8_t> out;
  // 19 is the largest header: type, 16 address bytes and port.
  out.reserve(19 + payload.size());
  if (ip.Is4()) {
    out.push_back(1);
    const auto b = ip.As4();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    // IPv6 is type 2 here but 3 in the Mux form, where 2 means a name, so the two codecs can't
    // share type values.
    out.push_back(2);
    out.insert(out.end(), ip.Bytes().begin(), ip.Bytes().end());
  }
  PutU16(out, ap.Port());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<std::pair<net::Addr, size_t>> DecodePacketAddr(std::span<const uint8_t> r) {
  if (r.empty()) return std::nullopt;
  // 0 marks an unknown type. For IPv4 the payload starts at 1 + 4 + 2 = 7.
  const size_t alen = r[0] == 1 ? 4 : r[0] == 2 ? 16 : 0;
  if (alen == 0 || r.size() < 1 + alen + 2) return std::nullopt;
  const IPAddr ip = IPAddr::FromBytes(r.data() + 1, alen);
  return std::pair{net::Addr::Udp(AddrPort(ip, U16(r.data() + 1 + alen))), 1 + alen + 2};
}

Task<IoResult> PacketAddrConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  std::optional<std::vector<uint8_t>> rec = EncodePacketAddr(addr, p);
  if (!rec) co_return IoResult{0, ErrPacketAddr};
  IoResult w = co_await up_->WriteTo(*rec, addr);
  if (w.err) co_return IoResult{0, w.err};
  co_return IoResult{p.size(), {}};
}

// Reads the whole record into buf_ first, since the header has to come off before the payload can
// go to p. The shared buffer allows one read at a time.
Task<net::PacketResult> PacketAddrConn::ReadFrom(std::span<uint8_t> p) {
  net::PacketResult r = co_await up_->ReadFrom(buf_);
  if (r.err) co_return net::PacketResult{0, {}, r.err};
  std::optional<std::pair<net::Addr, size_t>> d = DecodePacketAddr(std::span(buf_).first(r.n));
  if (!d) co_return net::PacketResult{0, {}, ErrPacketAddr};
  // Can't go below zero, as DecodePacketAddr has checked that the header fits in r.n. What p can't
  // hold is dropped.
  const size_t n = std::min(p.size(), r.n - d->second);
  std::memcpy(p.data(), buf_.data() + d->second, n);
  co_return net::PacketResult{n, d->first, {}};
}

}  // namespace core::transport::vmess
