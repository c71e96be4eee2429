/*
 * Turns range text into raw 64-bit pairs, which the header's templates then narrow to the caller's
 * type. Text is trimmed and split into items, while a ready-made list skips that step; both then
 * share one item parser, and the first bad item fails the whole call.
 */
#include "core/common/utils/ranges.h"

#include <charconv>

#include "core/common/utils/strings.h"

namespace core::utils {

const Error ErrIntRanges = Error::New("intRanges error");

namespace detail {
namespace {

constexpr size_t kMaxRanges = 28;

// The number must fill all of s: trailing characters, an empty string and a value too large for N
// all fail.
template <class N>
bool ParseDecimal(std::string_view s, N& out) {
  // A leading "+" is allowed for the signed number only, and must be followed
  // by a digit ("+-5" is not a number).
  if constexpr (std::is_signed_v<N>) {
    if (!s.empty() && s.front() == '+') {
      s.remove_prefix(1);
      if (s.empty() || s.front() < '0' || s.front() > '9') return false;
    }
  }
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, out);
  return ec == std::errc() && ptr == end && !s.empty();
}

// Cuts only at the ends, so the inner space of "8 0" stays and the number parse rejects it.
std::string_view TrimBrackets(std::string_view s) {
  constexpr std::string_view kCut = "[ ]";
  const size_t first = s.find_first_not_of(kCut);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kCut) - first + 1);
}

// One item; false for a bad one. Empty items are skipped by the caller.
bool ParseItem(std::string_view item, RawRange& out) {
  // The first dash always separates, so "-80" has an empty first number and fails; no negative
  // value gets through.
  const size_t dash = item.find('-');
  std::string_view first = item.substr(0, dash);
  std::string_view second;
  if (dash != std::string_view::npos) {
    second = item.substr(dash + 1);
    if (second.find('-') != std::string_view::npos) return false;  // three or more parts
  }
  int64_t a = 0;
  if (!ParseDecimal(TrimBrackets(first), a)) return false;
  // Sets both ends, which completes a single number; for "a-b" the second parse overwrites b.
  out.a = out.b = static_cast<uint64_t>(a);
  if (dash == std::string_view::npos) return true;
  return ParseDecimal(TrimBrackets(second), out.b);
}

}  // namespace

Result<std::vector<RawRange>> ParseIntRanges(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty() || text == "*") return std::vector<RawRange>{};
  std::vector<std::string_view> items = Split(text, '/');
  // Counted before empty items are dropped, so 28 numbers with a trailing "/" make 29 and fail.
  if (items.size() > kMaxRanges) {
    return Error::Wrap("%w, too many ranges to use, maximum support 28 ranges", ErrIntRanges);
  }
  std::vector<RawRange> out;
  out.reserve(items.size());
  for (std::string_view item : items) {
    if (item.empty()) continue;
    RawRange r;
    if (!ParseItem(item, r)) return ErrIntRanges;
    out.push_back(r);
  }
  return out;
}

// Items get no white-space trim here, only the bracket and space cut, so a tab around a number is
// an error.
Result<std::vector<RawRange>> ParseIntRangeItems(std::span<const std::string> items) {
  std::vector<RawRange> out;
  out.reserve(items.size());
  for (const std::string& item : items) {
    if (item.empty()) continue;
    RawRange r;
    if (!ParseItem(item, r)) return ErrIntRanges;
    out.push_back(r);
  }
  return out;
}

}  // namespace detail
}  // namespace core::utils
