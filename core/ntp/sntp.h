// The SNTP client exchange (RFC 4330 / RFC 5905), without I/O: build the
// 48-byte client request and read the server's reply into a clock offset.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "core/common/error.h"

namespace core::ntp {

using SystemTime = std::chrono::system_clock::time_point;
inline constexpr size_t kPacketSize = 48;

// A 64-bit NTP timestamp (seconds since 1900 in the high half, fraction in
// the low half) and back.
uint64_t ToNTPTime(SystemTime t);
SystemTime FromNTPTime(uint64_t ntp);

// A client-mode (3), version 4 request whose transmit timestamp is `origin`.
// The reply must echo it, which ties the reply to this request.
std::array<uint8_t, kPacketSize> BuildRequest(uint64_t origin);

struct Reply {
  SystemTime transmit_time;            // T3, the server's time when it answered
  std::chrono::nanoseconds offset;     // ((T2 - T1) + (T3 - T4)) / 2: server minus local
  std::chrono::nanoseconds round_trip; // (T4 - T1) - (T3 - T2)
};

// Checks and reads a reply to the request sent with transmit timestamp
// `origin` at local time t1, received at local time t4.
Result<Reply> ParseReply(std::span<const uint8_t> packet, uint64_t origin, SystemTime t1, SystemTime t4);

}  // namespace core::ntp
