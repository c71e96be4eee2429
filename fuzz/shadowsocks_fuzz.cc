// fuzz-deps: core_transport_shadowsocks_shadowaead core_testing
// The Shadowsocks AEAD reader and Unpack with a fixed key (AES-128-GCM, and
// ChaCha20-Poly1305 when bit 7 of the first byte is set). The low bits of
// the first byte pick the target:
//   0: the rest as the peer's raw stream (salt and chunks), read through a
//      connection that hands out at most the second byte's count (1..64, 0:
//      any) per read, into slices alternating between small and chunk-sized;
//   1: the rest as a script sealed here into valid chunks: each step is a
//      length byte pair (top bits kept, 0 makes a zero chunk) and that many
//      payload bytes; the reader must return exactly the payload;
//   2: the rest as one datagram for Unpack, with destinations of every
//      relevant size, and sealed here by Pack then unpacked in place;
//   3: the rest as a script sealed as in 1 and fed to the chunk decoder
//      whole and in pieces of the second byte's size (1..64), with a flipped
//      bit at the position the third byte picks when its top bit is set:
//      both must give the same payloads and errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/testing/memory_conn.h"
#include "core/transport/shadowsocks/shadowaead/shadowaead.h"

using namespace core;
namespace ss = core::transport::shadowsocks::shadowaead;

namespace {

ss::CipherPtr FixedCipher(bool chacha) {
  static const ss::CipherPtr aes = *ss::AESGCM(std::vector<uint8_t>(16, 0x42));
  static const ss::CipherPtr cc = *ss::Chacha20Poly1305(std::vector<uint8_t>(32, 0x42));
  return chacha ? cc : aes;
}

// Reads the stream to its end; returns the plaintext, or stops at an error.
Task<std::vector<uint8_t>> ReadAll(std::span<const uint8_t> wire, size_t max_read, const ss::CipherPtr& c,
                                   bool* clean_end) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = test::MemoryConnPair(ex, {max_read});
  IoResult w = co_await pair.second->Write(wire);
  if (w.err) std::abort();
  if (pair.second->CloseWrite()) std::abort();
  auto conn = std::make_shared<ss::Conn>(pair.first, c);
  std::vector<uint8_t> out;
  std::vector<uint8_t> small(100), big(ss::kPayloadSizeMask + ss::kTagSize);
  *clean_end = false;
  for (int i = 0; i < 10000; ++i) {
    std::vector<uint8_t>& buf = i % 2 ? big : small;
    IoResult r = co_await conn->Read(buf);
    if (r.n > buf.size()) std::abort();
    out.insert(out.end(), buf.begin(), buf.begin() + r.n);
    if (r.err.Is(ss::ErrZeroChunk)) continue;
    if (r.err) {
      *clean_end = r.err.Is(ErrEOF);
      break;
    }
  }
  (void)pair.first->Close();  // teardown
  (void)pair.second->Close();
  co_return out;
}

// Seals the script into a valid stream: salt, then the chunks.
std::vector<uint8_t> Seal(std::span<const uint8_t> script, const ss::CipherPtr& c, std::vector<uint8_t>* plain) {
  const size_t ss_len = c->SaltSize();
  std::vector<uint8_t> wire(ss_len, 7);
  auto aead = c->Encrypter(std::span(wire).first(ss_len)).value();
  std::array<uint8_t, 32> nonce{};
  while (script.size() >= 2) {
    const uint16_t field = static_cast<uint16_t>(script[0] << 8 | script[1]);
    script = script.subspan(2);
    const size_t len = std::min<size_t>(field & ss::kPayloadSizeMask, script.size());
    const uint16_t sent = static_cast<uint16_t>((field & 0xC000) | len);
    uint8_t hdr[2] = {static_cast<uint8_t>(sent >> 8), static_cast<uint8_t>(sent)};
    size_t at = wire.size();
    wire.resize(at + 2 + ss::kTagSize);
    aead->Seal(nonce.data(), hdr, 2, wire.data() + at);
    ss::Increment(std::span(nonce).first(aead->NonceSize()));
    if (len == 0) continue;  // a zero chunk has no payload part
    at = wire.size();
    wire.resize(at + len + ss::kTagSize);
    aead->Seal(nonce.data(), script.data(), len, wire.data() + at);
    ss::Increment(std::span(nonce).first(aead->NonceSize()));
    plain->insert(plain->end(), script.begin(), script.begin() + len);
    script = script.subspan(len);
  }
  return wire;
}

// The decoder's events over wire fed in pieces of `piece` bytes.
std::vector<std::string> Decode(std::span<const uint8_t> wire, size_t piece, const ss::CipherPtr& c) {
  ss::ChunkDecoder dec(c);
  std::vector<std::string> events;
  while (!wire.empty()) {
    std::span<const uint8_t> chunk = wire.first(std::min(piece, wire.size()));
    wire = wire.subspan(chunk.size());
    while (!chunk.empty()) {
      const size_t need = dec.Need();
      if (need == 0) return events;  // failed for good
      if (dec.Space().size() != need) std::abort();
      ss::ChunkDecoder::Out o = dec.Feed(chunk);
      if (o.used > need || o.used > chunk.size() || (o.used == 0 && !o.err)) std::abort();
      if (o.plain.size() > ss::kPayloadSizeMask) std::abort();
      if (!o.plain.empty()) events.emplace_back(o.plain.begin(), o.plain.end());
      if (o.err) events.push_back(o.err.Message());
      chunk = chunk.subspan(o.used);
    }
    dec.Release();
  }
  events.push_back(dec.EndOfStream().Message());
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const ss::CipherPtr c = FixedCipher(data[0] & 0x80);
  const size_t max_read = data[1] % 65;
  std::span<const uint8_t> rest(data + 2, size - 2);
  switch (data[0] & 3) {
    case 0: {
      bool clean = false;
      (void)BlockOn(ReadAll(rest, max_read, c, &clean));  // must not crash; content is garbage
      break;
    }
    case 1: {
      std::vector<uint8_t> plain;
      std::vector<uint8_t> wire = Seal(rest, c, &plain);
      bool clean = false;
      std::vector<uint8_t> got = BlockOn(ReadAll(wire, max_read, c, &clean));
      if (!clean || got != plain) std::abort();
      break;
    }
    case 3: {
      if (rest.empty()) break;
      const uint8_t flip = rest[0];
      std::vector<uint8_t> plain;
      std::vector<uint8_t> wire = Seal(rest.subspan(1), c, &plain);
      if (flip & 0x80) wire[(flip & 0x7f) % wire.size()] ^= 1;
      const size_t piece = max_read == 0 ? 1 : max_read;
      if (Decode(wire, wire.size(), c) != Decode(wire, piece, c)) std::abort();
      break;
    }
    default: {
      for (size_t dst_len : {size_t{0}, rest.size() / 2, rest.size(), size_t{65536}}) {
        std::vector<uint8_t> dst(dst_len);
        Result<std::span<uint8_t>> r = ss::Unpack(dst, rest, *c);
        if (r.ok() && (r->size() > dst.size() || r->size() + c->SaltSize() + ss::kTagSize != rest.size())) {
          std::abort();
        }
      }
      std::vector<uint8_t> packet(rest.size() + 64);
      Result<std::span<uint8_t>> packed = ss::Pack(packet, rest, *c);
      if (!packed.ok()) std::abort();
      const size_t salt = c->SaltSize();
      Result<std::span<uint8_t>> opened = ss::Unpack(packed->subspan(salt), *packed, *c);
      if (!opened.ok() || !std::equal(opened->begin(), opened->end(), rest.begin(), rest.end())) std::abort();
      break;
    }
  }
  return 0;
}
