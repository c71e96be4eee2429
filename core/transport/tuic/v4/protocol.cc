/*
 * Converts version 4 commands between structs and bytes. Each WriteTo appends its fields in wire
 * order, while the Decode functions work on bytes already held and answer with the number still
 * missing, the number used, or an error. The Parse functions run these decoders once over a
 * datagram and turn missing bytes into an end-of-input error; the Read functions hand them to
 * ReadRecord to be fed from a stream. A command is decoded in two steps, the head first and then
 * the body that its type selects. Address conversions go through the version 5 code.
 */
#include "core/transport/tuic/v4/protocol.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/common/utils/blake3.h"
#include "core/transport/tuic/v5/protocol.h"

namespace core::transport::tuic::v4 {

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
    case CommandType::Response:
      return "Response";
  }
  // Reached by values outside the enum, which do occur because DecodeCommandHead casts the type
  // byte without checking it.
  return fmt::format("UnknowCommand: {:#x}", static_cast<unsigned>(t));
}

namespace {

void Put8(pool::Buffer& w, uint8_t v) { (void)w.Write(std::span(&v, 1)); }
// High byte first: port 443 is 0x01bb and is written as 01 bb.
void Put16(pool::Buffer& w, uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  (void)w.Write(b);
}
void Put32(pool::Buffer& w, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)};
  (void)w.Write(b);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would not
  // fit after moving up 24 bits.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

Error WrongType(const CommandHead& head) { return Error::New("error command type: " + String(head.TYPE)); }

// The two versions agree on the address forms of the three known types;
// the conversions are shared with version 5.
v5::Address ToV5(const Address& a) {
  v5::Address o;
  o.TYPE = a.TYPE;
  o.ADDR = a.ADDR;
  o.PORT = a.PORT;
  return o;
}
Address FromV5(v5::Address a) {
  Address o;
  o.TYPE = a.TYPE;
  o.ADDR = std::move(a.ADDR);
  o.PORT = a.PORT;
  return o;
}

}  // namespace

// --- writers ---

void CommandHead::WriteTo(pool::Buffer& w) const {
  Put8(w, VER);
  Put8(w, static_cast<uint8_t>(TYPE));
}

// ADDR goes out as held. A domain name's length byte is already its first element, so none is
// added here.
void Address::WriteTo(pool::Buffer& w) const {
  Put8(w, TYPE);
  (void)w.Write(ADDR);
  Put16(w, PORT);
}

void Authenticate::WriteTo(pool::Buffer& w) const {
  Head.WriteTo(w);
  (void)w.Write(TKN);
}

void Connect::WriteTo(pool::Buffer& w) const {
  Head.WriteTo(w);
  ADDR.WriteTo(w);
}

// LEN is written as stored, not taken from DATA.size(). Whoever fills the struct has to keep the
// two equal, or the receiver will look for the end of the packet in the wrong place.
void Packet::WriteTo(pool::Buffer& w) const {
  Head.WriteTo(w);
  Put32(w, ASSOC_ID);
  Put16(w, LEN);
  ADDR.WriteTo(w);
  (void)w.Write(DATA);
}

void Dissociate::WriteTo(pool::Buffer& w) const {
  Head.WriteTo(w);
  Put32(w, ASSOC_ID);
}

void Response::WriteTo(pool::Buffer& w) const {
  Head.WriteTo(w);
  Put8(w, REP);
}

Authenticate NewAuthenticate(const std::array<uint8_t, 32>& token) {
  Authenticate a;
  a.TKN = token;
  return a;
}

Connect NewConnect(Address addr) {
  Connect c;
  c.ADDR = std::move(addr);
  return c;
}

Packet NewPacket(uint32_t assoc_id, uint16_t len, Address addr, std::vector<uint8_t> data) {
  Packet p;
  p.ASSOC_ID = assoc_id;
  p.LEN = len;
  p.ADDR = std::move(addr);
  p.DATA = std::move(data);
  return p;
}

Dissociate NewDissociate(uint32_t assoc_id) {
  Dissociate d;
  d.ASSOC_ID = assoc_id;
  return d;
}

Response NewResponseSucceed() { return Response{}; }
Response NewResponseFailed() {
  Response r;
  r.REP = 0xff;
  return r;
}

// The all-zero address is not IPv4-mapped, so it takes the 16-byte form: 8 fixed bytes, 1 type, 16
// address and 2 port bytes make 27. The value is computed during start-up, so static initialisers
// in other source files cannot count on it being set.
const size_t PacketOverhead = NewPacket(0, 0, NewAddressAddrPort(AddrPort(IPAddr::From16({}), 0)), {}).BytesLen();

// --- addresses ---

Address NewAddressAddrPort(const AddrPort& ap) { return FromV5(v5::NewAddressAddrPort(ap)); }

// The version 5 code picks the address form and makes the checks; its error is returned as it is.
Result<Address> NewAddress(const constant::Metadata& metadata) {
  Result<v5::Address> a = v5::NewAddress(metadata);
  if (!a.ok()) return a.error();
  return FromV5(std::move(*a));
}

Result<Address> NewAddressNetAddr(const net::Addr& addr) {
  Result<v5::Address> a = v5::NewAddressNetAddr(addr);
  if (!a.ok()) return a.error();
  return FromV5(std::move(*a));
}

socks5::Addr Address::SocksAddr() const { return ToV5(*this).SocksAddr(); }
net::Addr Address::UDPAddr() const { return ToV5(*this).UDPAddr(); }
std::string Address::String() const { return ToV5(*this).String(); }

// --- decoders ---

Decoded DecodeCommandHead(std::span<const uint8_t> b, CommandHead& out) {
  if (b.size() < 2) return Need(b.size(), 2);
  // Neither byte is checked here: the version is stored for the caller to judge, and an unknown
  // type is kept for a later decoder to refuse.
  out.VER = b[0];
  out.TYPE = static_cast<CommandType>(b[1]);
  return Decoded{0, 2, {}};
}

// Asks for bytes in stages, never for more than the address is known to have. For "example.com" it
// wants the type byte, then the length byte 11, then 1 + 12 + 2 = 15 in total, so 13 more. out is
// left untouched until all of them are there.
Decoded DecodeAddress(std::span<const uint8_t> b, Address& out) {
  if (b.empty()) return Need(0, 1);
  const uint8_t type = b[0];
  size_t addr_len = 0;
  switch (type) {
    case AtypDomainName:
      if (b.size() < 2) return Need(b.size(), 2);
      // Counts the length byte as part of the address, so ADDR keeps it; a name of length 0 gives
      // an ADDR of one byte.
      addr_len = 1 + size_t{b[1]};
      break;
    case AtypIPv4:
      addr_len = 4;
      break;
    case AtypIPv6:
      addr_len = 16;
      break;
    // An unknown type has no address bytes, so the port follows the type directly and the total is
    // 3.
    default:
      break;
  }
  const size_t total = 1 + addr_len + 2;
  if (b.size() < total) return Need(b.size(), total);
  out.TYPE = type;
  out.ADDR.assign(b.begin() + 1, b.begin() + static_cast<ptrdiff_t>(1 + addr_len));
  out.PORT = Get16(b.data() + 1 + addr_len);
  return Decoded{0, total, {}};
}

// Like the other decoders that take a head, this checks the type before the size, so a wrong type
// is an error even with no bytes held. The used count leaves out the two head bytes.
Decoded DecodeAuthenticateWithHead(const CommandHead& head, std::span<const uint8_t> b, Authenticate& out) {
  if (head.TYPE != CommandType::Authenticate) return Decoded{0, 0, WrongType(head)};
  if (b.size() < 32) return Need(b.size(), 32);
  out.Head = head;
  std::copy_n(b.begin(), 32, out.TKN.begin());
  return Decoded{0, 32, {}};
}

Decoded DecodeConnectWithHead(const CommandHead& head, std::span<const uint8_t> b, Connect& out) {
  if (head.TYPE != CommandType::Connect) return Decoded{0, 0, WrongType(head)};
  out.Head = head;
  return DecodeAddress(b, out.ADDR);
}

Decoded DecodePacketWithHead(const CommandHead& head, std::span<const uint8_t> b, Packet& out) {
  if (head.TYPE != CommandType::Packet) return Decoded{0, 0, WrongType(head)};
  // The association id takes bytes 0 to 3 and LEN bytes 4 and 5; the address starts at 6.
  if (b.size() < 6) return Need(b.size(), 6);
  const uint16_t len = Get16(b.data() + 4);
  Address addr;
  Decoded d = DecodeAddress(b.subspan(6), addr);
  // d.need already counts only what is missing after the bytes held, so it is passed on with
  // nothing subtracted. LEN cannot be added yet, since the address size may still be unknown.
  if (d.need) return Need(0, d.need);  // still short of the address
  const size_t total = 6 + d.used + len;
  if (b.size() < total) return Need(b.size(), total);
  out.Head = head;
  out.ASSOC_ID = Get32(b.data());
  out.LEN = len;
  out.ADDR = std::move(addr);
  out.DATA.assign(b.begin() + static_cast<ptrdiff_t>(6 + d.used), b.begin() + static_cast<ptrdiff_t>(total));
  return Decoded{0, total, {}};
}

Decoded DecodeDissociateWithHead(const CommandHead& head, std::span<const uint8_t> b, Dissociate& out) {
  if (head.TYPE != CommandType::Dissociate) return Decoded{0, 0, WrongType(head)};
  if (b.size() < 4) return Need(b.size(), 4);
  out.Head = head;
  out.ASSOC_ID = Get32(b.data());
  return Decoded{0, 4, {}};
}

Decoded DecodeResponseWithHead(const CommandHead& head, std::span<const uint8_t> b, Response& out) {
  if (head.TYPE != CommandType::Response) return Decoded{0, 0, WrongType(head)};
  if (b.empty()) return Need(0, 1);
  out.Head = head;
  out.REP = b[0];
  return Decoded{0, 1, {}};
}

Result<CommandHead> ParseCommandHead(std::span<const uint8_t> b, size_t* used) {
  CommandHead h;
  Decoded d = DecodeCommandHead(b, h);
  if (d.need) return b.empty() ? ErrEOF : ErrUnexpectedEOF;
  if (used) *used = d.used;
  return h;
}

// A datagram that stops right after the head gives ErrEOF, because b holds only what follows the
// head; one cut later gives ErrUnexpectedEOF. Bytes after the record are ignored.
Result<Packet> ParsePacketWithHead(const CommandHead& head, std::span<const uint8_t> b) {
  Packet p;
  Decoded d = DecodePacketWithHead(head, b, p);
  if (d.err) return d.err;
  if (d.need) return b.empty() ? ErrEOF : ErrUnexpectedEOF;
  return p;
}

Result<Packet> ParsePacket(std::span<const uint8_t> b) {
  size_t used = 0;
  Result<CommandHead> h = ParseCommandHead(b, &used);
  if (!h.ok()) return h.error();
  return ParsePacketWithHead(*h, b.subspan(used));
}

// --- stream readers ---

Task<Result<CommandHead>> ReadCommandHead(net::Conn& r) {
  std::vector<uint8_t> buf;
  buf.reserve(2);
  CommandHead h;
  // The function refers to h in this coroutine's frame, which lives on while ReadRecord is
  // awaited. The other stream readers depend on the same thing.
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

Task<Result<Authenticate>> ReadAuthenticateWithHead(CommandHead head, net::Conn& r) {
  std::vector<uint8_t> buf;
  Authenticate a;
  // head is a by-value parameter and captured by value, so the caller's copy need not outlive the
  // read.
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

// The head has already been taken from the stream when a wrong type is reported, so the caller
// cannot retry with another reader.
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

Task<Result<Response>> ReadResponseWithHead(CommandHead head, net::Conn& r) {
  std::vector<uint8_t> buf;
  Response res;
  DecodeFn fn = [&res, head](std::span<const uint8_t> b) { return DecodeResponseWithHead(head, b, res); };
  Error err = co_await ReadRecord(r, buf, fn);
  if (err) co_return err;
  co_return res;
}

// A refusal is still a successful read: the caller has to test IsFailed on the result.
Task<Result<Response>> ReadResponse(net::Conn& r) {
  Result<CommandHead> h = co_await ReadCommandHead(r);
  if (!h.ok()) co_return h.error();
  co_return co_await ReadResponseWithHead(*h, r);
}

// Hashes the bytes of the text exactly as given, with no trimming and no terminator, so both ends
// need the same text to the byte.
std::array<uint8_t, 32> GenTKN(std::string_view token) {
  return utils::Blake3Sum(std::span(reinterpret_cast<const uint8_t*>(token.data()), token.size()));
}

}  // namespace core::transport::tuic::v4
