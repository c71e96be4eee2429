// fuzz-deps: core_transport_mux
// The multiplexing frame decoder fed the input as a stream, once whole and
// once cut into pieces whose sizes come from the first byte: both must give
// the same frames and error and take the same bytes; no Feed takes more than
// Need() or stalls. The second input byte picks the framing (smux, yamux).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/transport/mux/frame.h"
#include "fuzz/whole_and_cut.h"

using namespace core;
namespace mux = core::transport::mux;

namespace {

struct Run {
  std::vector<std::string> frames;
  fuzz::Fed fed;
  bool operator==(const Run&) const = default;
};

Run Drive(std::span<const uint8_t> in, size_t piece) {
  Run out;
  if (in.empty()) return out;
  const auto framing = in[0] % 2 == 0 ? mux::Framing::kSmux : mux::Framing::kYamux;
  in = in.subspan(1);
  // A small bound so that the over-long data frame is reachable.
  mux::FrameDecoder dec(framing, 4096);
  out.fed = fuzz::FeedInPieces(dec, in, piece, mux::ErrBadFrame, [&](const mux::FrameDecoder::Out& o) {
    if (o.has_frame) {
      const mux::Frame& f = o.frame;
      if (framing == mux::Framing::kSmux && f.payload.size() > mux::kSmuxMaxPayload) __builtin_trap();
      if (framing == mux::Framing::kYamux && f.payload.size() > 4096) __builtin_trap();
      std::string s = std::to_string(f.version) + " " + std::to_string(f.type) + " " + std::to_string(f.flags) +
                      " " + std::to_string(f.stream_id) + " " + std::to_string(f.value) + " " +
                      std::to_string(f.consumed) + " " + std::to_string(f.window) + " ";
      s.append(f.payload.begin(), f.payload.end());
      out.frames.push_back(std::move(s));
    }
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::WholeAndCutAgree(data, size, 32, Drive);
}
