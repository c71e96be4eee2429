/*
 * Parses the server side of a SOCKS4 or SOCKS4a request and builds its eight-byte reply. Next
 * reads the accumulated bytes from the start on every call, so while it returns Need the caller
 * must keep what it has and append to it. FindEnd locates the zero byte closing each text field,
 * and ServerHandshake drives the parser over a connection, then copies out the command and target.
 */
#include "core/transport/socks4/socks4.h"

#include <array>
#include <cstring>

#include "core/transport/socks5/socks5.h"

namespace core::transport::socks4 {

const Error ErrVersionMismatched = Error::New("version code mismatched");
const Error ErrCommandNotSupported = Error::New("command not supported");
const Error ErrRequestIdentdMismatched =
    Error::New("request rejected because the client program and identd report different user-ids");
const Error ErrFieldTooLong = Error::New("socks4: user id or host name too long");

namespace {

constexpr uint8_t kGranted = 90;
constexpr uint8_t kRejected = 93;
constexpr size_t kHeaderLen = 8;

}  // namespace

bool isReservedIP(const uint8_t ip[4]) { return ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0; }

std::variant<size_t, socks5::HandshakeStep> ServerHandshaker::FindEnd(std::span<const uint8_t> in, size_t from,
                                                                      size_t limit) {
  const size_t avail = in.size() - from;
  // The extra byte leaves room for the terminator: with limit 4, "abcd" plus zero is accepted,
  // "abcd" alone needs more, and "abcde" fails.
  const uint8_t* p = static_cast<const uint8_t*>(std::memchr(in.data() + from, 0, std::min(avail, limit + 1)));
  if (p) return static_cast<size_t>(p - in.data());
  // limit bytes and one more that is not the end: cut off.
  if (avail > limit) return socks5::HandshakeStep::Fail(in.size(), ErrFieldTooLong);
  return socks5::HandshakeStep::Need(1);
}

socks5::HandshakeStep ServerHandshaker::Next(std::span<const uint8_t> in) {
  if (done_) return socks5::HandshakeStep::Finish(0);
  if (in.size() < kHeaderLen) return socks5::HandshakeStep::Need(kHeaderLen - in.size());
  if (in[0] != 4) return socks5::HandshakeStep::Fail(in.size(), ErrVersionMismatched);
  // Stored before the check, so Command() also reports a command that was refused.
  command_ = in[1];
  if (command_ != 1) return socks5::HandshakeStep::Fail(in.size(), ErrCommandNotSupported);

  auto user_end = FindEnd(in, kHeaderLen, kMaxUserIDLen);
  if (auto* step = std::get_if<socks5::HandshakeStep>(&user_end)) return *step;
  const size_t user_stop = std::get<size_t>(user_end);
  const uint8_t* ip = in.data() + 4;
  // Big-endian port: bytes 01 bb give 443.
  const uint16_t port = static_cast<uint16_t>((in[2] << 8) | in[3]);
  size_t total = user_stop + 1;
  if (isReservedIP(ip)) {
    auto host_end = FindEnd(in, total, kMaxHostLen);
    if (auto* step = std::get_if<socks5::HandshakeStep>(&host_end)) return *step;
    const size_t host_stop = std::get<size_t>(host_end);
    const std::string_view host(reinterpret_cast<const char*>(in.data() + total), host_stop - total);
    target_ = socks5::AddrFromHostPort(host, port);
    total = host_stop + 1;
  } else {
    target_ = socks5::AddrFromAddrPort(AddrPort(IPAddr::V4(ip[0], ip[1], ip[2], ip[3]), port));
  }
  done_ = true;

  const std::string user(reinterpret_cast<const char*>(in.data() + kHeaderLen), user_stop - kHeaderLen);
  // Without an authenticator every user id is accepted; the password is empty because SOCKS4
  // carries none.
  const bool refused = authenticator_ && !authenticator_->Verify(user, "");
  // The reply repeats the request's port and address bytes (0.0.0.x for 4a).
  reply_ = {0, refused ? kRejected : kGranted, in[2], in[3], in[4], in[5], in[6], in[7]};
  // Unlike the earlier failures, this one carries a reply, so the client can be told of the
  // rejection.
  if (refused) return socks5::HandshakeStep::Fail(total, ErrRequestIdentdMismatched, reply_);
  return socks5::HandshakeStep::Finish(total, reply_);
}

Task<ServerHandshakeResult> ServerHandshake(net::Conn& conn, const auth::AuthenticatorPtr& authenticator) {
  ServerHandshaker hs(authenticator);
  std::array<uint8_t, kMaxRequestLen> buf;
  ServerHandshakeResult out;
  out.err = co_await socks5::DriveHandshake(conn, hs, buf);
  // Copied even when the handshake failed, so callers must check err before using target.
  out.command = hs.Command();
  out.target = hs.Target();
  co_return out;
}

}  // namespace core::transport::socks4
