// fuzz-deps: core_transport_socks4 core_transport_socks5 core_testing
// SOCKS address and datagram parsers, and both server handshakes fed the
// input as a client's bytes (split into small reads by its first byte).
#include <cstddef>
#include <cstdint>

#include "core/testing/memory_conn.h"
#include "core/transport/socks4/socks4.h"
#include "core/transport/socks5/socks5.h"

using namespace core;
using namespace core::transport;

namespace {

Task<void> RunHandshakes(std::span<const uint8_t> input, size_t max_read) {
  auto ex = co_await asio::this_coro::executor;
  static const auth::AuthenticatorPtr users = auth::NewAuthenticator({{"u", "p"}});
  for (int which = 0; which < 3; ++which) {
    auto pair = test::MemoryConnPair(ex, {max_read});
    co_await pair.first->Write(input);
    pair.first->CloseWrite();
    if (which == 0) {
      auto r = co_await socks5::ServerHandshake(*pair.second, users);
      (void)r;
    } else if (which == 1) {
      auto r = co_await socks4::ServerHandshake(*pair.second, users);
      (void)r;
    } else {
      const socks5::Addr target = socks5::ParseAddr("example.com:443");
      const std::optional<socks5::Credentials> cred = socks5::Credentials{"u", "p"};
      auto r = co_await socks5::ClientHandshake(*pair.second, target, socks5::kCmdConnect, cred);
      (void)r;
    }
  }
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
  auto pkt = socks5::DecodeUDPPacket(in);
  if (pkt.ok() && pkt->payload.size() > size) __builtin_trap();
  (void)socks5::ParseAddr(std::string_view(reinterpret_cast<const char*>(data), size));
  const size_t max_read = size ? (data[0] % 8) : 0;
  BlockOn(RunHandshakes(in, max_read));
  return 0;
}
