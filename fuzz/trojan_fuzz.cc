// fuzz-deps: core_transport_trojan
// The Trojan UDP frame head parser fed the input as the server's bytes: read
// the way the connection reads (exactly the bytes asked for each time) it
// must reach the same answer as with the whole input at once, never ask for
// bytes it already has, and accept only heads within the limits.
#include <cstddef>
#include <cstdint>

#include "core/transport/trojan/trojan.h"

using namespace core;
using namespace core::transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const trojan::FrameHead whole = trojan::ParseFrameHead(in);
  if (!whole.err && whole.need == 0) {
    if (whole.size > size || whole.size > trojan::kMaxFrameHeadLen) __builtin_trap();
    if (whole.length > trojan::maxLength) __builtin_trap();
    if (whole.addr.Type() == socks5::kAtypDomainName || whole.addr.Empty()) __builtin_trap();
    if (whole.size != whole.addr.Size() + 4) __builtin_trap();
  }
  if (whole.need > 0 && (whole.short_err.IsNil() || !whole.err.IsNil())) __builtin_trap();

  size_t have = 0;
  for (;;) {
    const trojan::FrameHead h = trojan::ParseFrameHead(in.first(have));
    if (h.err || h.need == 0) {
      if (!(h.err == whole.err) || h.size != whole.size || h.length != whole.length || !(h.addr == whole.addr)) {
        __builtin_trap();
      }
      if (!h.err && have != h.size) __builtin_trap();  // asked for more than the head
      break;
    }
    if (have + h.need > size) {
      if (!(whole.short_err == h.short_err) || whole.need != have + h.need - size) __builtin_trap();
      break;
    }
    have += h.need;
  }
  return 0;
}
