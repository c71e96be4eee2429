#include "core/transport/vmess/xudp.h"

#include <algorithm>
#include <cstring>

namespace core::transport::vmess {

const Error ErrXUDPFrame = Error::New("xudp: bad frame");
const Error ErrPacketAddr = Error::New("packetaddr: bad address");

namespace {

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
    if (addr.Host().size() > 255) return std::nullopt;
    out.push_back(2);
    out.push_back(static_cast<uint8_t>(addr.Host().size()));
    out.insert(out.end(), addr.Host().begin(), addr.Host().end());
    return out;
  }
  const AddrPort& ap = addr.RawAddr().AddrPortValue();
  if (!ap.IsValid()) return std::nullopt;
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

XUDPConn::XUDPConn(net::ConnPtr stream, net::Addr dest, std::array<uint8_t, 8> globalID)
    : stream_(std::move(stream)), dest_(std::move(dest)), globalID_(globalID) {}

Task<IoResult> XUDPConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  if (p.size() > 65535) co_return IoResult{0, ErrXUDPFrame};
  std::optional<std::vector<uint8_t>> a = EncodeMuxAddr(addr.IsValid() ? addr : dest_);
  if (!a) co_return IoResult{0, ErrXUDPFrame};
  const bool first = !sentNew_;
  std::vector<uint8_t> f;
  const size_t meta = 5 + a->size() + (first ? globalID_.size() : 0);
  f.reserve(2 + meta + 2 + p.size());
  PutU16(f, meta);
  PutU16(f, 0);  // session id
  f.push_back(first ? kMuxStatusNew : kMuxStatusKeep);
  f.push_back(kMuxOptionData);
  f.push_back(kMuxNetworkUDP);
  f.insert(f.end(), a->begin(), a->end());
  if (first) f.insert(f.end(), globalID_.begin(), globalID_.end());
  PutU16(f, p.size());
  f.insert(f.end(), p.begin(), p.end());
  sentNew_ = true;
  IoResult w = co_await stream_->Write(f);
  if (w.err) co_return IoResult{0, w.err};
  co_return IoResult{p.size(), {}};
}

Task<net::PacketResult> XUDPConn::ReadFrom(std::span<uint8_t> p) {
  for (;;) {
    if (!haveHead_) {
      Error e = co_await headReader_.Fill(*stream_, 2);
      if (e) co_return net::PacketResult{0, {}, e};
      metaLen_ = U16(head_.data());
      if (metaLen_ < 4 || metaLen_ > 512) co_return net::PacketResult{0, {}, ErrXUDPFrame};
      e = co_await headReader_.Fill(*stream_, 2 + metaLen_);
      if (e) co_return net::PacketResult{0, {}, e};
      if (head_[5] & kMuxOptionData) {
        e = co_await headReader_.Fill(*stream_, 2 + metaLen_ + 2);
        if (e) co_return net::PacketResult{0, {}, e};
        data_.assign(U16(head_.data() + 2 + metaLen_), 0);
      } else {
        data_.clear();
      }
      dataReader_.Reset(data_);
      haveHead_ = true;
    }
    if (!data_.empty()) {
      Error e = co_await dataReader_.Fill(*stream_, data_.size());
      if (e) co_return net::PacketResult{0, {}, e.Is(ErrEOF) ? ErrUnexpectedEOF : e};
    }
    // The frame is whole: the next read starts a new one.
    haveHead_ = false;
    headReader_.Clear();
    const std::span<const uint8_t> meta(head_.data() + 2, metaLen_);
    const uint8_t status = meta[2];
    if (status == kMuxStatusEnd) co_return net::PacketResult{0, {}, ErrEOF};
    if (status == kMuxStatusKeepAlive || !(meta[3] & kMuxOptionData)) continue;
    net::Addr from = dest_;
    if (meta.size() > 5 && meta[4] == kMuxNetworkUDP) {
      size_t used = 0;
      std::optional<net::Addr> a = DecodeMuxAddr(meta.subspan(5), &used);
      if (!a) co_return net::PacketResult{0, {}, ErrXUDPFrame};
      from = *a;
    }
    const size_t n = std::min(p.size(), data_.size());
    std::memcpy(p.data(), data_.data(), n);
    co_return net::PacketResult{n, from, {}};
  }
}

std::optional<std::vector<uint8_t>> EncodePacketAddr(const net::Addr& addr, std::span<const uint8_t> payload) {
  const AddrPort& ap = addr.RawAddr().AddrPortValue();
  if (addr.IsDomain() || !ap.IsValid()) return std::nullopt;
  const IPAddr ip = ap.Addr().Unmap();
  std::vector<uint8_t> out;
  out.reserve(19 + payload.size());
  if (ip.Is4()) {
    out.push_back(1);
    const auto b = ip.As4();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(2);
    out.insert(out.end(), ip.Bytes().begin(), ip.Bytes().end());
  }
  PutU16(out, ap.Port());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<std::pair<net::Addr, size_t>> DecodePacketAddr(std::span<const uint8_t> r) {
  if (r.empty()) return std::nullopt;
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

Task<net::PacketResult> PacketAddrConn::ReadFrom(std::span<uint8_t> p) {
  net::PacketResult r = co_await up_->ReadFrom(buf_);
  if (r.err) co_return net::PacketResult{0, {}, r.err};
  std::optional<std::pair<net::Addr, size_t>> d = DecodePacketAddr(std::span(buf_).first(r.n));
  if (!d) co_return net::PacketResult{0, {}, ErrPacketAddr};
  const size_t n = std::min(p.size(), r.n - d->second);
  std::memcpy(p.data(), buf_.data() + d->second, n);
  co_return net::PacketResult{n, d->first, {}};
}

}  // namespace core::transport::vmess
