/*
 * Parses version texts into numbers and pre-release identifiers, orders them, and answers the
 * update check from that order. Parsing peels the text from the outside in: the leading "v", the
 * build metadata, the pre-release part, then the dotted numbers. Comparison relies on what parsing
 * has already refused, such as leading zeros in numeric identifiers.
 */
#include "desktop/constant/version.h"

#include <charconv>

namespace desktop::constant {
namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<unsigned long long> Number(std::string_view s) {
  // "0" passes but "01" does not.
  if (!AllDigits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A digit run too large for the type is refused here, not wrapped.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool IdentifierChars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Empty pieces are kept, so "1..4" gives "1", "", "4" and the empty one fails validation later.
// The views point into the caller's text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

std::optional<SemVer> ParseSemVer(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // Build metadata goes first because it may contain a hyphen: in "1.4.2+b-7" the search for '-'
  // would otherwise find a pre-release part.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : Split(text.substr(plus + 1), '.')) {
      if (!IdentifierChars(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemVer v;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : Split(text.substr(dash + 1), '.')) {
      if (!IdentifierChars(id) || (AllDigits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.Pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  std::vector<std::string_view> parts = Split(text, '.');
  // Also keeps the index into the three-slot array below in bounds. Missing parts keep their zero,
  // so "2" becomes 2.0.0.
  if (parts.size() > 3) return std::nullopt;
  unsigned long long* fields[] = {&v.Major, &v.Minor, &v.Patch};
  for (size_t i = 0; i < parts.size(); ++i) {
    std::optional<unsigned long long> n = Number(parts[i]);
    if (!n) return std::nullopt;
    *fields[i] = *n;
  }
  return v;
}

int Compare(const SemVer& a, const SemVer& b) {
  if (a.Major != b.Major) return a.Major < b.Major ? -1 : 1;
  if (a.Minor != b.Minor) return a.Minor < b.Minor ? -1 : 1;
  if (a.Patch != b.Patch) return a.Patch < b.Patch ? -1 : 1;
  // A pre-release comes before its release.
  if (a.Pre.empty() != b.Pre.empty()) return a.Pre.empty() ? 1 : -1;
  for (size_t i = 0; i < a.Pre.size() && i < b.Pre.size(); ++i) {
    const std::string& x = a.Pre[i];
    const std::string& y = b.Pre[i];
    if (x == y) continue;
    bool xn = AllDigits(x), yn = AllDigits(y);
    if (xn && yn) {
      // Without leading zeros the longer number is the larger, so "2" sorts before "11" with no
      // conversion that could overflow.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      return x < y ? -1 : 1;
    }
    if (xn != yn) return xn ? -1 : 1;  // numeric identifiers sort first
    return x < y ? -1 : 1;
  }
  // All shared identifiers are equal, so the longer list is newer: "alpha" comes before "alpha.1".
  if (a.Pre.size() != b.Pre.size()) return a.Pre.size() < b.Pre.size() ? -1 : 1;
  return 0;
}

bool IsUpToDate(std::string_view current, std::string_view published) {
  std::optional<SemVer> cur = ParseSemVer(current);
  std::optional<SemVer> pub = ParseSemVer(published);
  // An unreadable current version also counts as up to date, so no update is offered on a guess.
  return !cur || !pub || Compare(*cur, *pub) >= 0;
}

}  // namespace desktop::constant
