// fuzz-deps: core_transport_simple_obfs core_testing
// The simple-obfs reply readers through an in-memory connection. First byte:
// bit 7 picks TLS (else HTTP), the low bits how many bytes each read returns
// (1 to 63, or as many as there are); the rest is the server's stream, then
// its end. What comes out must be what a plain model of the disguise keeps:
// HTTP, the bytes after the header's blank line when it shows within the
// reply buffer; TLS, the records' payloads after the first flight.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/testing/memory_conn.h"
#include "core/transport/simple-obfs/obfs.h"

using namespace core;
namespace obfs = core::transport::simple_obfs;

namespace {

std::vector<uint8_t> HTTPModel(std::span<const uint8_t> in) {
  const std::string_view s(reinterpret_cast<const char*>(in.data()), in.size());
  const size_t end = s.find("\r\n\r\n");
  if (end == std::string_view::npos || end + 4 > obfs::kHTTPReplyBuffer) return {};
  return {in.begin() + static_cast<ptrdiff_t>(end + 4), in.end()};
}

std::vector<uint8_t> TLSModel(std::span<const uint8_t> in) {
  std::vector<uint8_t> out;
  size_t skip = obfs::kTLSFirstSkip;
  while (in.size() >= skip + 2) {
    const size_t len = size_t{in[skip]} << 8 | in[skip + 1];
    in = in.subspan(skip + 2);
    const size_t n = std::min(len, in.size());
    out.insert(out.end(), in.begin(), in.begin() + static_cast<ptrdiff_t>(n));
    in = in.subspan(n);
    skip = obfs::kTLSRecordSkip;
  }
  return out;
}

Task<void> Run(std::span<const uint8_t> server, size_t max_read, bool tls) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = test::MemoryConnPair(ex, {max_read});
  IoResult w = co_await pair.second->Write(server);
  if (w.err) std::abort();
  if (pair.second->CloseWrite()) std::abort();
  net::ConnPtr conn;
  if (tls) {
    conn = std::make_shared<obfs::TLSObfs>(pair.first, "example.com");
  } else {
    conn = std::make_shared<obfs::HTTPObfs>(pair.first, "example.com", "80");
  }
  std::vector<uint8_t> got, buf(700);
  Error err;
  for (int i = 0; i < 200000 && !err; ++i) {
    const std::span<uint8_t> slice = std::span(buf).first(i % 3 ? buf.size() : 1);
    IoResult r = co_await conn->Read(slice);
    if (r.n > slice.size()) std::abort();
    got.insert(got.end(), slice.begin(), slice.begin() + static_cast<ptrdiff_t>(r.n));
    err = r.err;
  }
  if (!err.Is(ErrEOF) && !err.Is(ErrUnexpectedEOF)) std::abort();
  if (got != (tls ? TLSModel(server) : HTTPModel(server))) std::abort();
  (void)pair.first->Close();   // teardown
  (void)pair.second->Close();  // teardown
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  BlockOn(Run(std::span(data + 1, size - 1), data[0] % 64, data[0] & 0x80));
  return 0;
}
