// fuzz-deps: core_transport_vmess
// The XUDP frame decoder fed the input as the server's stream, once whole and
// once cut into pieces whose sizes come from the first byte: both must give
// the same frames and error and take the same bytes; no Feed takes more than
// Need() or stalls. Each frame's source address is parsed as the connection
// parses it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/transport/vmess/xudp.h"
#include "fuzz/whole_and_cut.h"

using namespace core;
namespace vmess = core::transport::vmess;

namespace {

struct Run {
  std::vector<std::string> frames;
  fuzz::Fed fed;
  bool operator==(const Run&) const = default;
};

Run Drive(std::span<const uint8_t> in, size_t piece) {
  vmess::XUDPDecoder dec;
  Run out;
  out.fed = fuzz::FeedInPieces(dec, in, piece, vmess::ErrXUDPFrame, [&](const vmess::XUDPDecoder::Out& o) {
    if (o.frame) {
      const vmess::XUDPDecoder::Frame& f = *o.frame;
      if (f.meta.size() < 4 || f.meta.size() > 512 || f.data.size() > 65535) __builtin_trap();
      if (!f.has_data && !f.data.empty()) __builtin_trap();
      std::string s(1, static_cast<char>(f.status));
      if (f.meta.size() > 5) {
        size_t used = 0;
        std::optional<net::Addr> a = vmess::DecodeMuxAddr(f.meta.subspan(5), &used);
        if (a) {
          if (used > f.meta.size() - 5) __builtin_trap();
          s += a->String();
        }
      }
      s.append(f.data.begin(), f.data.end());
      out.frames.push_back(std::move(s));
    }
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::WholeAndCutAgree(data, size, 64, Drive);
}
