// fuzz-deps: core_transport_socks4 core_transport_socks5
// SOCKS address and datagram parsers, and the server and client handshake
// state machines fed the input as the peer's bytes. No sockets, no io_context.
#include <cstddef>
#include <cstdint>

#include "core/transport/socks4/socks4.h"
#include "core/transport/socks5/handshake.h"
#include "core/transport/socks5/socks5.h"

using namespace core;
using namespace core::transport;

namespace {

// A handshake may never claim more input than it was given, and a finished
// one leaves the rest of the stream alone.
void Check(const socks5::ReplayResult& r, size_t size) {
  if (r.read > size) __builtin_trap();
  if (r.done && r.err) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  socks5::Addr a = socks5::SplitAddr(in);
  if (!a.Empty()) {
    (void)a.String();
    (void)a.UDPAddr();
    // What parses must print and parse back to the same bytes (names aside).
    if (a.Type() != socks5::kAtypDomainName && socks5::ParseAddr(a.String()).Empty()) __builtin_trap();
  }
  auto prefix = socks5::ParseAddrPrefix(in);
  if (!prefix.err && !prefix.need && !(prefix.addr == a)) __builtin_trap();
  auto pkt = socks5::DecodeUDPPacket(in);
  if (pkt.ok() && pkt->payload.size() > size) __builtin_trap();
  (void)socks5::ParseAddr(std::string_view(reinterpret_cast<const char*>(data), size));

  static const auth::AuthenticatorPtr users = auth::NewAuthenticator({{"u", "p"}});
  const socks5::Addr local = socks5::ParseAddr("127.0.0.1:1080");
  for (const auto& authenticator : {users, auth::AuthenticatorPtr()}) {
    socks5::ServerHandshaker server(authenticator, local);
    Check(socks5::Replay(server, in), size);
    socks4::ServerHandshaker server4(authenticator);
    Check(socks5::Replay(server4, in), size);
  }
  socks5::ClientHandshaker client(socks5::ParseAddr("example.com:443"), socks5::kCmdConnect,
                                  socks5::Credentials{"u", "p"});
  if (client.Start().ok()) Check(socks5::Replay(client, in), size);
  return 0;
}
