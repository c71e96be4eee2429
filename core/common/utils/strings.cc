/*
 * Reverses, trims and splits UTF-8 text without breaking multi-byte characters. Trimming and
 * splitting return views into the caller's text, which must outlive them; only reversing builds a
 * new string.
 */
#include "core/common/utils/strings.h"

#include <algorithm>

namespace core::utils {
namespace {

// Length of the UTF-8 sequence starting at s[i], or 1 when it is not one.
size_t UnitLength(std::string_view s, size_t i) {
  const auto lead = static_cast<uint8_t>(s[i]);
  // A stray continuation byte or invalid lead gives 0 here and is then treated as a single byte,
  // as is a sequence cut off by the end of the text.
  size_t n = lead < 0x80 ? 1 : (lead & 0xe0) == 0xc0 ? 2 : (lead & 0xf0) == 0xe0 ? 3 : (lead & 0xf8) == 0xf0 ? 4 : 0;
  if (n <= 1 || i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<uint8_t>(s[i + k]) & 0xc0) != 0x80) return 1;
  }
  return n;
}

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The multi-byte Unicode White_Space characters in UTF-8.
constexpr std::string_view kWideSpaces[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

size_t LeadingSpace(std::string_view s) {
  if (!s.empty() && IsAsciiSpace(s.front())) return 1;
  for (std::string_view w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

// Compares whole sequences, so a lone 0xa0 byte that ends some other character is not taken for a
// space.
size_t TrailingSpace(std::string_view s) {
  if (!s.empty() && IsAsciiSpace(s.back())) return 1;
  for (std::string_view w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

std::string Reverse(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t write = text.size();
  for (size_t i = 0; i < text.size();) {
    const size_t n = UnitLength(text, i);
    // Units are placed from the back with their bytes in order: in "aé", "a" lands at index 2 and
    // "é" at 0 and 1.
    write -= n;
    std::copy_n(text.data() + i, n, out.data() + write);
    i += n;
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Runs one step past the end to close the last piece, so "80//443/" gives "80", "", "443", ""
  // and empty text gives one empty piece.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace core::utils
