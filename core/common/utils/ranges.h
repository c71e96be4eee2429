// Integer ranges and range lists with their text grammar, as port rules,
// status-code filters and UID rules use them.
//
// Grammar of NewIntRanges: the text, trimmed of white space, is "" or "*"
// (every value), or items separated by "/" (at most 28, empty ones counted,
// empty ones skipped). An item is "n" or "a-b"; each number may carry "[", "]"
// and spaces around it; a is a signed decimal 64-bit number ("+" allowed), b
// an unsigned one. Numbers keep their low bits when narrowed to T, and "b-a"
// is the same range as "a-b".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"

namespace core::utils {

// The range error, "intRanges error"; every parse failure is or wraps it.
extern const Error ErrIntRanges;

template <class T>
class Range {
 public:
  Range() = default;
  // The range from the smaller to the larger of a and b.
  Range(T a, T b) : start_(a < b ? a : b), end_(a < b ? b : a) {}

  T Start() const { return start_; }
  T End() const { return end_; }
  bool Contains(T t) const { return start_ <= t && t <= end_; }
  bool LeftContains(T t) const { return start_ <= t && t < end_; }
  bool RightContains(T t) const { return start_ < t && t <= end_; }

  friend bool operator==(const Range&, const Range&) = default;

 private:
  T start_{};
  T end_{};
};

template <class T>
Range<T> NewRange(T a, T b) {
  return Range<T>(a, b);
}

// A list of ranges; the empty list stands for every value.
template <class T>
class IntRanges : public std::vector<Range<T>> {
 public:
  using std::vector<Range<T>>::vector;

  bool Check(T t) const {
    if (this->empty()) return true;
    for (const auto& r : *this) {
      if (r.Contains(t)) return true;
    }
    return false;
  }
};

namespace detail {

// Both numbers of one item, before narrowing (a single number n gives n, n).
struct RawRange {
  uint64_t a;
  uint64_t b;
};
Result<std::vector<RawRange>> ParseIntRanges(std::string_view text);
Result<std::vector<RawRange>> ParseIntRangeItems(std::span<const std::string> items);

template <class T>
IntRanges<T> Narrow(const std::vector<RawRange>& raw) {
  IntRanges<T> out;
  out.reserve(raw.size());
  for (const auto& r : raw) out.push_back(NewRange(static_cast<T>(r.a), static_cast<T>(r.b)));
  return out;
}

}  // namespace detail

template <class T>
Result<IntRanges<T>> NewIntRanges(std::string_view text) {
  auto raw = detail::ParseIntRanges(text);
  if (!raw.ok()) return raw.error();
  return detail::Narrow<T>(*raw);
}

// Each text is one item of the grammar; no count limit, and "*" is an error.
template <class T>
Result<IntRanges<T>> NewIntRangesFromList(std::span<const std::string> items) {
  auto raw = detail::ParseIntRangeItems(items);
  if (!raw.ok()) return raw.error();
  return detail::Narrow<T>(*raw);
}

}  // namespace core::utils
