/*
 * Runs the handshake state machines over a connection and handles SOCKS addresses in UDP datagrams
 * and at the start of a stream. ServerHandshake and ClientHandshake each build a handshaker and a
 * buffer for its longest incoming message, then leave the reading and writing to DriveHandshake.
 * The UDP functions work in place on the caller's datagram.
 */
#include "core/transport/socks5/socks5.h"

#include <array>
#include <cstring>

#include "core/common/net/full_reader.h"

namespace core::transport::socks5 {

namespace {
const Error kInsufficientLength = Error::New("insufficient length of packet");
const Error kReservedNotZero = Error::New("reserved fields should be zero");
const Error kFragmented = Error::New("discarding fragmented payload");
const Error kBadUDPHeader = Error::New("failed to read UDP header");
const Error kInvalidAddress = Error::New("address is invalid");
const Error kNoHeadroom = Error::New("no room in front of the datagram for the SOCKS header");
const Error kMessageTooLong = Error::New("SOCKS handshake message longer than its buffer");
}  // namespace

// The first have bytes of buf are those received and not yet consumed; each step sees just these.
Task<Error> DriveHandshake(net::Conn& conn, Handshaker& hs, std::span<uint8_t> buf) {
  size_t have = 0;
  while (true) {
    const HandshakeStep step = hs.Next(buf.first(have));
    if (step.need) {
      // Checked before the read, so a message too long for buf ends the handshake instead of
      // writing past its end.
      if (have + step.need > buf.size()) co_return kMessageTooLong;
      Error err = co_await net::ReadFull(conn, buf.subspan(have, step.need));
      if (err) co_return err;
      have += step.need;
      continue;
    }
    // Moves what is left to the front for the next message. The ranges may overlap, hence memmove,
    // and consumed must not exceed have.
    std::memmove(buf.data(), buf.data() + step.consumed, have - step.consumed);
    have -= step.consumed;
    if (!step.out.empty()) {
      IoResult w = co_await conn.Write(step.out);
      // A refusal is sent best effort: the peer may already be gone.
      if (w.err && !step.err) co_return w.err;
    }
    if (step.err) co_return step.err;
    if (step.done) co_return Error();
  }
}

Task<ServerHandshakeResult> ServerHandshake(net::Conn& conn, const auth::AuthenticatorPtr& authenticator) {
  ServerHandshaker hs(authenticator, ParseAddr(conn.LocalAddr().String()));
  std::array<uint8_t, 3 + 255 + 255> buf;  // the longest message: a login
  ServerHandshakeResult out;
  out.err = co_await DriveHandshake(conn, hs, buf);
  // Copied on failure as well, so the caller can see what was asked for as far as it was parsed.
  out.command = hs.Command();
  out.target = hs.Target();
  co_return out;
}

Task<Result<Addr>> ClientHandshake(net::Conn& conn, const Addr& target, uint8_t command,
                                   const std::optional<Credentials>& credentials) {
  ClientHandshaker hs(target, command, credentials);
  auto hello = hs.Start();
  if (!hello.ok()) co_return hello.error();
  // hello is a view into hs's output buffer, so it must be written before DriveHandshake calls
  // Next.
  IoResult w = co_await conn.Write(*hello);
  if (w.err) co_return w.err;
  std::array<uint8_t, 3 + kMaxAddrLen> buf;  // the longest reply: one with a name
  Error err = co_await DriveHandshake(conn, hs, buf);
  if (err) co_return err;
  co_return hs.Bound();
}

Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> packet) {
  if (packet.size() < 5) return kInsufficientLength;
  if (packet[0] != 0 || packet[1] != 0) return kReservedNotZero;
  if (packet[2] != 0) return kFragmented;
  Addr addr = SplitAddr(packet.subspan(3));
  if (addr.Empty()) return kBadUDPHeader;
  // With an IPv4 address of 7 bytes the payload starts at offset 10. It may be empty, and it is
  // valid only as long as the caller's packet.
  return UDPPacket{addr, packet.subspan(3 + addr.Size())};
}

Error EncodeUDPPacket(const Addr& addr, pool::Buffer& packet) {
  if (addr.Empty()) return kInvalidAddress;
  // Checked before the header is extended, so a failure leaves the packet unchanged.
  if (packet.FrontHeadroom() < UDPHeaderLen(addr)) return kNoHeadroom;
  std::span<uint8_t> header = packet.ExtendHeader(UDPHeaderLen(addr));
  header[0] = header[1] = header[2] = 0;
  std::memcpy(header.data() + 3, addr.Bytes().data(), addr.Size());
  return Error();
}

Task<Result<Addr>> ReadAddr(net::Conn& conn) {
  std::array<uint8_t, kMaxAddrLen> buf;
  size_t have = 0;
  for (;;) {
    // Parsed again from the start after each read, because the type and length bytes decide how
    // much is still needed. Only the filled part of buf is passed on.
    AddrPrefix p = ParseAddrPrefix(std::span<const uint8_t>(buf.data(), have));
    if (p.err) co_return p.err;
    if (p.need == 0) co_return p.addr;
    Error err = co_await net::ReadFull(conn, std::span(buf).subspan(have, p.need));
    if (err) co_return err;
    have += p.need;
  }
}

}  // namespace core::transport::socks5
