// fuzz-deps: core_transport_shadowsocks_shadowstream core_testing
// The Shadowsocks stream-method reader through an in-memory connection, with
// a fixed key. First byte: the method (low 3 bits), the second: how many
// bytes each read returns (1 to 63, or as many as there are). The rest is:
//   bit 7 of the first byte clear: the peer's raw stream (IV, then data),
//     which must come out as exactly its length less the IV, however cut;
//   set: plaintext written by our writer and read back, which must match;
// and in both cases one datagram for Unpack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/testing/memory_conn.h"
#include "core/transport/shadowsocks/shadowstream/shadowstream.h"

using namespace core;
namespace ss = core::transport::shadowsocks::shadowstream;

namespace {

ss::CipherPtr Method(int i) {
  static const std::vector<uint8_t> key(32, 0x5a);
  static const ss::CipherPtr all[] = {*ss::AESCTR(key),       *ss::AESCFB(std::span(key).first(16)),
                                      *ss::Chacha20IETF(key), *ss::Xchacha20(key),
                                      *ss::RC4MD5(key),       *ss::ChaCha20(key)};
  return all[i % 6];
}

Task<std::vector<uint8_t>> ReadAll(net::ConnPtr in, const ss::CipherPtr& c, Error* end) {
  auto conn = std::make_shared<ss::Conn>(in, c);
  std::vector<uint8_t> out, buf(5000);
  for (int i = 0; i < 100000; ++i) {
    const std::span<uint8_t> slice = std::span(buf).first(i % 2 ? buf.size() : 3);
    IoResult r = co_await conn->Read(slice);
    if (r.n > slice.size()) std::abort();
    out.insert(out.end(), slice.begin(), slice.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) {
      *end = r.err;
      break;
    }
  }
  co_return out;
}

Task<void> Run(std::span<const uint8_t> rest, const ss::CipherPtr& c, size_t max_read, bool round_trip) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = test::MemoryConnPair(ex, {max_read});
  if (round_trip) {
    auto writer = std::make_shared<ss::Conn>(pair.second, c);
    IoResult w = co_await writer->Write(rest);
    if (w.err || w.n != rest.size()) std::abort();
  } else {
    IoResult w = co_await pair.second->Write(rest);
    if (w.err) std::abort();
  }
  if (pair.second->CloseWrite()) std::abort();
  Error end;
  std::vector<uint8_t> got = co_await ReadAll(pair.first, c, &end);
  if (round_trip) {
    if (!end.Is(ErrEOF) || !std::equal(got.begin(), got.end(), rest.begin(), rest.end())) std::abort();
  } else if (rest.size() >= c->IVSize()) {
    if (!end.Is(ErrEOF) || got.size() != rest.size() - c->IVSize()) std::abort();
  } else if (!got.empty()) {
    std::abort();
  }
  (void)pair.first->Close();   // teardown
  (void)pair.second->Close();  // teardown
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const ss::CipherPtr c = Method(data[0] & 7);
  std::span<const uint8_t> rest(data + 2, size - 2);
  BlockOn(Run(rest, c, data[1] % 64, data[0] & 0x80));
  std::vector<uint8_t> dst(rest.size());
  Result<std::span<uint8_t>> plain = ss::Unpack(dst, rest, *c);
  if (plain.ok() && plain->size() + c->IVSize() != rest.size()) std::abort();
  return 0;
}
