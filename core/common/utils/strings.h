// Small text helpers shared across the core.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::utils {

// The text with its code points in reverse order. A byte that does not start
// a complete UTF-8 sequence counts as one character of its own and is kept
// as it is, so no input byte is lost.
std::string Reverse(std::string_view text);

// Views of a text as bytes and of bytes as a text, without copying. The
// underlying storage must outlive the view and stay unchanged while it is used.
inline std::span<const uint8_t> ImmutableBytesFromString(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view StringFromImmutableBytes(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The text without leading and trailing white space (ASCII and the Unicode
// White_Space characters).
std::string_view TrimSpace(std::string_view s);

// The pieces of s between every sep, empty ones included ("a//b" gives three).
std::vector<std::string_view> Split(std::string_view s, char sep);

}  // namespace core::utils
