/*
 * Turns the TUIC version 5 commands into wire bytes and back. A command opens with a two-byte
 * head, version then type, and its 16-bit fields are big-endian. The body decoders share one
 * contract: they look at the bytes held so far and report how many more are needed, how many were
 * used, or an error. The Parse functions run a decoder once over a complete datagram, while the
 * Read functions hand the same decoder to ReadRecord over a stream. The head has to be decoded
 * first, because its type decides which body decoder will accept the rest.
 */
#include "core/transport/tuic/v5/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "core/common/hostport.h"

namespace core::transport::tuic::v5 {

// The limit comes from the wire form, where a single byte holds the length of the name.
const Error ErrHostTooLong = Error::New("tuic: host name longer than 255 bytes");

std::string String(CommandType t) {
  switch (t) {
    case CommandType::Authenticate:
      return "Authenticate";
    case CommandType::Connect:
      return "Connect";
    case CommandType::Packet:
      return "Packet";
    case CommandType::Dissociate:
      return "Dissociate";
    case CommandType::Heartbeat:
      return "Heartbeat";
  }
  // Reached for a type byte outside the enum, which DecodeCommandHead lets through. The cast makes
  // fmt print a number, so 9 gives 0x9.
  return fmt::format("UnknowCommand: {:#x}", static_cast<unsigned>(t));
}

namespace {

void Put8(pool::Buffer& w, uint8_t v) { (void)w.Write(std::span(&v, 1)); }
// High byte first whatever the host order: 443 is written as 0x01 0xbb.
void Put16(pool::Buffer& w, uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  (void)w.Write(b);
}
// The caller must have checked that two bytes are there. The bytes are promoted to int before the
// shift, so the high byte is not lost.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

Error WrongType(const CommandHead& head) { return Error::New("error command type: " + String(head.TYPE)); }


}  // namespace

// --- writers ---

void CommandHead::WriteTo(pool::Buffer& w) const {
  Put8(w, VER);
  Put8(w, static_cast<uint8_t>(TYPE));
}

// ADDR already holds the wire form, including the leading length byte of a domain name, so it is
// copied as it stands. AtypNone ends after the type byte, and DecodeAddress relies on the same
// rule.
void Address::WriteTo(pool::Buffer& w) const {
  Put8(w, TYPE);
  if (TYPE == AtypNone) return;
  (void)w.Write(ADDR);
  Put16(w, PORT);
}

void Authenticate::WriteTo(pool::Buffer& w) const {
  Head.WriteTo(w);
  (void)w.Write(UUID);
  (void)w.Write(TOKEN);
}

void Connect::WriteTo(pool::Buffer& w) const {
  Head.WriteTo(w);
  ADDR.WriteTo(w);
}

// The field order must match the offsets in DecodePacketWithHead: after the head come eight fixed
// bytes, then the address, then the data.
void Packet::WriteTo(pool::Buffer& w) const {
  Head.WriteTo(w);
  Put16(w, ASSOC_ID);
  Put16(w, PKT_ID);
  Put8(w, FRAG_TOTAL);
  Put8(w, FRAG_ID);
  Put16(w, SIZE);
  ADDR.WriteTo(w);
  (void)w.Write(DATA);
}

void Dissociate::WriteTo(pool::Buffer& w) const {
  Head.WriteTo(w);
  Put16(w, ASSOC_ID);
}

Authenticate NewAuthenticate(const std::array<uint8_t, 16>& uuid, const std::array<uint8_t, 32>& token) {
  Authenticate a;
  a.UUID = uuid;
  a.TOKEN = token;
  return a;
}

Connect NewConnect(Address addr) {
  Connect c;
  c.ADDR = std::move(addr);
  return c;
}

// The size is written as given and is not checked against data. The decoder takes exactly that
// many bytes after the address, so for a fragment it has to be the length of this fragment's data.
Packet NewPacket(uint16_t assoc_id, uint16_t pkt_id, uint8_t frag_total, uint8_t frag_id, uint16_t size, Address addr,
                 std::vector<uint8_t> data) {
  Packet p;
  p.ASSOC_ID = assoc_id;
  p.PKT_ID = pkt_id;
  p.FRAG_TOTAL = frag_total;
  p.FRAG_ID = frag_id;
  p.SIZE = size;
  p.ADDR = std::move(addr);
  p.DATA = std::move(data);
  return p;
}

Dissociate NewDissociate(uint16_t assoc_id) {
  Dissociate d;
  d.ASSOC_ID = assoc_id;
  return d;
}

// Bytes a packet adds to its data with the longest IP address: head 2, fixed fields 8, address
// type 1, IPv6 address 16, port 2, which makes 29. A domain name can take more. The all-zero
// address is not a mapped IPv4 one, so Unmap leaves it at 16 bytes.
const size_t PacketOverhead =
    NewPacket(0, 0, 1, 0, 0, NewAddressAddrPort(AddrPort(IPAddr::From16({}), 0)), {}).BytesLen();

// --- addresses ---

Address NewAddressAddrPort(const AddrPort& ap) {
  Address a;
  IPAddr ip = ap.Addr().Unmap();
  if (ip.Is4()) {
    a.TYPE = AtypIPv4;
    auto b = ip.As4();
    a.ADDR.assign(b.begin(), b.end());
  } else {
    a.TYPE = AtypIPv6;
    auto b = ip.As16();
    a.ADDR.assign(b.begin(), b.end());
  }
  a.PORT = ap.Port();
  return a;
}

// Unlike NewAddressAddrPort, this does not unmap, so a mapped IPv4 destination goes out as IPv6.
// The only failure is a name that is too long.
Result<Address> NewAddress(const constant::Metadata& metadata) {
  Address a;
  // The host name wins even when an IP is also known. With neither, the result is a domain of
  // length zero, whose ADDR is the single byte 0.
  if (!metadata.Host.empty() || !metadata.DstIP.IsValid()) {
    if (metadata.Host.size() > 255) return ErrHostTooLong;
    a.TYPE = AtypDomainName;
    a.ADDR.reserve(1 + metadata.Host.size());
    a.ADDR.push_back(static_cast<uint8_t>(metadata.Host.size()));
    a.ADDR.insert(a.ADDR.end(), metadata.Host.begin(), metadata.Host.end());
  } else if (metadata.DstIP.Is4()) {
    a.TYPE = AtypIPv4;
    auto b = metadata.DstIP.As4();
    a.ADDR.assign(b.begin(), b.end());
  } else {
    a.TYPE = AtypIPv6;
    auto b = metadata.DstIP.As16();
    a.ADDR.assign(b.begin(), b.end());
  }
  a.PORT = metadata.DstPort;
  return a;
}

// Tries the cheapest source first: an address already held as IP and port, then its text parsed as
// one, and last the text split into metadata, which is how a domain name gets through.
Result<Address> NewAddressNetAddr(const net::Addr& addr) {
  if (addr.AddrPortValue().IsValid()) return NewAddressAddrPort(addr.AddrPortValue());
  std::string text = addr.String();
  auto ap = AddrPort::Parse(text);
  if (ap.ok()) return NewAddressAddrPort(*ap);
  constant::Metadata m;
  Error err = m.SetRemoteAddress(text);
  if (err) return err;
  return NewAddress(m);
}

socks5::Addr Address::SocksAddr() const {
  uint8_t t = 0;
  switch (TYPE) {
    case AtypDomainName:
      t = socks5::kAtypDomainName;
      break;
    case AtypIPv4:
      t = socks5::kAtypIPv4;
      break;
    case AtypIPv6:
      t = socks5::kAtypIPv6;
      break;
    default:
      break;
  }
  // Only the three known types make an address that the rest of the core can
  // carry; another type gives the empty address.
  std::vector<uint8_t> b;
  // Three extra bytes: one for the type and two for the port.
  b.reserve(3 + ADDR.size());
  b.push_back(t);
  // No conversion is needed for a name, as SOCKS5 also puts a length byte in front of it.
  b.insert(b.end(), ADDR.begin(), ADDR.end());
  b.push_back(static_cast<uint8_t>(PORT >> 8));
  b.push_back(static_cast<uint8_t>(PORT));
  return socks5::Addr::FromBytes(b);
}

net::Addr Address::UDPAddr() const {
  if (TYPE == AtypDomainName && !ADDR.empty()) {
    // The first ADDR byte is the length, not part of the name, so it is skipped.
    return net::Addr::Domain("udp", std::string(ADDR.begin() + 1, ADDR.end()), PORT);
  }
  IPAddr ip = IPAddr::FromBytes(ADDR.data(), ADDR.size());
  return net::Addr::Udp(AddrPort(ip, PORT));
}

std::string Address::String() const {
  if (TYPE == AtypDomainName) {
    std::string host = ADDR.empty() ? std::string() : std::string(ADDR.begin() + 1, ADDR.end());
    return JoinHostPort(host, std::to_string(PORT));
  }
  IPAddr ip = IPAddr::FromBytes(ADDR.data(), ADDR.size());
  // ADDR that does not form an IP, as with AtypNone, prints as an empty host with the port.
  return JoinHostPort(ip.IsValid() ? ip.String() : std::string(), std::to_string(PORT));
}

// --- decoders ---

Decoded DecodeCommandHead(std::span<const uint8_t> b, CommandHead& out) {
  // Need takes the bytes held and the bytes required, and the decoder reports the difference. The
  // version byte is stored without being checked.
  if (b.size() < 2) return Need(b.size(), 2);
  out.VER = b[0];
  out.TYPE = static_cast<CommandType>(b[1]);
  return Decoded{0, 2, {}};
}

// Works out the full length before touching out, so a short input leaves out as it was and the
// call can be repeated with more bytes.
Decoded DecodeAddress(std::span<const uint8_t> b, Address& out) {
  if (b.empty()) return Need(0, 1);
  const uint8_t type = b[0];
  size_t addr_len = 0;
  size_t pos = 1;
  switch (type) {
    case AtypDomainName:
      if (b.size() < 2) return Need(b.size(), 2);
      // The length byte counts as part of ADDR: for "example.com" addr_len is 12 and the whole
      // address is 1 + 12 + 2 = 15 bytes.
      addr_len = 1 + size_t{b[1]};
      break;
    case AtypIPv4:
      addr_len = 4;
      break;
    case AtypIPv6:
      addr_len = 16;
      break;
    // An unknown type has no address bytes but still carries a port, so it takes 3 bytes. It is
    // not an error here; SocksAddr later yields an empty address for it.
    default:
      break;
  }
  const size_t total = pos + addr_len + (type == AtypNone ? 0 : 2);
  if (b.size() < total) return Need(b.size(), total);
  out.TYPE = type;
  out.ADDR.assign(b.begin() + 1, b.begin() + static_cast<ptrdiff_t>(1 + addr_len));
  out.PORT = type == AtypNone ? 0 : Get16(b.data() + 1 + addr_len);
  return Decoded{0, total, {}};
}

Decoded DecodeAuthenticateWithHead(const CommandHead& head, std::span<const uint8_t> b, Authenticate& out) {
  // The type is checked before the length, so a wrong command fails at once instead of asking for
  // more input.
  if (head.TYPE != CommandType::Authenticate) return Decoded{0, 0, WrongType(head)};
  // 16 bytes of UUID followed by 32 of token.
  if (b.size() < 48) return Need(b.size(), 48);
  out.Head = head;
  std::copy_n(b.begin(), 16, out.UUID.begin());
  std::copy_n(b.begin() + 16, 32, out.TOKEN.begin());
  return Decoded{0, 48, {}};
}

Decoded DecodeConnectWithHead(const CommandHead& head, std::span<const uint8_t> b, Connect& out) {
  if (head.TYPE != CommandType::Connect) return Decoded{0, 0, WrongType(head)};
  out.Head = head;
  return DecodeAddress(b, out.ADDR);
}

Decoded DecodePacketWithHead(const CommandHead& head, std::span<const uint8_t> b, Packet& out) {
  if (head.TYPE != CommandType::Packet) return Decoded{0, 0, WrongType(head)};
  if (b.size() < 8) return Need(b.size(), 8);
  const uint16_t size = Get16(b.data() + 6);
  // Decoded into a local first, so out stays unchanged until the data has arrived too.
  Address addr;
  Decoded d = DecodeAddress(b.subspan(8), addr);
  if (d.need) return Need(0, d.need);  // still short of the address
  // The sum is done in size_t and cannot wrap, since the size is at most 65535.
  const size_t total = 8 + d.used + size;
  if (b.size() < total) return Need(b.size(), total);
  out.Head = head;
  out.ASSOC_ID = Get16(b.data());
  out.PKT_ID = Get16(b.data() + 2);
  out.FRAG_TOTAL = b[4];
  out.FRAG_ID = b[5];
  out.SIZE = size;
  out.ADDR = std::move(addr);
  out.DATA.assign(b.begin() + static_cast<ptrdiff_t>(8 + d.used), b.begin() + static_cast<ptrdiff_t>(total));
  return Decoded{0, total, {}};
}

Decoded DecodeDissociateWithHead(const CommandHead& head, std::span<const uint8_t> b, Dissociate& out) {
  if (head.TYPE != CommandType::Dissociate) return Decoded{0, 0, WrongType(head)};
  if (b.size() < 2) return Need(b.size(), 2);
  out.Head = head;
  out.ASSOC_ID = Get16(b.data());
  return Decoded{0, 2, {}};
}

Result<CommandHead> ParseCommandHead(std::span<const uint8_t> b, size_t* used) {
  CommandHead h;
  Decoded d = DecodeCommandHead(b, h);
  // No bytes means a clean end of input; one byte means the head was cut short.
  if (d.need) return b.empty() ? ErrEOF : ErrUnexpectedEOF;
  if (used) *used = d.used;
  return h;
}

// For a datagram nothing more will come, so a request for more bytes becomes an error here. The
// caller must already have removed the head from b.
Result<Packet> ParsePacketWithHead(const CommandHead& head, std::span<const uint8_t> b) {
  Packet p;
  Decoded d = DecodePacketWithHead(head, b, p);
  if (d.err) return d.err;
  if (d.need) return b.empty() ? ErrEOF : ErrUnexpectedEOF;
  return p;
}

// --- stream readers ---


Task<Result<CommandHead>> ReadCommandHead(net::Conn& r) {
  std::vector<uint8_t> buf;
  buf.reserve(2);
  CommandHead h;
  // The lambda holds a reference to h, which lives in the coroutine frame and so stays valid while
  // ReadRecord is suspended.
  DecodeFn fn = [&h](std::span<const uint8_t> b) { return DecodeCommandHead(b, h); };
  Error err = co_await ReadRecord(r, buf, fn);
  if (err) co_return err;
  co_return h;
}

Task<Result<Address>> ReadAddress(net::Conn& r) {
  std::vector<uint8_t> buf;
  Address a;
  DecodeFn fn = [&a](std::span<const uint8_t> b) { return DecodeAddress(b, a); };
  Error err = co_await ReadRecord(r, buf, fn);
  if (err) co_return err;
  co_return a;
}

// The head is taken by value because a reference could dangle once the coroutine suspends. The
// other readers that take a head do the same.
Task<Result<Authenticate>> ReadAuthenticateWithHead(CommandHead head, net::Conn& r) {
  std::vector<uint8_t> buf;
  Authenticate a;
  DecodeFn fn = [&a, head](std::span<const uint8_t> b) { return DecodeAuthenticateWithHead(head, b, a); };
  Error err = co_await ReadRecord(r, buf, fn);
  if (err) co_return err;
  co_return a;
}

Task<Result<Connect>> ReadConnectWithHead(CommandHead head, net::Conn& r) {
  std::vector<uint8_t> buf;
  Connect c;
  DecodeFn fn = [&c, head](std::span<const uint8_t> b) { return DecodeConnectWithHead(head, b, c); };
  Error err = co_await ReadRecord(r, buf, fn);
  if (err) co_return err;
  co_return c;
}

// Two records are read in turn from the same stream, which works only because reading the head
// takes no byte of the body.
Task<Result<Connect>> ReadConnect(net::Conn& r) {
  Result<CommandHead> h = co_await ReadCommandHead(r);
  if (!h.ok()) co_return h.error();
  co_return co_await ReadConnectWithHead(*h, r);
}

Task<Result<Packet>> ReadPacketWithHead(CommandHead head, net::Conn& r) {
  std::vector<uint8_t> buf;
  Packet p;
  DecodeFn fn = [&p, head](std::span<const uint8_t> b) { return DecodePacketWithHead(head, b, p); };
  Error err = co_await ReadRecord(r, buf, fn);
  if (err) co_return err;
  co_return p;
}

Task<Result<Packet>> ReadPacket(net::Conn& r) {
  Result<CommandHead> h = co_await ReadCommandHead(r);
  if (!h.ok()) co_return h.error();
  co_return co_await ReadPacketWithHead(*h, r);
}

Task<Result<Dissociate>> ReadDissociateWithHead(CommandHead head, net::Conn& r) {
  std::vector<uint8_t> buf;
  Dissociate d;
  DecodeFn fn = [&d, head](std::span<const uint8_t> b) { return DecodeDissociateWithHead(head, b, d); };
  Error err = co_await ReadRecord(r, buf, fn);
  if (err) co_return err;
  co_return d;
}

// Uses the TLS exporter of the connection with the raw UUID bytes as label and the password as
// context. Both ends of one connection derive the same value, while a token from another
// connection will not match.
Result<std::array<uint8_t, 32>> GenToken(const quic::Connection& conn, const std::array<uint8_t, 16>& uuid,
                                         std::string_view password) {
  std::string_view label(reinterpret_cast<const char*>(uuid.data()), uuid.size());
  auto km = conn.ExportKeyingMaterial(
      label, std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()), 32);
  if (!km.ok()) return km.error();
  // Guards the fixed-size copy below, which reads exactly 32 bytes.
  if (km->size() != 32) return Error::New("tuic: keying material of the wrong length");
  std::array<uint8_t, 32> token;
  std::copy_n(km->begin(), 32, token.begin());
  return token;
}

}  // namespace core::transport::tuic::v5
