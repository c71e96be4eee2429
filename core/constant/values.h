// Shared values of the core model: the "no support" error, the core's name,
// URL-test measurements and the HTTP version text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace core::constant {

// What an adapter or group returns from a dial, listen or stream-wrap
// operation its kind does not offer. Compare with err.Is(ErrNotSupport).
extern const Error ErrNotSupport;

// The core's name with its edition: the process name of every connection the
// core opens through its own tunnel, and what log lines print as its source.
inline constexpr std::string_view CoreName = "quorl.zint";

// A text naming an HTTP version for an HTTP-based client, such as "h3".
using HTTPVersion = std::string;

// One URL-test measurement. A Delay of 0 records a failed test.
struct DelayHistory {
  std::chrono::system_clock::time_point Time;
  uint16_t Delay = 0;
};

// JSON form {"time":"<RFC 3339 with ns>","delay":<ms>}.
std::string ToJSON(const DelayHistory& h);

// Where a URL test keeps its measurement.
enum class DelayHistoryStoreType : int {
  // In the proxy's own history.
  Original = 0,
  // In the extra history kept per test URL.
  Extra = 1,
  // The proxy decides: its own history when it has no test URL yet or the URL
  // is its own, else the extra history while that holds fewer than 32 URLs or
  // already holds this one, else the result is discarded.
  Auto = 2,
};

}  // namespace core::constant
