// fuzz-deps: core_transport_shadowtls core_testing
// The ShadowTLS client's record readers fed the input as the server's bytes:
// the version 3 handshake reader (ServerHello, tagged and masked records),
// then the version 3 and version 2 data readers. Each runs over an in-memory
// connection that delivers the input whole and in pieces of a size the first
// byte picks; both runs must read the same bytes and end with the same
// error. The data readers must deliver exactly what the sans-I/O record
// functions make of the same input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/common/runtime.h"
#include "core/testing/memory_conn.h"
#include "core/transport/shadowtls/conn.h"
#include "core/transport/shadowtls/frame.h"

using namespace core;
namespace st = core::transport::shadowtls;

namespace {

constexpr char kPassword[] = "fuzz";
// The server random of the seeds' data records.
const std::array<uint8_t, 32> kRandom = [] {
  std::array<uint8_t, 32> r{};
  for (size_t i = 0; i < r.size(); i++) r[i] = static_cast<uint8_t>(i);
  return r;
}();

st::HmacSha1 State(std::string_view suffix, bool with_suffix) {
  st::HmacSha1 h(std::string_view{kPassword});
  h.Write(kRandom);
  if (with_suffix) h.Write(suffix);
  return h;
}

struct Run {
  std::string out;
  std::string err;
  bool operator==(const Run&) const = default;
};

enum class Reader { kHandshake, kV3, kV2 };

Task<Run> ReadAll(std::span<const uint8_t> in, size_t piece, Reader which) {
  auto ex = co_await asio::this_coro::executor;
  auto [client, server] = test::MemoryConnPair(ex, {.max_read = piece});
  net::ConnPtr reader;
  if (which == Reader::kHandshake) {
    reader = std::make_shared<st::HandshakeStream>(client, kPassword);
  } else if (which == Reader::kV3) {
    reader = std::make_shared<st::DataConn>(client, State("C", true), State("S", true), State("", false),
                                            st::FrameReader());
  } else {
    reader = std::make_shared<st::DataConn>(client, std::array<uint8_t, st::kV2TagSize>{});
  }
  IoResult w = co_await server->Write(in);
  if (w.err) std::abort();
  if (server->CloseWrite()) std::abort();
  Run run;
  std::vector<uint8_t> buf(piece * 3 + 1);
  for (size_t rounds = 0; rounds < in.size() + 8; rounds++) {
    IoResult r = co_await reader->Read(buf);
    run.out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      run.err = r.err.Message();
      break;
    }
  }
  (void)client->Close();  // teardown
  (void)server->Close();  // teardown
  co_return run;
}

// What the data readers must deliver: the records' data up to the first
// record they refuse.
Run Expected(std::span<const uint8_t> in, Reader which) {
  st::FrameReader r;
  r.Append(in);
  st::HmacSha1 verify = State("S", true), ignore = State("", false);
  Run run;
  for (;;) {
    Result<std::optional<st::Frame>> f = r.Next();
    if (!f.ok()) return run;
    if (!*f) return run;
    if (which == Reader::kV2) {
      if (st::CheckV2(**f)) return run;
      run.out.append(reinterpret_cast<const char*>((*f)->Payload.data()), (*f)->Payload.size());
      continue;
    }
    Result<st::V3Kind> kind = st::ClassifyV3(**f, verify, ignore);
    if (!kind.ok()) return run;
    if (*kind == st::V3Kind::kData) {
      run.out.append(reinterpret_cast<const char*>((*f)->Payload.data()) + st::kTagSize,
                     (*f)->Payload.size() - st::kTagSize);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  const size_t piece = data[0] % 61 + 1;
  const std::span<const uint8_t> in(data + 1, size - 1);
  for (Reader which : {Reader::kHandshake, Reader::kV3, Reader::kV2}) {
    const Run whole = BlockOn(ReadAll(in, in.size() + 1, which));
    const Run cut = BlockOn(ReadAll(in, piece, which));
    if (!(whole == cut)) __builtin_trap();
    if (which != Reader::kHandshake && whole.out != Expected(in, which).out) __builtin_trap();
    if (whole.err.empty()) __builtin_trap();  // the input always ends
  }
  return 0;
}
