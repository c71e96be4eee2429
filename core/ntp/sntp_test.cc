#include "core/ntp/sntp.h"

#include <gtest/gtest.h>

namespace core::ntp {
namespace {

using namespace std::chrono_literals;

// A reply as a server with the given clock would send it.
std::array<uint8_t, kPacketSize> MakeReply(uint64_t origin, SystemTime rx, SystemTime tx, uint8_t first = 0x24,
                                           uint8_t stratum = 2) {
  std::array<uint8_t, kPacketSize> p{};
  p[0] = first;  // leap 0, version 4, server mode
  p[1] = stratum;
  auto put = [&](int at, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[at + i] = static_cast<uint8_t>(v);
  };
  put(24, origin);
  put(32, ToNTPTime(rx));
  put(40, ToNTPTime(tx));
  return p;
}

TEST(SNTPTest, TimestampRoundTripAndEra) {
  const SystemTime t = SystemTime(std::chrono::seconds(1704067200)) + 123456789ns;  // 2024-01-01
  EXPECT_EQ(ToNTPTime(t) >> 32, 1704067200u + 2208988800u);
  auto back = FromNTPTime(ToNTPTime(t));
  EXPECT_LT(std::chrono::abs(back - t), 1us);
  // 2040 is past the end of NTP era 0: the seconds wrap and still read back.
  const SystemTime late = SystemTime(std::chrono::seconds(2208988800LL));
  EXPECT_LT(std::chrono::abs(FromNTPTime(ToNTPTime(late)) - late), 1us);
}

TEST(SNTPTest, RequestIsClientModeVersion4WithOrigin) {
  auto req = BuildRequest(0x0102030405060708ULL);
  EXPECT_EQ(req[0], 0x23);
  EXPECT_EQ(req[40], 0x01);
  EXPECT_EQ(req[47], 0x08);
}

TEST(SNTPTest, OffsetFollowsTheStandardFormula) {
  const SystemTime t1 = SystemTime(std::chrono::seconds(1704067200));
  const SystemTime t4 = t1 + 100ms;
  // Server 1.5 s ahead, answering in the middle of a 100 ms round trip.
  auto reply = ParseReply(MakeReply(7, t1 + 1550ms, t1 + 1550ms), 7, t1, t4);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->offset, 1500ms);
  EXPECT_EQ(reply->round_trip, 100ms);
  EXPECT_EQ(reply->transmit_time, t1 + 1550ms);
  // A server behind the client gives a negative offset.
  auto behind = ParseReply(MakeReply(7, t1 - 250ms, t1 - 250ms), 7, t1, t1);
  EXPECT_EQ(behind->offset, -250ms);
}

TEST(SNTPTest, BadRepliesAreRefused) {
  const SystemTime t = SystemTime(std::chrono::seconds(1704067200));
  auto kiss = MakeReply(7, t, t, 0x24, 0);
  std::memcpy(kiss.data() + 12, "RATE", 4);
  struct Case {
    std::array<uint8_t, kPacketSize> packet;
    size_t size;
    std::string error;
  } cases[] = {
      {MakeReply(7, t, t), 47, "ntp: short reply"},
      {MakeReply(7, t, t, 0x23), kPacketSize, "ntp: reply is not in server mode"},
      {kiss, kPacketSize, "ntp: kiss of death RATE"},
      {MakeReply(7, t, t, 0xe4), kPacketSize, "ntp: server clock not synchronised"},
      {MakeReply(8, t, t), kPacketSize, "ntp: reply does not match the request"},
      {MakeReply(7, t, t, 0x3c), kPacketSize, "ntp: unsupported version"},
  };
  for (const auto& c : cases) {
    auto r = ParseReply(std::span<const uint8_t>(c.packet.data(), c.size), 7, t, t);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace core::ntp
