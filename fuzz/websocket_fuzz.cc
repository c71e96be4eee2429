// fuzz-deps: core_transport_vmess
// The WebSocket frame header parser fed the input as the server's bytes: read
// the way the connection reads (the bytes it asks for each time) it must reach
// the same answer as with the whole input, never ask for fewer bytes than it
// has, and a header it accepts must be written back to the same bytes.
#include <cstddef>
#include <cstdint>

#include "core/transport/vmess/websocket.h"

using namespace core;
namespace vmess = core::transport::vmess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const vmess::WebsocketHeaderParse whole = vmess::ParseWebsocketFrameHeader(in);
  if (whole.need > 14 || whole.need < 2) __builtin_trap();
  const bool complete = whole.need <= size;
  if (complete && !whole.err) {
    const vmess::WebsocketFrameHeader& h = whole.header;
    if (h.header_len != whole.need) __builtin_trap();
    if (h.opcode >= 8 && (h.length > 125 || !h.fin)) __builtin_trap();
    if (h.length >> 63) __builtin_trap();
    // A final masked frame written with the same length and key takes the same
    // bytes whenever the sender used the shortest length form.
    if (h.fin && h.masked && vmess::WebsocketHeaderLen(h.length) == h.header_len && (data[0] & 0x70) == 0) {
      uint8_t out[14];
      vmess::PutWebsocketHeader(std::span(out, h.header_len), h.opcode, h.length, h.key);
      if (!std::equal(out, out + h.header_len, data)) __builtin_trap();
    }
  }
  // As the connection reads: ask for `need`, parse again, until it is met.
  size_t have = std::min<size_t>(size, 2);
  for (int step = 0; step < 4; ++step) {
    const vmess::WebsocketHeaderParse h = vmess::ParseWebsocketFrameHeader(in.first(have));
    if (h.need <= have) {
      if (!complete || h.need != whole.need || h.err.Message() != whole.err.Message()) __builtin_trap();
      if (!h.err && (h.header.length != whole.header.length || h.header.key != whole.header.key ||
                     h.header.opcode != whole.header.opcode)) {
        __builtin_trap();
      }
      break;
    }
    if (h.need > size) {
      if (complete) __builtin_trap();
      break;
    }
    have = h.need;
  }
  return 0;
}
