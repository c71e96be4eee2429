// Go-style duration texts ("1h2m3.5s", "300ms") and RFC 3339 times with
// nanoseconds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace core {

using Duration = std::chrono::nanoseconds;

// "0s", "1.5s", "2m0s", "1h0m0s", "300ms", "1.2µs", "42ns", "-1s".
std::string FormatDuration(Duration d);

// Accepts a sequence of decimal numbers with optional fraction and a unit each
// ("ns", "us", "µs", "ms", "s", "m", "h"), with an optional sign; "0" alone too.
// Errors read `time: invalid duration "X"`, `time: missing unit in duration "X"`
// and `time: unknown unit "U" in duration "X"`.
Result<Duration> ParseDuration(std::string_view text);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped (and the
// point when the fraction is zero), in the local zone ("Z" for a zero offset,
// else "+hh:mm"/"-hh:mm").
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
// The same with a fixed UTC offset in seconds (tests use this).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, int utc_offset_seconds);

}  // namespace core
