// fuzz-deps: core_transport_vless core_testing
// The VLESS client's response header read through an in-memory connection:
// the first byte sets how many bytes each read returns (1 to 63, or as many
// as there are), the rest is the server's stream, then its end. A header
// with another version is refused (once its first two bytes are in) before
// any byte is delivered; after a whole
// header, exactly the bytes behind it arrive, however the reads are cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/testing/memory_conn.h"
#include "core/transport/vless/vless.h"

using namespace core;
namespace vless = core::transport::vless;

namespace {

Task<void> Run(std::span<const uint8_t> server, size_t max_read) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = test::MemoryConnPair(ex, {max_read});
  IoResult w = co_await pair.second->Write(server);
  if (w.err) std::abort();
  if (pair.second->CloseWrite()) std::abort();
  vless::DstAddr dst{false, vless::AtypIPv4, {127, 0, 0, 1}, 80, false};
  auto conn = std::make_shared<vless::Conn>(pair.first, dst, std::array<uint8_t, 16>{}, nullptr);
  std::vector<uint8_t> got, buf(7);
  Error err;
  for (int i = 0; i < 100000 && !err; ++i) {
    IoResult r = co_await conn->Read(buf);
    if (r.n > buf.size()) std::abort();
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    err = r.err;
  }
  const bool whole = server.size() >= 2 && server.size() >= 2 + size_t{server[1]};
  if (server.size() >= 2 && server[0] != vless::Version) {  // checked with the addons length
    if (!err.Is(vless::ErrUnexpectedResponseVersion) || !got.empty()) std::abort();
  } else if (whole) {
    const std::span<const uint8_t> rest = server.subspan(2 + server[1]);
    if (!err.Is(ErrEOF) || !std::equal(got.begin(), got.end(), rest.begin(), rest.end())) std::abort();
  } else if (!got.empty() || !(err.Is(ErrEOF) || err.Is(ErrUnexpectedEOF))) {
    std::abort();
  }
  (void)pair.first->Close();   // teardown
  (void)pair.second->Close();  // teardown
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  BlockOn(Run(std::span(data + 1, size - 1), data[0] % 64));
  return 0;
}
