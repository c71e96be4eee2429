// fuzz-deps: core_transport_gun
// The gRPC message decoder fed the input as a response body, once whole and
// once cut into pieces whose sizes come from the first byte: both must give
// the same payload and error and take the same bytes; no Feed takes more
// than Need() or stalls, and payload only comes from inside the piece fed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/transport/gun/gun.h"
#include "fuzz/whole_and_cut.h"

using namespace core;
namespace gun = core::transport::gun;

namespace {

struct Run {
  std::string payload;
  size_t taken = 0;
  bool failed = false;
  bool between = false;  // the input ended between messages
  bool operator==(const Run&) const = default;
};

Run Drive(std::span<const uint8_t> in, size_t piece) {
  gun::MessageDecoder dec;
  Run out;
  while (!in.empty()) {
    std::span<const uint8_t> chunk = in.first(std::min(piece, in.size()));
    in = in.subspan(chunk.size());
    while (!chunk.empty()) {
      const size_t need = dec.Need();
      if (need == 0) __builtin_trap();  // only after an error, which ends the loop
      const bool payload = dec.InPayload();
      gun::MessageDecoder::Out o = dec.Feed(chunk);
      if (o.used > need || o.used > chunk.size()) __builtin_trap();
      if (o.used == 0 && !o.err) __builtin_trap();
      if (o.payload.size() != (payload ? o.used : 0)) __builtin_trap();
      if (!o.payload.empty() && o.payload.data() != chunk.data()) __builtin_trap();
      out.payload.append(o.payload.begin(), o.payload.end());
      out.taken += o.used;
      chunk = chunk.subspan(o.used);
      if (o.err) {
        if (!o.err.Is(gun::ErrInvalidLength) || dec.Need() != 0) __builtin_trap();
        out.failed = true;
        return out;
      }
    }
  }
  out.between = !dec.InPayload();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::WholeAndCutAgree(data, size, 32, Drive);
}
