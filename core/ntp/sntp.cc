/*
 * Converts between system time and 64-bit NTP timestamps, and uses them to build a client request
 * and turn the server's reply into a clock offset. The value passed to BuildRequest must also be
 * given to ParseReply, which compares it with the echoed one. ParseReply refuses unusable packets
 * first and only then decodes the two server times for the arithmetic. No state is kept between
 * calls.
 */
#include "core/ntp/sntp.h"

namespace core::ntp {
namespace {

// Seconds from 1900-01-01 (NTP era 0) to 1970-01-01.
constexpr int64_t kEpochDelta = 2'208'988'800LL;

uint64_t ReadU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void WriteU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

std::chrono::nanoseconds Diff(SystemTime a, SystemTime b) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(a - b);
}

}  // namespace

uint64_t ToNTPTime(SystemTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000 + kEpochDelta;
  int64_t frac_ns = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -0.25 s,
  // borrowing a second gives 750'000'000 ns and 2'208'988'799 s.
  if (frac_ns < 0) {
    frac_ns += 1'000'000'000;
    secs -= 1;
  }
  const uint64_t frac = (static_cast<unsigned __int128>(frac_ns) << 32) / 1'000'000'000;
  return (static_cast<uint64_t>(secs) << 32) | frac;
}

SystemTime FromNTPTime(uint64_t ntp) {
  // Era 0 ends in 2036; timestamps with the top bit clear belong to era 1.
  int64_t secs = static_cast<int64_t>(ntp >> 32);
  // A 2040 time stored as 123'010'304 s gets 2^32 back and becomes 4'417'977'600.
  if ((ntp >> 63) == 0) secs += int64_t{1} << 32;
  // Rounded, so that a whole nanosecond survives the trip through 2^-32 s units.
  const int64_t frac_ns = static_cast<int64_t>(
      ((static_cast<unsigned __int128>(ntp & 0xffffffffULL) * 1'000'000'000) + (uint64_t{1} << 31)) >> 32);
  const int64_t unix_ns = (secs - kEpochDelta) * 1'000'000'000 + frac_ns;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(unix_ns)));
}

std::array<uint8_t, kPacketSize> BuildRequest(uint64_t origin) {
  std::array<uint8_t, kPacketSize> p{};
  p[0] = (0 << 6) | (4 << 3) | 3;  // no leap warning, version 4, client mode
  WriteU64(p.data() + 40, origin);
  return p;
}

Result<Reply> ParseReply(std::span<const uint8_t> p, uint64_t origin, SystemTime t1, SystemTime t4) {
  // Must come first, since the reads below use fixed offsets up to byte 47.
  if (p.size() < kPacketSize) return Error::New("ntp: short reply");
  const int leap = p[0] >> 6;
  const int version = (p[0] >> 3) & 7;
  const int mode = p[0] & 7;
  const int stratum = p[1];
  if (mode != 4) return Error::New("ntp: reply is not in server mode");
  if (version < 1 || version > 4) return Error::New("ntp: unsupported version");
  if (stratum == 0) {
    // A kiss-o'-death packet: the reference id holds an ASCII code.
    std::string code;
    for (int i = 12; i < 16; ++i) {
      if (p[i] > 0x20 && p[i] < 0x7f) code += static_cast<char>(p[i]);
    }
    return Error::New("ntp: kiss of death " + code);
  }
  if (leap == 3) return Error::New("ntp: server clock not synchronised");
  if (ReadU64(p.data() + 24) != origin) return Error::New("ntp: reply does not match the request");
  const uint64_t rx = ReadU64(p.data() + 32);
  const uint64_t tx = ReadU64(p.data() + 40);
  // Zero would otherwise decode as the start of era 1, in 2036.
  if (rx == 0 || tx == 0) return Error::New("ntp: reply without timestamps");
  const SystemTime t2 = FromNTPTime(rx);
  const SystemTime t3 = FromNTPTime(tx);
  Reply r;
  r.transmit_time = t3;
  // With T2 - T1 = 1550 ms and T3 - T4 = 1450 ms, the offset is 1500 ms.
  r.offset = (Diff(t2, t1) + Diff(t3, t4)) / 2;
  r.round_trip = Diff(t4, t1) - Diff(t3, t2);
  return r;
}

}  // namespace core::ntp
