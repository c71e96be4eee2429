/*
 * Rewrites keys by substring replacement and compares two keys without regard to case. EqualFold
 * walks both strings together: NextRune decodes one code point from each and moves that string's
 * index on, then Fold reduces both code points to a common form. Replace works on raw bytes and
 * takes no part in the comparison, so a dash and an underscore match only if the caller has
 * replaced one of them first.
 */
#include "core/common/structure/key_match.h"

#include <cstdint>
#include <string>

#include "core/common/structure/structure.h"

namespace core::structure {

constexpr Replacer DefaultKeyReplacer{"_", "-"};

std::string Replacer::Replace(std::string_view s) const {
  std::string out;
  // An empty pattern is found at pos itself and would never move pos on, so the loop below would
  // not end.
  if (from.empty()) return std::string(s);
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    const size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // The search resumes in the source after the match, so inserted text is not scanned again:
    // "aa" to "b" turns "aaa" into "ba".
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

namespace {

// Decodes one UTF-8 sequence; invalid input yields U+FFFD and one byte.
char32_t NextRune(std::string_view s, size_t* i) {
  const auto b0 = static_cast<unsigned char>(s[*i]);
  if (b0 < 0x80) {
    ++*i;
    return b0;
  }
  int len = b0 >= 0xF0 && b0 < 0xF5 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (len == 0 || *i + len > s.size()) {
    ++*i;
    return 0xFFFD;
  }
  char32_t r = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[*i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the byte that broke the sequence is decoded afresh: C3
      // 41 gives U+FFFD, then 'A'.
      ++*i;
      return 0xFFFD;
    }
    r = (r << 6) | (b & 0x3F);
  }
  // Overlong forms and surrogates are invalid.
  if ((len == 3 && (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF))) || (len == 4 && (r < 0x10000 || r > 0x10FFFF))) {
    ++*i;
    return 0xFFFD;
  }
  *i += len;
  return r;
}

// Maps every member of a case-folding orbit to one representative.
char32_t Fold(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 0x20 : r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;
  if (r == 0xB5) return 0x3BC;  // micro sign, Greek mu
  if (r >= 0x100 && r <= 0x17F) {
    if (r == 0x130 || r == 0x131 || r == 0x138 || r == 0x149) return r;  // no simple pair
    if (r == 0x178) return 0xFF;
    if (r == 0x17F) return 's';  // long s
    // Capitals are even in some stretches and odd in others: 0x100 folds to 0x101, but 0x139 to
    // 0x13A.
    const bool upper_even = r < 0x138 || (r >= 0x14A && r < 0x178);
    if (upper_even) return r % 2 == 0 ? r + 1 : r;
    return r % 2 == 1 ? r + 1 : r;
  }
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 0x20;
  if (r == 0x3C2) return 0x3C3;  // final sigma
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;
  if (r == 0x212A) return 'k';   // Kelvin sign
  if (r == 0x212B) return 0xE5;  // Angstrom sign
  if (r == 0x1E9E) return 0xDF;  // capital sharp s
  return r;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t ra = NextRune(a, &i);
    const char32_t rb = NextRune(b, &j);
    if (ra != rb && Fold(ra) != Fold(rb)) return false;
  }
  // Byte lengths can't be compared up front, since "k" takes one byte and the Kelvin sign three;
  // leftover text on either side means unequal.
  return i == a.size() && j == b.size();
}

}  // namespace core::structure
