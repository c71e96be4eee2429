// fuzz-deps: core_transport_uot
// The UDP-over-TCP frame decoder fed the input as a stream, once whole and
// once cut into pieces whose sizes come from the first byte: both must give
// the same requests, datagrams and error and take the same bytes; no Feed
// takes more than Need() or stalls. The second input byte picks the framing
// (addressed, connected, request first).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/transport/uot/uot.h"
#include "fuzz/whole_and_cut.h"

using namespace core;
namespace uot = core::transport::uot;

namespace {

struct Run {
  std::vector<std::string> items;
  fuzz::Fed fed;
  bool operator==(const Run&) const = default;
};

Run Drive(std::span<const uint8_t> in, size_t piece) {
  Run out;
  if (in.empty()) return out;
  const auto framing = static_cast<uot::Decoder::Framing>(in[0] % 3);
  in = in.subspan(1);
  uot::Decoder dec(framing);
  out.fed = fuzz::FeedInPieces(dec, in, piece, uot::ErrBadFrame, [&](const uot::Decoder::Out& o) {
    if (o.request) {
      if (!o.request->Destination.IsValid()) __builtin_trap();
      out.items.push_back("req " + std::to_string(o.request->IsConnect) + o.request->Destination.String());
    }
    if (o.packet) {
      if (o.packet->payload.size() > uot::kMaxPayload) __builtin_trap();
      std::string s = o.packet->addr ? o.packet->addr->String() : "-";
      s.append(o.packet->payload.begin(), o.packet->payload.end());
      out.items.push_back(std::move(s));
    }
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::WholeAndCutAgree(data, size, 32, Drive);
}
