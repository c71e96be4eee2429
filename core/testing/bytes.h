// Test text as the byte spans connections and parsers take.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/utils/strings.h"

namespace core::test {

// A view of the text's bytes; the text must outlive it.
inline std::span<const uint8_t> Bytes(std::string_view s) { return utils::ImmutableBytesFromString(s); }

// The bytes of a hexadecimal text ("0aff..."); test vectors are well formed.
inline std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return b;
}

// Bytes as text, for comparisons that print readably.
inline std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// n bytes counting up from `from` (wrapping), a payload whose every offset is
// recognisable.
inline std::vector<uint8_t> Seq(size_t n, uint8_t from = 0) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

}  // namespace core::test
