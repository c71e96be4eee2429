#include "core/common/net/websocket_mask.h"

#include <bit>
#include <cstring>

namespace core::net {

void MaskWebSocket(uint32_t key, std::span<uint8_t> payload) {
  static_assert(std::endian::native == std::endian::little, "the word loop assumes little-endian loads");
  uint8_t* p = payload.data();
  size_t n = payload.size();
  const uint64_t key64 = (uint64_t{key} << 32) | key;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    w ^= key64;
    std::memcpy(p, &w, 8);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    w ^= key;
    std::memcpy(p, &w, 4);
    p += 4;
    n -= 4;
  }
  // Every full word kept the key's phase, so the tail starts at key byte 0.
  for (; n > 0; --n, ++p) {
    *p ^= static_cast<uint8_t>(key);
    key = std::rotr(key, 8);
  }
}

}  // namespace core::net
