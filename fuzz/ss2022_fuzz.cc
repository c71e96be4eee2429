// fuzz-deps: core_transport_shadowsocks_shadowaead_2022 core_testing
// The Shadowsocks 2022 readers with fixed keys (AES-128-GCM, or the ChaCha
// method when bit 7 of the first byte is set) on a clock fixed at the
// timestamps used here. The low bits of the first byte pick the target:
//   0: the rest as the server's raw response stream, decoded whole and in
//      pieces of the second byte's size (1..64): both give the same events;
//   1: the rest as a script sealed here into a valid response (bit 6 of the
//      first byte: a request, for the server's reader): a first payload,
//      then chunks; each step a length byte pair and that many bytes; a
//      flipped bit where the third byte says when its top bit is set. Whole
//      and cut agree, and without the flip the payload comes back exactly;
//   2: the rest as one server datagram opened and checked by the client's
//      session checks: the body stays inside the packet;
//   3: the rest as the fields and body of a datagram sealed here: opening it
//      gives them back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/testing/fake_clock.h"
#include "core/transport/shadowsocks/shadowaead_2022/shadowaead_2022.h"
#include "fuzz/whole_and_cut.h"

using namespace core;
namespace s22 = core::transport::shadowsocks::shadowaead_2022;
namespace aead = core::transport::shadowsocks::shadowaead;
namespace socks5 = core::transport::socks5;

namespace {

constexpr uint64_t kNow = 1'700'000'000;

s22::CipherPtr FixedCipher(bool chacha) {
  static const auto clock = std::make_shared<test::FakeClock>();
  static const s22::CipherPtr aes = *s22::Cipher::NewWithKey("2022-blake3-aes-128-gcm", std::vector<uint8_t>(16, 0x42), clock);
  static const s22::CipherPtr cc =
      *s22::Cipher::NewWithKey("2022-blake3-chacha20-poly1305", std::vector<uint8_t>(32, 0x42), clock);
  return chacha ? cc : aes;
}

std::vector<uint8_t> RequestSalt(size_t n) { return std::vector<uint8_t>(n, 0x5a); }

struct Run {
  std::vector<std::string> events;
  bool operator==(const Run&) const = default;
};

Run Decode(std::span<const uint8_t> wire, size_t piece, const s22::CipherPtr& c, bool request) {
  const std::vector<uint8_t> rs = RequestSalt(c->SaltSize());
  s22::StreamDecoder dec(c, request ? std::span<const uint8_t>() : std::span<const uint8_t>(rs));
  Run run;
  while (!wire.empty()) {
    std::span<const uint8_t> chunk = wire.first(std::min(piece, wire.size()));
    wire = wire.subspan(chunk.size());
    while (!chunk.empty()) {
      const size_t need = dec.Need();
      if (need == 0) return run;  // failed for good
      if (dec.Space().size() != need) __builtin_trap();
      s22::StreamDecoder::Out o = dec.Feed(chunk);
      if (o.used > need || o.used > chunk.size() || (o.used == 0 && !o.err)) __builtin_trap();
      if (o.plain.size() > s22::kMaxPayload) __builtin_trap();
      if (!o.plain.empty()) run.events.emplace_back((o.head ? "H:" : "") + std::string(o.plain.begin(), o.plain.end()));
      if (o.err) run.events.push_back(o.err.Message());
      chunk = chunk.subspan(o.used);
    }
    dec.Release();
  }
  run.events.push_back(dec.EndOfStream().Message());
  return run;
}

// Seals the script: the first step is the first payload (a request's
// variable header carries it after a fixed destination), the rest chunks.
std::vector<uint8_t> Seal(std::span<const uint8_t> script, const s22::CipherPtr& c, bool request,
                          std::string* plain) {
  const std::vector<uint8_t> salt(c->SaltSize(), 0x17);
  s22::AEADPtr a = c->SessionAEAD(salt);
  auto step = [&]() {
    size_t len = 0;
    if (script.size() >= 2) {
      len = std::min<size_t>(script[0] << 8 | script[1], script.size() - 2);
      script = script.subspan(2);
    } else {
      script = {};
    }
    std::span<const uint8_t> p = script.first(len);
    script = script.subspan(len);
    return p;
  };
  std::vector<uint8_t> wire;
  const std::span<const uint8_t> first = step();
  if (request) {
    const socks5::Addr dest = socks5::ParseAddr("example.com:80");
    const size_t padding = first.empty() ? 5 : 0;
    wire.resize(s22::RequestHeaderSize(salt.size(), dest, padding, first.size()));
    s22::SealRequestHeader(*a, salt, kNow, dest, padding, first, wire.data());
  } else {
    wire.resize(s22::ResponseHeaderSize(salt.size(), first.size()));
    s22::SealResponseHeader(*a, salt, kNow, RequestSalt(salt.size()), first, wire.data());
  }
  plain->append(first.begin(), first.end());
  std::array<uint8_t, 12> nonce{};
  aead::Increment(nonce);
  aead::Increment(nonce);
  while (!script.empty()) {
    const std::span<const uint8_t> p = step();
    if (p.empty()) continue;  // a zero chunk is refused: not part of a valid stream
    uint8_t hdr[2] = {static_cast<uint8_t>(p.size() >> 8), static_cast<uint8_t>(p.size())};
    size_t at = wire.size();
    wire.resize(at + 2 + s22::kTagSize + p.size() + s22::kTagSize);
    a->Seal(nonce.data(), hdr, 2, wire.data() + at);
    aead::Increment(nonce);
    a->Seal(nonce.data(), p.data(), p.size(), wire.data() + at + 2 + s22::kTagSize);
    aead::Increment(nonce);
    plain->append(p.begin(), p.end());
  }
  return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const s22::CipherPtr c = FixedCipher(data[0] & 0x80);
  const bool request = data[0] & 0x40;
  std::span<const uint8_t> rest(data + 2, size - 2);
  switch (data[0] & 3) {
    case 0: {
      std::vector<uint8_t> in(data + 1, data + size);
      in[0] = data[1];
      return fuzz::WholeAndCutAgree(in.data(), in.size(), 64, [&](std::span<const uint8_t> wire, size_t piece) {
        return Decode(wire, piece, c, false);
      });
    }
    case 1: {
      const uint8_t flip = rest[0];
      std::string plain;
      std::vector<uint8_t> wire = Seal(rest.subspan(1), c, request, &plain);
      if (flip & 0x80) wire[(size_t{flip} * 131) % wire.size()] ^= 1;
      const size_t piece = data[1] % 64 + 1;
      const Run whole = Decode(wire, wire.size(), c, request);
      if (!(whole == Decode(wire, piece, c, request))) __builtin_trap();
      if (!(flip & 0x80)) {
        std::string got;
        for (size_t i = 0; i + 1 < whole.events.size(); ++i) {
          std::string e = whole.events[i];
          if (request && i == 0) {
            if (e.rfind("H:", 0) != 0) __builtin_trap();
            const std::vector<uint8_t> head(e.begin() + 2, e.end());
            Result<s22::RequestHead> h = s22::ParseRequestHead(head);
            if (!h.ok() || h->destination.String() != "example.com:80") __builtin_trap();
            e.assign(h->payload.begin(), h->payload.end());
          }
          got += e;
        }
        if (got != plain || whole.events.back() != ErrEOF.Message()) __builtin_trap();
      }
      break;
    }
    case 2: {
      s22::PacketCodec codec(c);
      s22::ServerSessions sessions;
      std::vector<uint8_t> packet(rest.begin(), rest.end());
      Result<s22::PacketCodec::Opened> o = codec.Open(packet);
      if (o.ok()) {
        if (o->body_offset + o->body_size + s22::kTagSize != packet.size()) __builtin_trap();
        (void)sessions.Check(o->header, 1, *c);
      }
      break;
    }
    default: {
      if (rest.size() < 8 + 8 + 8 + 2) break;
      auto u64 = [&](size_t at) {
        uint64_t v = 0;
        for (size_t i = 0; i < 8; ++i) v = v << 8 | rest[at + i];
        return v;
      };
      s22::PacketHeader h;
      h.session_id = u64(0);
      h.packet_id = u64(8);
      h.client_session_id = u64(16);
      h.type = rest[24] & 1;
      h.timestamp = kNow;
      h.padding = static_cast<uint16_t>(rest[25] * 4);
      const std::span<const uint8_t> body = rest.subspan(26);
      s22::PacketCodec codec(c);
      std::vector<uint8_t> out(codec.Overhead(h.type, h.padding) + body.size());
      Result<std::span<uint8_t>> sealed = codec.Seal(h, body, out);
      if (!sealed.ok()) __builtin_trap();
      s22::PacketCodec reader(c);
      Result<s22::PacketCodec::Opened> o = reader.Open(*sealed);
      if (!o.ok()) __builtin_trap();
      const s22::PacketHeader& g = o->header;
      if (g.session_id != h.session_id || g.packet_id != h.packet_id || g.type != h.type ||
          g.timestamp != h.timestamp || g.padding != h.padding ||
          (h.type == s22::HeaderTypeServer && g.client_session_id != h.client_session_id)) {
        __builtin_trap();
      }
      if (!std::equal(body.begin(), body.end(), sealed->begin() + o->body_offset,
                      sealed->begin() + o->body_offset + o->body_size)) {
        __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
