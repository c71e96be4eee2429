// fuzz-deps: core_transport_v2ray_plugin
// The Mux.Cool decoder fed the input as the server's bytes, once whole and
// once cut into pieces whose sizes come from the first byte: both must give
// the same data and error and take the same bytes; no Feed takes more than
// Need() or stalls, and data only comes from inside the piece fed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/transport/v2ray-plugin/v2ray_plugin.h"
#include "fuzz/whole_and_cut.h"

using namespace core;
namespace v2 = core::transport::v2ray_plugin;

namespace {

struct Run {
  std::string data;
  size_t taken = 0;
  std::string err;
  bool clean_end = false;
  bool operator==(const Run&) const = default;
};

Run Drive(std::span<const uint8_t> in, size_t piece) {
  v2::MuxDecoder dec;
  Run out;
  while (!in.empty()) {
    std::span<const uint8_t> chunk = in.first(std::min(piece, in.size()));
    in = in.subspan(chunk.size());
    while (!chunk.empty()) {
      const size_t need = dec.Need();
      if (need == 0) __builtin_trap();  // only after an error, which ends the loop
      const bool data = dec.InData() && dec.Delivers();
      v2::MuxDecoder::Out o = dec.Feed(chunk);
      if (o.used > need || o.used > chunk.size()) __builtin_trap();
      if (o.used == 0 && !o.err) __builtin_trap();
      if (o.data.size() != (data ? o.used : 0)) __builtin_trap();
      if (!o.data.empty() && o.data.data() != chunk.data()) __builtin_trap();
      out.data.append(o.data.begin(), o.data.end());
      out.taken += o.used;
      chunk = chunk.subspan(o.used);
      if (o.err) {
        if (dec.Need() != 0 || !dec.Feed(chunk).err) __builtin_trap();
        out.err = o.err.Message();
        return out;
      }
    }
  }
  out.clean_end = dec.EndOfStream().Is(ErrEOF);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::WholeAndCutAgree(data, size, 32, Drive);
}
