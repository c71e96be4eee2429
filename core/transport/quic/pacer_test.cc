#include "core/transport/quic/pacer.h"

#include <gtest/gtest.h>

namespace core::transport::quic {
namespace {

using namespace std::chrono_literals;

const Time kT0 = Time(1000s);

TEST(PacerTest, BurstIsTwoMillisecondsAtLeastTenDatagrams) {
  struct Case {
    uint64_t rate;
    ByteCount burst;
  } cases[] = {
      {12'500'000, 25'000},          // 2 ms of the rate
      {1'000'000, 12'520},           // 2,000 bytes lose to 10 datagrams
      {kUnboundedRate, 12'520},      // no estimate yet: ten datagrams
      {0, 12'520},
      {~uint64_t{0} - 1, 36'893'488'147'419'103},  // 128-bit product, no wrap
  };
  for (const auto& c : cases) {
    Pacer p;
    EXPECT_EQ(p.MaxBurstSize(c.rate), c.burst) << c.rate;
    // Before the first send the budget is the whole burst.
    EXPECT_EQ(p.Budget(kT0, c.rate), c.burst) << c.rate;
    EXPECT_EQ(p.TimeUntilSend(c.rate), kZeroTime) << c.rate;
  }
}

TEST(PacerTest, EmptyBucketWaitsForOneDatagramButAtLeastOneMillisecond) {
  struct Case {
    uint64_t rate;
    Duration wait;
  } cases[] = {
      {12'500'000, 1ms},          // 100,160 ns raised to 1 ms
      {1'000'000, 1'252'000ns},   // 1252 bytes at 1 MB/s
      {3, 417'333'333'334ns},     // rounded up
      {kUnboundedRate, 1ms},
  };
  for (const auto& c : cases) {
    Pacer p;
    p.SentPacket(kT0, p.MaxBurstSize(c.rate), c.rate);
    EXPECT_EQ(p.Budget(kT0, c.rate), 0) << c.rate;
    EXPECT_EQ(p.TimeUntilSend(c.rate), kT0 + c.wait) << c.rate;
  }
}

TEST(PacerTest, BudgetRefillsAtTheRateUpToTheBurst) {
  const uint64_t rate = 12'500'000;  // 12.5 bytes per microsecond
  Pacer p;
  p.SentPacket(kT0, 25'000, rate);
  EXPECT_EQ(p.Budget(kT0 + 100us, rate), 1'250);
  EXPECT_EQ(p.Budget(kT0 + 1ms, rate), 12'500);
  EXPECT_EQ(p.Budget(kT0 + 10ms, rate), 25'000);
  // Long idle at a high rate: the product exceeds 64 bits, the budget is the
  // burst.
  EXPECT_EQ(p.Budget(kT0 + 1000s, 125'000'000), 250'000);

  // A packet larger than the budget leaves it empty, not negative.
  p.SentPacket(kT0 + 100us, 5'000, rate);
  EXPECT_EQ(p.Budget(kT0 + 100us, rate), 0);
  // One datagram of budget left: send at once.
  p.SentPacket(kT0 + 300us, 1'250, rate);
  EXPECT_EQ(p.Budget(kT0 + 300us, rate), 1'250);
  EXPECT_NE(p.TimeUntilSend(rate), kZeroTime);  // 1250 < 1252
}

TEST(PacerTest, UnboundedRateAllowsTenDatagramsPerInstant) {
  Pacer p;
  int sent = 0;
  while (p.Budget(kT0, kUnboundedRate) >= 1252 && sent < 100) {
    p.SentPacket(kT0, 1252, kUnboundedRate);
    ++sent;
  }
  EXPECT_EQ(sent, 10);
  EXPECT_EQ(p.TimeUntilSend(kUnboundedRate), kT0 + 1ms);
  EXPECT_EQ(p.Budget(kT0 + 1ns, kUnboundedRate), 12'520);
}

TEST(PacerTest, LargerDatagramsRaiseTheFloorAndTheWait) {
  Pacer p;
  p.SetMaxDatagramSize(1400);
  EXPECT_EQ(p.MaxBurstSize(1'000'000), 14'000);
  p.SentPacket(kT0, 14'000, 1'000'000);
  EXPECT_EQ(p.TimeUntilSend(1'000'000), kT0 + 1'400'000ns);
}

TEST(PacerTest, ZeroRateNeverRefillsAndNeverOverflows) {
  Pacer p;
  p.SentPacket(kT0, 12'520, 0);
  EXPECT_EQ(p.Budget(kT0 + 1000s, 0), 0);
  EXPECT_GT(p.TimeUntilSend(0), kT0 + std::chrono::hours(24 * 365));
}

}  // namespace
}  // namespace core::transport::quic
