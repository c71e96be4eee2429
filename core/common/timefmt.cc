/*
 * Converts nanosecond counts to duration text and back, and renders clock times as RFC 3339 text.
 * Duration text is built from its end to its front: first the unit, then the fraction, then the
 * whole part, with each step passing on what is left of the value. Parsing goes left to right,
 * sums number-and-unit pairs in 128-bit arithmetic and narrows only at the end. The one-argument
 * time formatter just finds the local offset and hands over to the two-argument one.
 */
#include "core/common/timefmt.h"

#include <algorithm>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace core {
namespace {

// Writes the low `prec` decimal digits of v as a fraction (trailing zeros and
// a bare point left out) in front of out, which is built back to front.
uint64_t PrependFrac(std::string& out, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Zeros are dropped only until the first nonzero digit from the right. For v = 1050 and prec =
    // 3 the digits come as 0, 5, 0; the first is skipped, the text becomes ".05" and 1 is
    // returned.
    print = print || digit != 0;
    if (print) out.insert(out.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(out.begin(), '.');
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // The negation is done unsigned because the magnitude of INT64_MIN, 2^63, does not fit in
  // int64_t.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    int prec;
    if (u < 1'000ULL) {
      prec = 0;
      out = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFrac(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    u = PrependFrac(out, u, 9);
    // Smaller units are written even when zero: 3600 s gives "0s", then "0m0s", then "1h0m0s".
    // Hours are the largest unit and are not reduced.
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(out.begin(), 'm');
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(out.begin(), 'h');
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Error::New("time: invalid duration \"" + orig + "\""); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // 128-bit nanoseconds so that an overflow of int64 is seen, not wrapped.
  __int128 total = 0;
  // One more than INT64_MAX is the magnitude of INT64_MIN, so it must pass until the sign is
  // applied at the end.
  constexpr __int128 kMax = static_cast<__int128>(INT64_MAX) + 1;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    __int128 whole = 0;
    size_t i = 0;
    bool any_digit = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      // Checking after each digit stops a long run of digits before the 128-bit value itself could
      // overflow.
      if (whole > kMax) return invalid();
      ++i;
      any_digit = true;
    }
    __int128 frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits after the eighteenth are consumed but ignored, which keeps frac * mult within 128
        // bits.
        if (scale < static_cast<__int128>(1'000'000'000'000'000'000LL)) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        ++i;
        any_digit = true;
      }
    }
    if (!any_digit) return invalid();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Error::New("time: missing unit in duration \"" + orig + "\"");
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    int64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1'000;
    else if (unit == "ms") mult = 1'000'000;
    else if (unit == "s") mult = 1'000'000'000;
    else if (unit == "m") mult = 60'000'000'000LL;
    else if (unit == "h") mult = 3'600'000'000'000LL;
    else return Error::New("time: unknown unit \"" + std::string(unit) + "\" in duration \"" + orig + "\"");
    // Multiplying before dividing keeps the fraction exact down to the nanosecond: "1.5h" has
    // whole 1, frac 5 and scale 10, so it adds 3.6e12 + 1.8e13 / 10 = 5.4e12 ns, or 90 minutes.
    total += whole * mult + frac * mult / scale;
    if (total > kMax) return invalid();
  }
  if (neg) total = -total;
  if (total > INT64_MAX || total < INT64_MIN) return invalid();
  return Duration(static_cast<int64_t>(total));
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, int utc_offset_seconds) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns_total / 1'000'000'000;
  int64_t nanos = ns_total % 1'000'000'000;
  // Division truncates toward zero, so times before the epoch leave a negative remainder. One
  // nanosecond before it, 0 s and -1 ns become -1 s and 999999999 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  // With the offset already added, gmtime_r yields the calendar fields of the target zone.
  const time_t local = static_cast<time_t>(secs + utc_offset_seconds);
  std::tm tm{};
  gmtime_r(&local, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (utc_offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = utc_offset_seconds;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that it appears once: -19800 gives 5 and 30, hence "-05:30".
    off = std::abs(off);
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // The offset is the one in force at t, not at the time of the call, so daylight saving follows
  // the formatted time.
  return FormatRFC3339Nano(t, static_cast<int>(tm.tm_gmtoff));
}

}  // namespace core
