/*
 * Converts text to integers and floating values, and doubles back to text. Both integer parsers go
 * through ParseMagnitude, which settles the base, digits and underscores; ParseInt strips the sign
 * first and applies the signed limits afterwards. ParseFloat handles the sign, special words and
 * hex prefix itself, then hands a cleaned body to FromChars at the wanted precision. The helpers
 * get the untouched text beside the stripped one, so that errors quote the caller's input.
 */
#include "core/common/structure/number_text.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace core::structure {
namespace {

Error SyntaxError(std::string_view s) { return Error::New(fmt::format("parsing \"{}\": invalid syntax", s)); }
Error RangeError(std::string_view s) { return Error::New(fmt::format("parsing \"{}\": value out of range", s)); }

// The cast matters: std::tolower is undefined for negative values other than EOF, which a plain
// char above 0x7F may be.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Letters run from 10 to 35; 99 exceeds every base, so the caller's single d >= base test also
// rejects characters that are no digits.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

// Underscores must sit between digits, where a base prefix counts as a digit.
bool UnderscoresOK(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // Counting the prefix as a digit lets "0x_1f" pass, while "_1" fails because saw is still '^'.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      // A point or exponent letter can't follow an underscore, and one can't follow them:
      // "0x1_.8p1" and "0x1._8p1" both fail.
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// Reads an unsigned magnitude; `full` is the whole text for error messages.
Result<uint64_t> ParseMagnitude(std::string_view digits, std::string_view full, uint64_t max) {
  if (digits.empty()) return SyntaxError(full);
  int base = 10;
  if (digits[0] == '0' && digits.size() > 1) {
    const char p = Lower(digits[1]);
    // A bare "0x" is too short for this branch and is read as octal, where 'x' has the value 33
    // and is a syntax error.
    if (digits.size() >= 3 && (p == 'x' || p == 'o' || p == 'b')) {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      digits.remove_prefix(2);
    } else {
      base = 8;
      digits.remove_prefix(1);
    }
  }
  uint64_t v = 0;
  bool underscores = false;
  bool overflow = false;
  size_t ndigits = 0;
  for (char c : digits) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return SyntaxError(full);
    ++ndigits;
    // Digits are still checked after an overflow, so that bad syntax wins over range: "256x" at 8
    // bits is invalid syntax, not out of range.
    if (overflow) continue;
    // Tests v * base + d > max without letting the product wrap. With max 255, "256" reaches v =
    // 25 and d = 6; (255 - 6) / 10 is 24, so it overflows, while "255" gives 25 and passes.
    if (v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // "0x" alone, or "08" read as octal digits, has nothing valid to read.
  if (ndigits == 0 && base != 8) return SyntaxError(full);
  // Checked on the full text, because digits has already lost the prefix that may stand before an
  // underscore.
  if (underscores && !UnderscoresOK(full)) return SyntaxError(full);
  if (overflow) return RangeError(full);
  return v;
}

// Shifting a 64-bit value by 64 is undefined, hence the separate case; 8 bits give 255.
uint64_t MaxUnsigned(int bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// F sets the precision of the rounding, so 32-bit text is rounded once, straight to float. The
// body must come without sign or "0x", as std::from_chars reads no hex prefix.
template <class F>
Result<double> FromChars(std::string_view body, std::string_view full, std::chars_format fmt_kind, bool neg) {
  F v{};
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, fmt_kind);
  // The end pointer is checked before the range error, so trailing characters count as bad syntax
  // even when the number before them is too large.
  if (end != body.data() + body.size() || ec == std::errc::invalid_argument) return SyntaxError(full);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports both overflow and underflow; only overflow is an
    // error, a value too small to represent reads as zero. Look at the value
    // at a wider precision to tell which.
    long double wide = 0;
    auto [wend, wec] = std::from_chars(body.data(), body.data() + body.size(), wide, fmt_kind);
    bool tiny;
    if (wec == std::errc()) {
      tiny = std::fabs(wide) < 1;
    } else {
      // When long double can't hold the value either, the exponent's sign decides: "1e99999" is
      // out of range, "1e-99999" reads as zero.
      const size_t e = body.find_first_of(fmt_kind == std::chars_format::hex ? "pP" : "eE");
      tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    }
    if (!tiny) return RangeError(full);
    v = 0;
  }
  const double d = static_cast<double>(v);
  // The sign is applied last, so a negative number too small to represent becomes negative zero.
  return neg ? -d : d;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int bits) {
  return ParseMagnitude(s, s, MaxUnsigned(bits));
}

Result<int64_t> ParseInt(std::string_view s, int bits) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const uint64_t limit = uint64_t{1} << (bits - 1);  // magnitude of the minimum
  // The full unsigned range is allowed here because the real limit depends on the sign: at 8 bits
  // limit is 128, so 128 passes only when negative.
  auto mag = ParseMagnitude(digits, s, ~uint64_t{0});
  if (!mag) return mag.error();
  if (neg ? *mag > limit : *mag > limit - 1) return RangeError(s);
  // Negating in unsigned arithmetic keeps the 64-bit minimum representable; its magnitude, 2^63,
  // has no positive int64_t.
  return neg ? static_cast<int64_t>(0 - *mag) : static_cast<int64_t>(*mag);
}

Result<double> ParseFloat(std::string_view s, int bits) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualsIgnoreCase(body, "inf") || EqualsIgnoreCase(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (EqualsIgnoreCase(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // One sign is already gone. A second must be refused here, since std::from_chars accepts a
  // leading minus of its own.
  if (body.empty() || body[0] == '-' || body[0] == '+') return SyntaxError(s);

  std::chars_format kind = std::chars_format::general;
  std::string cleaned;
  if (body.size() >= 2 && body[0] == '0' && Lower(body[1]) == 'x') {
    // Hexadecimal needs its "p" exponent; underscores are allowed after the
    // prefix and between digits.
    if (body.find_first_of("pP") == std::string_view::npos) return SyntaxError(s);
    if (body.find('_') != std::string_view::npos) {
      // The check needs the "0x" still in place, so it runs before the prefix is cut off.
      if (!UnderscoresOK(body)) return SyntaxError(s);
      cleaned = WithoutUnderscores(body.substr(2));
    } else {
      cleaned = std::string(body.substr(2));
    }
    if (cleaned.empty() || cleaned[0] == '-' || cleaned[0] == '+') return SyntaxError(s);
    kind = std::chars_format::hex;
  } else {
    if (body.find('_') != std::string_view::npos) return SyntaxError(s);
    // from_chars would take "inf"/"nan" prefixes of longer words; only
    // digits and a point may start a decimal number.
    if (!(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')) return SyntaxError(s);
    cleaned = std::string(body);
  }
  return bits == 32 ? FromChars<float>(cleaned, s, kind, neg) : FromChars<double>(cleaned, s, kind, neg);
}

std::string FormatFloat(double d) {
  // Handled first because std::to_chars would write its own lower-case spellings.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // The longest output has a sign, 17 digits, a point and a four-character exponent after the 'e',
  // 24 characters in all.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string out(buf, ec == std::errc() ? end : buf);
  for (char& c : out) {
    if (c == 'e') c = 'E';
  }
  return out;
}

}  // namespace core::structure
