#include "core/transport/socks5/socks5.h"

#include <array>
#include <cstring>

namespace core::transport::socks5 {

const Error ErrAuth = Error::New("auth failed");
const Error ErrVersion = Error::New("SOCKS version error");
const Error ErrRejectedCredential = Error::New("rejected username/password");
const Error ErrNeedAuth = Error::New("SOCKS need auth");
const Error ErrCredentialTooLong = Error::New("SOCKS user name or password longer than 255 bytes");

namespace {
const Error kInsufficientLength = Error::New("insufficient length of packet");
const Error kReservedNotZero = Error::New("reserved fields should be zero");
const Error kFragmented = Error::New("discarding fragmented payload");
const Error kBadUDPHeader = Error::New("failed to read UDP header");
const Error kInvalidAddress = Error::New("address is invalid");

Task<Error> WriteAll(net::Conn& conn, std::span<const uint8_t> p) {
  IoResult r = co_await conn.Write(p);
  co_return r.err;
}
}  // namespace

Task<Error> ReadFull(net::Conn& conn, std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    IoResult r = co_await conn.Read(p.subspan(got));
    got += r.n;
    if (r.err) {
      if (r.err.Is(ErrEOF) && got > 0 && got < p.size()) co_return ErrUnexpectedEOF;
      if (got == p.size()) break;
      co_return r.err;
    }
  }
  co_return Error();
}

Task<Result<Addr>> ReadAddr(net::Conn& conn) {
  std::array<uint8_t, kMaxAddrLen> buf;
  Error err = co_await ReadFull(conn, std::span(buf).first(2));
  if (err) co_return err;
  size_t total;
  switch (buf[0]) {
    case kAtypIPv4: total = 7; break;
    case kAtypIPv6: total = 19; break;
    case kAtypDomainName: total = size_t{buf[1]} + 4; break;
    default: co_return ReplyError(kErrAddressNotSupported);
  }
  err = co_await ReadFull(conn, std::span(buf).subspan(2, total - 2));
  if (err) co_return err;
  co_return Addr::FromBytes(std::span(buf).first(total));
}

Task<ServerHandshakeResult> ServerHandshake(net::Conn& conn, const auth::AuthenticatorPtr& authenticator) {
  ServerHandshakeResult out;
  std::array<uint8_t, 256> buf;
  // Version (ignored) and method count; the methods offered are not looked at.
  out.err = co_await ReadFull(conn, std::span(buf).first(2));
  if (out.err) co_return out;
  out.err = co_await ReadFull(conn, std::span(buf).first(buf[1]));
  if (out.err) co_return out;

  if (authenticator) {
    static constexpr uint8_t kPickUserPass[] = {kVersion, 2};
    static constexpr uint8_t kAuthFailed[] = {kAuthVersion, 1};
    out.err = co_await WriteAll(conn, kPickUserPass);
    if (out.err) co_return out;
    out.err = co_await ReadFull(conn, std::span(buf).first(2));
    if (out.err) co_return out;
    const size_t user_len = buf[1];
    if (user_len == 0) {
      co_await WriteAll(conn, kAuthFailed);  // the client learns why; a write error changes nothing
      out.err = ErrAuth;
      co_return out;
    }
    out.err = co_await ReadFull(conn, std::span(buf).first(user_len + 1));
    if (out.err) co_return out;
    const std::string user(reinterpret_cast<const char*>(buf.data()), user_len);
    const size_t pass_len = buf[user_len];
    if (pass_len == 0) {
      co_await WriteAll(conn, kAuthFailed);
      out.err = ErrAuth;
      co_return out;
    }
    out.err = co_await ReadFull(conn, std::span(buf).first(pass_len));
    if (out.err) co_return out;
    const std::string_view pass(reinterpret_cast<const char*>(buf.data()), pass_len);
    if (!authenticator->Verify(user, pass)) {
      co_await WriteAll(conn, kAuthFailed);
      out.err = ErrAuth;
      co_return out;
    }
    static constexpr uint8_t kAuthOk[] = {kAuthVersion, 0};
    out.err = co_await WriteAll(conn, kAuthOk);
    if (out.err) co_return out;
  } else {
    static constexpr uint8_t kPickNoAuth[] = {kVersion, 0};
    out.err = co_await WriteAll(conn, kPickNoAuth);
    if (out.err) co_return out;
  }

  out.err = co_await ReadFull(conn, std::span(buf).first(3));

  if (out.err) co_return out;
  out.command = buf[1];
  auto target = co_await ReadAddr(conn);
  if (!target.ok()) {
    out.err = target.error();
    co_return out;
  }
  out.target = *target;

  if (out.command != kCmdConnect && out.command != kCmdUDPAssociate) {
    out.err = ReplyError(kErrCommandNotSupported);
    co_return out;
  }
  // The reply names the local address; for UDP ASSOCIATE the listener's UDP
  // relay listens on that same address.
  const Addr local = ParseAddr(conn.LocalAddr().String());
  if (local.Empty()) {
    out.err = ReplyError(kErrAddressNotSupported);
    co_return out;
  }
  std::array<uint8_t, 3 + kMaxAddrLen> reply{kVersion, 0, 0};
  std::memcpy(reply.data() + 3, local.Bytes().data(), local.Size());
  out.err = co_await WriteAll(conn, std::span(reply).first(3 + local.Size()));
  co_return out;
}

Task<Result<Addr>> ClientHandshake(net::Conn& conn, const Addr& target, uint8_t command,
                                   const std::optional<Credentials>& credentials) {
  if (credentials && (credentials->User.size() > 255 || credentials->Pass.size() > 255)) {
    co_return ErrCredentialTooLong;
  }
  const uint8_t hello[] = {kVersion, 1, static_cast<uint8_t>(credentials ? 2 : 0)};
  Error err = co_await WriteAll(conn, hello);
  if (err) co_return err;
  std::array<uint8_t, 3 + kMaxAddrLen> buf;
  err = co_await ReadFull(conn, std::span(buf).first(2));
  if (err) co_return err;
  if (buf[0] != kVersion) co_return ErrVersion;

  if (buf[1] == 2) {
    if (!credentials) co_return ErrAuth;
    std::vector<uint8_t> login;
    login.reserve(3 + credentials->User.size() + credentials->Pass.size());
    login.push_back(kAuthVersion);
    login.push_back(static_cast<uint8_t>(credentials->User.size()));
    login.insert(login.end(), credentials->User.begin(), credentials->User.end());
    login.push_back(static_cast<uint8_t>(credentials->Pass.size()));
    login.insert(login.end(), credentials->Pass.begin(), credentials->Pass.end());
    err = co_await WriteAll(conn, login);
    if (err) co_return err;
    err = co_await ReadFull(conn, std::span(buf).first(2));
    if (err) co_return err;
    if (buf[1] != 0) co_return ErrRejectedCredential;
  } else if (buf[1] != 0) {
    co_return ErrNeedAuth;
  }

  buf[0] = kVersion;
  buf[1] = command;
  buf[2] = 0;
  std::memcpy(buf.data() + 3, target.Bytes().data(), target.Size());
  err = co_await WriteAll(conn, std::span(buf).first(3 + target.Size()));
  if (err) co_return err;
  err = co_await ReadFull(conn, std::span(buf).first(3));
  if (err) co_return err;
  if (buf[1] != 0) co_return ReplyError(buf[1]);
  co_return co_await ReadAddr(conn);
}

Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> packet) {
  if (packet.size() < 5) return kInsufficientLength;
  if (packet[0] != 0 || packet[1] != 0) return kReservedNotZero;
  if (packet[2] != 0) return kFragmented;
  Addr addr = SplitAddr(packet.subspan(3));
  if (addr.Empty()) return kBadUDPHeader;
  return UDPPacket{addr, packet.subspan(3 + addr.Size())};
}

Result<std::vector<uint8_t>> EncodeUDPPacket(const Addr& addr, std::span<const uint8_t> payload) {
  if (addr.Empty()) return kInvalidAddress;
  std::vector<uint8_t> out;
  out.reserve(3 + addr.Size() + payload.size());
  out.insert(out.end(), {0, 0, 0});
  out.insert(out.end(), addr.Bytes().begin(), addr.Bytes().end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace core::transport::socks5
