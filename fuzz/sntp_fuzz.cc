// fuzz-deps: core_ntp
// An SNTP server's reply. The first byte decides whether the request's
// timestamp is the one the reply echoes (so the checks after the match are
// reached) and how far the local clock readings lie apart; the rest is the
// reply. Timestamps also make the round trip local time -> NTP -> local time,
// which must keep every nanosecond within the two eras the client reads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/ntp/sntp.h"

using namespace core;

namespace {

uint64_t ReadU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// 1968-01-20 to 2104-02-26 in Unix seconds: the NTP seconds 2^31 to 2^32 + 2^31.
constexpr int64_t kEpochDelta = 2'208'988'800LL;
constexpr int64_t kFirst = (int64_t{1} << 31) - kEpochDelta;
constexpr int64_t kSpan = int64_t{1} << 32;

void TimeRoundTrip(uint64_t raw) {
  const int64_t secs = kFirst + static_cast<int64_t>((raw >> 30) % kSpan);
  const int64_t ns = static_cast<int64_t>(raw & ((1u << 30) - 1)) % 1'000'000'000;
  const ntp::SystemTime t{std::chrono::duration_cast<ntp::SystemTime::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(ns))};
  if (ntp::FromNTPTime(ntp::ToNTPTime(t)) != t) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> packet(data + 1, size - 1);
  const ntp::SystemTime t1 = std::chrono::system_clock::now();
  const ntp::SystemTime t4 = t1 + std::chrono::milliseconds(mode >> 1);
  uint64_t origin = ntp::ToNTPTime(t1);
  if ((mode & 1) && packet.size() >= 32) origin = ReadU64(packet.data() + 24);
  auto reply = ntp::ParseReply(packet, origin, t1, t4);
  if (reply.ok() && packet.size() >= ntp::kPacketSize) {
    if (reply->transmit_time != ntp::FromNTPTime(ReadU64(packet.data() + 40))) std::abort();
  }
  for (size_t at = 0; at + 8 <= packet.size(); at += 8) TimeRoundTrip(ReadU64(packet.data() + at));
  return 0;
}
