// Reading and writing numbers as text, for weakly typed decoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace core::structure {

// Integer text with its base taken from the prefix: "0x"/"0X" hexadecimal,
// "0o"/"0O" octal, "0b"/"0B" binary, a bare leading "0" octal, else decimal.
// Underscores may separate digits and follow a prefix. ParseInt takes an
// optional sign; ParseUint none. The value must fit in `bits` (8, 16, 32, 64).
// Errors: `parsing "<s>": invalid syntax` or `parsing "<s>": value out of range`.
Result<int64_t> ParseInt(std::string_view s, int bits);
Result<uint64_t> ParseUint(std::string_view s, int bits);

// Decimal or hexadecimal ("0x1.8p3") floating text, or "inf", "infinity",
// "nan" in any case, with an optional sign; rounded to 32 or 64 bits. A value
// beyond the largest finite value of that precision is out of range; one too
// small to represent becomes zero.
Result<double> ParseFloat(std::string_view s, int bits);

// The shortest scientific form that reads back to the same double: capital E,
// an exponent sign and at least two exponent digits ("1.5E+00", "1E+02");
// NaN, +Inf and -Inf for the special values.
std::string FormatFloat(double d);

}  // namespace core::structure
