// fuzz-deps: core_transport_vless_vision
// Vision's frame decoder fed the input as the server's bytes, once whole and
// once cut into pieces whose sizes come from the first byte: both must give
// the same content, leave the same bytes after the last frame and end with
// the same error; no Feed takes more than Need() or stalls.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/transport/vless/vision/vision.h"
#include "fuzz/whole_and_cut.h"

using namespace core;
namespace vision = core::transport::vless::vision;

namespace {

// The first 16 bytes of a seed's frame are this UUID, so seeds reach past it.
constexpr std::array<uint8_t, 16> kUUID = {'v', 'i', 's', 'i', 'o', 'n', '-', 'f',
                                           'u', 'z', 'z', '-', 'u', 'u', 'i', 'd'};

struct Run {
  std::string content;
  size_t taken = 0;
  std::string err;
  bool done = false;
  bool operator==(const Run&) const = default;
};

Run Drive(std::span<const uint8_t> in, size_t piece) {
  vision::FrameDecoder dec(kUUID);
  Run out;
  while (!in.empty()) {
    std::span<const uint8_t> chunk = in.first(std::min(piece, in.size()));
    while (!chunk.empty() && dec.Need() > 0) {
      const size_t need = dec.Need();
      const bool content = dec.InContent();
      vision::FrameDecoder::Out o = dec.Feed(chunk);
      if (o.used > need || o.used > chunk.size()) __builtin_trap();
      if (o.used == 0 && !o.err) __builtin_trap();
      if (o.content.size() != (content ? o.used : 0)) __builtin_trap();
      if (!o.content.empty() && o.content.data() != chunk.data()) __builtin_trap();
      out.content.append(o.content.begin(), o.content.end());
      out.taken += o.used;
      chunk = chunk.subspan(o.used);
      if (o.err) {
        out.err = o.err.Message();
        return out;
      }
    }
    if (dec.Need() == 0) break;
    in = in.subspan(std::min(piece, in.size()));
  }
  out.done = dec.Done();
  if (dec.Done() && dec.LastCommand() != vision::CommandPaddingEnd && dec.LastCommand() != vision::CommandPaddingDirect) {
    __builtin_trap();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::WholeAndCutAgree(data, size, 32, Drive);
}
