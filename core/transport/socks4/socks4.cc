#include "core/transport/socks4/socks4.h"

#include <array>
#include <cstring>

#include "core/common/hostport.h"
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

// Reads one byte at a time up to a zero byte (not included), so that nothing
// past the request is taken from the stream.
Task<Result<std::string>> readUntilNull(net::Conn& conn, size_t limit) {
  std::string out;
  uint8_t b = 0;
  while (true) {
    Error err = co_await socks5::ReadFull(conn, std::span(&b, 1));
    if (err) co_return err;
    if (b == 0) co_return out;
    if (out.size() == limit) co_return ErrFieldTooLong;
    out += static_cast<char>(b);
  }
}

}  // namespace

bool isReservedIP(const uint8_t ip[4]) { return ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0; }

Task<ServerHandshakeResult> ServerHandshake(net::Conn& conn, const auth::AuthenticatorPtr& authenticator) {
  ServerHandshakeResult out;
  std::array<uint8_t, 8> req;
  out.err = co_await socks5::ReadFull(conn, req);
  if (out.err) co_return out;
  if (req[0] != 4) {
    out.err = ErrVersionMismatched;
    co_return out;
  }
  out.command = req[1];
  if (req[1] != 1) {
    out.err = ErrCommandNotSupported;
    co_return out;
  }
  auto user = co_await readUntilNull(conn, kMaxUserIDLen);
  if (!user.ok()) {
    out.err = user.error();
    co_return out;
  }
  const uint8_t* ip = req.data() + 4;
  std::string host;
  if (isReservedIP(ip)) {
    auto name = co_await readUntilNull(conn, kMaxHostLen);
    if (!name.ok()) {
      out.err = name.error();
      co_return out;
    }
    host = std::move(*name);
  } else {
    host = IPAddr::V4(ip[0], ip[1], ip[2], ip[3]).String();
  }
  const uint16_t port = static_cast<uint16_t>((req[2] << 8) | req[3]);
  out.addr = JoinHostPort(host, port);

  uint8_t status = kGranted;
  Error verdict;
  if (authenticator && !authenticator->Verify(*user, "")) {
    status = kRejected;
    verdict = ErrRequestIdentdMismatched;
  }
  // The reply repeats the request's port and address bytes (0.0.0.x for 4a).
  std::array<uint8_t, 8> reply{0, status, req[2], req[3], req[4], req[5], req[6], req[7]};
  IoResult w = co_await conn.Write(reply);
  out.err = verdict ? verdict : w.err;
  co_return out;
}

}  // namespace core::transport::socks4
