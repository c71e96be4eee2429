// fuzz-deps: core_transport_vmess core_testing
// The VMess client's response reader and chunk opener through an in-memory
// connection. Byte 0: how many bytes each read returns (1 to 63, or all);
// byte 1: security (low 3 bits), global padding (bit 3), authenticated
// length (bit 4) and the mode (bits 5-6); the rest drives the server side:
//   mode 0: the whole response is the input: never authentic, so nothing
//           may be delivered and the read must fail;
//   mode 1: a valid response header, then the input as the body: whatever
//           comes out is bounded by the input;
//   mode 2: a valid response header, then the input sealed as chunks (cut
//           where its bytes say) and the end chunk: exactly the input comes
//           back, then the end of stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/testing/memory_conn.h"
#include "core/transport/vmess/client.h"

using namespace core;
namespace vm = core::transport::vmess;

namespace {

constexpr const char* kSecurities[] = {"aes-128-gcm", "chacha20-poly1305", "none", "zero", "aes-128-cfb"};

Task<void> Run(std::span<const uint8_t> input, size_t max_read, uint8_t flags) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = test::MemoryConnPair(ex, {max_read});
  vm::ClientOptions opts;
  opts.GlobalPadding = flags & 0x08;
  opts.AuthenticatedLength = flags & 0x10;
  const int mode = (flags >> 5) & 3;
  auto client = *vm::Client::NewClient("fuzz", kSecurities[(flags & 7) % 5], 0, opts);
  auto conn = std::make_shared<vm::Conn>(pair.first, client, vm::kCommandTCP,
                                         vm::Destination::FromHostPort("127.0.0.1", 80), false);
  const vm::RequestHeader& req = conn->Request();
  const vm::Key16 rk = vm::ResponseBodyKey(req.BodyKey, true), riv = vm::ResponseBodyKey(req.BodyIV, true);

  std::vector<uint8_t> server;
  if (mode == 0) {
    server.assign(input.begin(), input.end());
  } else {
    server = vm::SealAEADResponseHeader(rk, riv, req.ResponseHeader);
    if (mode == 1) {
      server.insert(server.end(), input.begin(), input.end());
    } else {
      vm::ChunkSealer sealer(vm::BodyParams{req.Sec, req.Option, rk, riv, false});
      std::vector<uint8_t> out(vm::ChunkSealer::MaxSealed(vm::kMaxChunkPayload));
      for (size_t off = 0; off < input.size();) {
        const size_t n = std::min<size_t>({input.size() - off, size_t{input[off]} * 64 + 1, vm::kMaxChunkPayload});
        server.insert(server.end(), out.begin(),
                      out.begin() + static_cast<ptrdiff_t>(sealer.Seal(input.subspan(off, n), out.data())));
        off += n;
      }
      if (!sealer.Raw()) {
        server.insert(server.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(sealer.Seal({}, out.data())));
      }
    }
  }
  IoResult w = co_await pair.second->Write(server);
  if (w.err) std::abort();
  if (pair.second->CloseWrite()) std::abort();

  std::vector<uint8_t> got, buf(7);
  Error err;
  for (int i = 0; i < 200000 && !err; ++i) {
    IoResult r = co_await conn->Read(buf);
    if (r.n > buf.size()) std::abort();
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    err = r.err;
  }
  if (!err) std::abort();
  if (got.size() > server.size()) std::abort();
  if (mode == 0 && !got.empty()) std::abort();
  if (mode >= 2) {
    if (!err.Is(ErrEOF) || !std::equal(got.begin(), got.end(), input.begin(), input.end())) std::abort();
  }
  (void)pair.first->Close();   // teardown
  (void)pair.second->Close();  // teardown
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  BlockOn(Run(std::span(data + 2, size - 2), data[0] % 64, data[1]));
  return 0;
}
