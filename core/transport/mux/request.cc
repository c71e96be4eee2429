/*
 * Encodes and parses the messages that travel beside the frames. The parsers keep no state between
 * calls: each looks at the bytes gathered so far and reports how many more it needs, an error, or
 * the value with its size. A caller therefore appends the missing bytes and parses again from the
 * start.
 */
#include "core/transport/mux/request.h"

namespace core::transport::mux {

const Error ErrBadRequest = Error::New("mux: bad request");

Result<Protocol> ParseProtocol(std::string_view name) {
  if (name.empty() || name == "h2mux") return Protocol::kH2Mux;
  if (name == "smux") return Protocol::kSmux;
  if (name == "yamux") return Protocol::kYamux;
  return Error::New("unknown protocol: " + std::string(name));
}

std::string_view ProtocolName(Protocol p) {
  switch (p) {
    case Protocol::kSmux: return "smux";
    case Protocol::kYamux: return "yamux";
    case Protocol::kH2Mux: break;
  }
  return "h2mux";
}

// The version follows from the padding flag. Yamux with a padding_len of 300 gives 1, 2, 1, 1, 44
// and then 300 zeros, 305 bytes in all.
void AppendSessionRequest(std::vector<uint8_t>& out, const SessionRequest& req, uint16_t padding_len) {
  out.push_back(req.padding ? 1 : 0);
  out.push_back(static_cast<uint8_t>(req.protocol));
  if (!req.padding) return;
  out.push_back(1);
  out.push_back(static_cast<uint8_t>(padding_len >> 8));
  out.push_back(static_cast<uint8_t>(padding_len));
  out.insert(out.end(), padding_len, 0);
}

SessionRequestPrefix ParseSessionRequest(std::span<const uint8_t> b) {
  SessionRequestPrefix r;
  if (b.size() < 2) {
    r.need = 2 - b.size();
    return r;
  }
  const uint8_t version = b[0];
  if (version > 1 || b[1] > static_cast<uint8_t>(Protocol::kYamux)) {
    r.err = ErrBadRequest;
    return r;
  }
  r.request.protocol = static_cast<Protocol>(b[1]);
  if (version == 0) {
    r.size = 2;
    return r;
  }
  // Asks for one byte only, because without padding the preamble ends right after it and anything
  // further belongs to the first frame.
  if (b.size() < 3) {
    r.need = 1;
    return r;
  }
  if (b[2] > 1) {
    r.err = ErrBadRequest;
    return r;
  }
  r.request.padding = b[2] == 1;
  if (!r.request.padding) {
    r.size = 3;
    return r;
  }
  if (b.size() < 5) {
    r.need = 5 - b.size();
    return r;
  }
  // The total counts from the start of b, header included, so a padding length of 0 ends the
  // preamble at 5 bytes. The padding's content is not checked.
  const size_t total = 5 + (static_cast<size_t>(b[3]) << 8 | b[4]);
  if (b.size() < total) {
    r.need = total - b.size();
    return r;
  }
  r.size = total;
  return r;
}

Error AppendStreamRequest(std::vector<uint8_t>& out, const StreamRequest& req) {
  if (req.destination.Empty()) return ErrBadRequest;
  const uint16_t flags = (req.udp ? kFlagUDP : 0) | (req.packet_addr ? kFlagAddr : 0);
  out.push_back(static_cast<uint8_t>(flags >> 8));
  out.push_back(static_cast<uint8_t>(flags));
  const auto a = req.destination.Bytes();
  out.insert(out.end(), a.begin(), a.end());
  return Error();
}

StreamRequestPrefix ParseStreamRequest(std::span<const uint8_t> b) {
  StreamRequestPrefix r;
  if (b.size() < 2) {
    r.need = 2 - b.size();
    return r;
  }
  const uint16_t flags = static_cast<uint16_t>(b[0] << 8 | b[1]);
  // Any unknown flag bit is refused before the address is looked at.
  if (flags & ~(kFlagUDP | kFlagAddr)) {
    r.err = ErrBadRequest;
    return r;
  }
  const socks5::AddrPrefix a = socks5::ParseAddrPrefix(b.subspan(2));
  if (a.err) {
    r.err = ErrBadRequest;
    return r;
  }
  // The count holds for b as well, since both spans end at the same byte.
  if (a.need > 0) {
    r.need = a.need;
    return r;
  }
  r.request.udp = flags & kFlagUDP;
  r.request.packet_addr = flags & kFlagAddr;
  r.request.destination = a.addr;
  r.size = 2 + a.addr.Size();
  return r;
}

void AppendStatus(std::vector<uint8_t>& out, std::string_view error_message) {
  if (error_message.empty()) {
    out.push_back(kStatusSuccess);
    return;
  }
  // The cut is by bytes, so it can fall inside a multi-byte character.
  error_message = error_message.substr(0, kMaxStatusMessage);
  out.push_back(kStatusError);
  size_t n = error_message.size();
  // Seven bits at a time, lowest first, with the high bit set while more follow: 4096 becomes
  // 0x80, 0x20.
  while (n >= 0x80) {
    out.push_back(static_cast<uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), error_message.begin(), error_message.end());
}

StatusPrefix ParseStatus(std::span<const uint8_t> b) {
  StatusPrefix r;
  if (b.empty()) {
    r.need = 1;
    return r;
  }
  if (b[0] == kStatusSuccess) {
    r.size = 1;
    return r;
  }
  if (b[0] != kStatusError) {
    r.err = ErrBadRequest;
    return r;
  }
  // The length: at most two varint bytes, as kMaxStatusMessage needs.
  size_t len = 0;
  size_t at = 1;
  for (int shift = 0;; shift += 7) {
    if (at >= b.size()) {
      r.need = 1;
      return r;
    }
    const uint8_t c = b[at++];
    len |= static_cast<size_t>(c & 0x7f) << shift;
    if (!(c & 0x80)) break;
    // A second byte that still has its high bit set would start a third, while 14 bits already
    // hold values up to 16383.
    if (shift == 7) {
      r.err = ErrBadRequest;
      return r;
    }
  }
  // A failure with no text is refused; AppendStatus never writes one, because an empty message
  // means success there.
  if (len == 0 || len > kMaxStatusMessage) {
    r.err = ErrBadRequest;
    return r;
  }
  if (b.size() < at + len) {
    r.need = at + len - b.size();
    return r;
  }
  r.stream_error = Error::New(std::string(reinterpret_cast<const char*>(b.data() + at), len));
  r.size = at + len;
  return r;
}

// Nothing in the bytes tells whether an address is present, so passing addr here must match
// with_addr in ParseDatagram on the other side.
Error AppendDatagram(std::vector<uint8_t>& out, const socks5::Addr* addr, std::span<const uint8_t> payload) {
  if (payload.size() > 65535 || (addr && addr->Empty())) return ErrBadRequest;
  if (addr) out.insert(out.end(), addr->Bytes().begin(), addr->Bytes().end());
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return Error();
}

DatagramPrefix ParseDatagram(std::span<const uint8_t> b, bool with_addr) {
  DatagramPrefix r;
  size_t at = 0;
  if (with_addr) {
    const socks5::AddrPrefix a = socks5::ParseAddrPrefix(b);
    if (a.err) {
      r.err = ErrBadRequest;
      return r;
    }
    if (a.need > 0) {
      r.need = a.need;
      return r;
    }
    r.addr = a.addr;
    at = a.addr.Size();
  }
  if (b.size() < at + 2) {
    r.need = at + 2 - b.size();
    return r;
  }
  const size_t len = static_cast<size_t>(b[at]) << 8 | b[at + 1];
  at += 2;
  if (b.size() < at + len) {
    r.need = at + len - b.size();
    return r;
  }
  // A view into b, valid only as long as the caller keeps those bytes in place.
  r.payload = b.subspan(at, len);
  r.size = at + len;
  return r;
}

socks5::Addr SocksOf(const net::Addr& addr) {
  const AddrPort& ap = addr.AddrPortValue();
  // Plain IP addresses are converted directly; custom, invalid or zoned ones go through their text
  // form.
  if (!addr.IsCustom() && ap.IsValid() && ap.Addr().Zone().empty()) return socks5::AddrFromAddrPort(ap);
  return socks5::ParseAddr(addr.String());
}

net::Addr NetOf(const socks5::Addr& a) {
  if (std::optional<AddrPort> ap = a.UDPAddr()) return net::Addr::Udp(*ap);
  return net::Addr::Domain("udp", std::string(a.Host()), a.Port());
}

}  // namespace core::transport::mux
