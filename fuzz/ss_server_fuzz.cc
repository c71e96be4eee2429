// fuzz-deps: core_transport_shadowsocks_shadowaead_2022 core_listener_shadowsocks core_testing
// The Shadowsocks servers' parsers of client input, with fixed keys on a
// fixed clock. The low bits of the first byte pick the target:
//   0: the rest as a client's raw first flight to the 2022 server stream
//      (AES-128-GCM, or the ChaCha method when bit 7 is set), read through a
//      connection that hands out at most the second byte's count (1..64, 0:
//      any) per read: the handshake and the reads after it end without
//      crashing, and an accepted request names a destination;
//   1: the rest as a request sealed here: a destination (the SOCKS-form
//      address at the start of the rest, else a fixed one), padding of the
//      second byte's length, the remaining bytes as initial payload, and a
//      flipped bit where the third byte says when its top bit is set. Without
//      the flip the handshake gives the destination and the reads give the
//      payload exactly; with it the request is refused;
//   2: the rest as a decrypted datagram for the older server's parser: an
//      accepted one names a target and its payload lies inside the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/listener/shadowsocks/shadowsocks.h"
#include "core/testing/fake_clock.h"
#include "core/testing/memory_conn.h"
#include "core/transport/shadowsocks/shadowaead_2022/shadowaead_2022.h"

using namespace core;
namespace s22 = core::transport::shadowsocks::shadowaead_2022;
namespace socks5 = core::transport::socks5;

namespace {

s22::CipherPtr FixedCipher(bool chacha) {
  static const auto clock = std::make_shared<test::FakeClock>();
  static const s22::CipherPtr aes =
      *s22::Cipher::NewWithKey("2022-blake3-aes-128-gcm", std::vector<uint8_t>(16, 0x42), clock);
  static const s22::CipherPtr cc =
      *s22::Cipher::NewWithKey("2022-blake3-chacha20-poly1305", std::vector<uint8_t>(32, 0x42), clock);
  return chacha ? cc : aes;
}

struct Served {
  bool accepted = false;
  socks5::Addr destination;
  std::string payload;
};

// Runs the server stream over wire; reads what follows an accepted request.
Served Serve(std::span<const uint8_t> wire, size_t max_read, const s22::CipherPtr& c) {
  return BlockOn([&]() -> Task<Served> {
    auto pair = test::MemoryConnPair(co_await asio::this_coro::executor, {max_read});
    IoResult w = co_await pair.second->Write(wire);
    if (w.err || pair.second->CloseWrite()) __builtin_trap();
    auto conn = std::make_shared<s22::ServerConn>(pair.first, c);
    s22::SaltFilter filter(c->Clock());
    Served out;
    Result<socks5::Addr> dst = co_await conn->Handshake(&filter);
    if (!dst.ok()) co_return out;
    if (dst->Empty()) __builtin_trap();
    out.accepted = true;
    out.destination = *dst;
    std::vector<uint8_t> buf(1000);
    for (int i = 0; i < 10000; ++i) {
      IoResult r = co_await conn->Read(buf);
      if (r.n > buf.size()) __builtin_trap();
      out.payload.append(buf.begin(), buf.begin() + r.n);
      if (r.err) break;
    }
    co_return out;
  }());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const s22::CipherPtr c = FixedCipher(data[0] & 0x80);
  std::span<const uint8_t> rest(data + 3, size - 3);
  switch (data[0] & 3) {
    case 0: {
      (void)Serve(std::span<const uint8_t>(data + 2, size - 2), data[1] % 65, c);
      return 0;
    }
    case 1: {
      socks5::Addr dest = socks5::SplitAddr(rest);
      if (dest.Empty()) {
        dest = socks5::ParseAddr("example.com:80");
      } else {
        rest = rest.subspan(dest.Size());
      }
      const size_t padding = rest.empty() && data[1] == 0 ? 1 : data[1];
      const std::vector<uint8_t> salt(c->SaltSize(), 0x17);
      std::vector<uint8_t> wire(s22::RequestHeaderSize(salt.size(), dest, padding, rest.size()));
      s22::SealRequestHeader(*c->SessionAEAD(salt), salt, c->UnixNow(), dest, padding, rest, wire.data());
      const bool flip = data[2] & 0x80;
      if (flip) wire[(data[2] & 0x7f) % wire.size()] ^= 1;
      Served s = Serve(wire, 0, c);
      if (flip) {
        if (s.accepted) __builtin_trap();
        return 0;
      }
      if (!s.accepted || !(s.destination == dest)) __builtin_trap();
      if (s.payload != std::string(rest.begin(), rest.end())) __builtin_trap();
      return 0;
    }
    case 2: {
      std::span<const uint8_t> in(data + 1, size - 1);
      std::optional<core::listener::shadowsocks::Datagram> d = core::listener::shadowsocks::ParseDatagram(in);
      if (!d) return 0;
      if (d->target.Empty()) __builtin_trap();
      if (d->payload.data() < in.data() || d->payload.data() + d->payload.size() != in.data() + in.size()) {
        __builtin_trap();
      }
      return 0;
    }
    default: return 0;
  }
}
