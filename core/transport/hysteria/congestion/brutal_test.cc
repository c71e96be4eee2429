#include "core/transport/hysteria/congestion/brutal.h"

#include <gtest/gtest.h>

#include "core/transport/quic/congestion_fakes.h"
#include "core/transport/quic/link_simulation.h"

namespace core::transport::hysteria::congestion {
namespace {

using namespace std::chrono_literals;
using quic::FakeCongestionClock;
using quic::FakeRTTStats;

// Counts acks and losses within one second of the clock.
void Feed(BrutalSender& s, FakeCongestionClock& clock, int acks, int losses) {
  for (int i = 0; i < acks; ++i) s.OnPacketAcked(i, 1252, 0, clock.Now());
  for (int i = 0; i < losses; ++i) s.OnPacketLost(i, 1252, 0);
}

TEST(BrutalTest, WindowIsRateTimesRttTimesOneAndAHalfOverAckRate) {
  struct Case {
    ByteCount bps;
    quic::Duration latest, smoothed;
    int acks, losses;
    ByteCount window;
  } cases[] = {
      {12'500'000, 0ms, 0ms, 0, 0, 10'240},  // no RTT sample yet
      {12'500'000, 100ms, 100ms, 0, 0, 1'875'000},
      {12'500'000, 100ms, 100ms, 40, 10, 2'343'750},  // ack rate 0.8
      {12'500'000, 100ms, 40ms, 0, 0, 1'875'000},     // the larger of the two
      {12'500'000, 40ms, 100ms, 0, 0, 1'875'000},
      {1'000'000, 2'500ms, 2'500ms, 0, 0, 3'750'000},  // whole seconds plus the rest
      {0, 100ms, 100ms, 0, 0, 0},
  };
  for (const auto& c : cases) {
    FakeCongestionClock clock;
    FakeRTTStats rtt;
    rtt.latest = c.latest;
    rtt.smoothed = c.smoothed;
    BrutalSender s(c.bps, &clock);
    s.SetRTTStatsProvider(&rtt);
    Feed(s, clock, c.acks, c.losses);
    EXPECT_EQ(s.GetCongestionWindow(), c.window) << c.bps << " " << c.latest.count();
  }
}

TEST(BrutalTest, CanSendBelowTheWindow) {
  FakeRTTStats rtt;
  BrutalSender s(12'500'000);
  s.SetRTTStatsProvider(&rtt);
  EXPECT_TRUE(s.CanSend(10'239));
  EXPECT_FALSE(s.CanSend(10'240));
  EXPECT_FALSE(s.InRecovery());
  EXPECT_FALSE(s.InSlowStart());
}

TEST(BrutalTest, AckRateFromTheLastSeconds) {
  struct Case {
    int acks, losses;
    double rate;
  } cases[] = {
      {0, 49, 1.0},   // under 50 samples: no judgement
      {40, 20, 0.8},  // 0.667 is raised to the floor
      {95, 5, 0.95},
      {50, 0, 1.0},
      {1000, 250, 0.8},
  };
  for (const auto& c : cases) {
    FakeCongestionClock clock;
    BrutalSender s(1'000'000, &clock);
    Feed(s, clock, c.acks, c.losses);
    EXPECT_DOUBLE_EQ(s.AckRate(), c.rate) << c.acks << "/" << c.losses;
  }
}

TEST(BrutalTest, SlotsOlderThanFourSecondsNoLongerCount) {
  FakeCongestionClock clock;
  BrutalSender s(1'000'000, &clock);
  // Spread over four seconds: all count.
  for (int sec = 0; sec < 4; ++sec) {
    Feed(s, clock, 10, 10);
    clock.Advance(1s);
  }
  clock.Advance(-1s);
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8);  // 40 of 80
  s.OnPacketAcked(1, 1252, 0, clock.Now());
  EXPECT_NEAR(s.AckRate(), 41.0 / 81.0 < 0.8 ? 0.8 : 41.0 / 81.0, 1e-12);

  // Five seconds on: only the new second counts, and 1 sample is too few.
  clock.Advance(5s);
  s.OnPacketAcked(2, 1252, 0, clock.Now());
  EXPECT_DOUBLE_EQ(s.AckRate(), 1.0);
  Feed(s, clock, 40, 10);
  EXPECT_DOUBLE_EQ(s.AckRate(), 41.0 / 51.0);
}

TEST(BrutalTest, PacerFollowsRateOverAckRate) {
  FakeCongestionClock clock;
  BrutalSender s(12'500'000, &clock);
  Time t = clock.Now();
  EXPECT_EQ(s.TimeUntilSend(0), quic::kZeroTime);  // 12,520 >= 1252
  EXPECT_EQ(s.Budget(t), 25'000);
  EXPECT_TRUE(s.HasPacingBudget(t));
  s.OnPacketSent(t, 0, 1, 25'000, true);
  EXPECT_FALSE(s.HasPacingBudget(t));
  EXPECT_EQ(s.TimeUntilSend(0), t + 1ms);  // 100,160 ns raised to 1 ms

  BrutalSender slow(1'000'000, &clock);
  EXPECT_EQ(slow.Budget(t), 12'520);  // ten datagrams beat 2 ms of the rate

  // At ack rate 0.8 the pacer releases 1.25 times the rate.
  Feed(s, clock, 40, 10);
  EXPECT_EQ(s.PacingRate(), 15'625'000u);
  EXPECT_EQ(s.Budget(t + 1ms), 15'625);

  s.SetMaxDatagramSize(1400);
  EXPECT_EQ(s.Budget(t + 1ms), 15'625);
  EXPECT_FALSE(s.HasPacingBudget(t + 89us));  // 1,390 bytes < 1400
  EXPECT_TRUE(s.HasPacingBudget(t + 90us));
}

TEST(BrutalTest, HoldsItsRateDespiteLoss) {
  // 50 Mbit/s asked on a 100 Mbit/s, 20 ms path: with 2% random loss the
  // ack rate inflates the sending rate so that about 50 Mbit/s arrive.
  struct Case {
    double loss;
    double min_mbit, max_mbit;
  } cases[] = {
      {0, 45, 55},
      {0.02, 45, 55},
      {0.1, 45, 55},
      {0.3, 40, 46},  // the 0.8 floor: 1.25 times the rate, 70% of it arrives
  };
  for (const auto& c : cases) {
    quic::LinkConfig cfg;
    cfg.rate = 12'500'000;
    cfg.base_rtt = 20ms;
    cfg.queue = 250'000;
    cfg.loss = c.loss;
    FakeCongestionClock clock;
    BrutalSender s(6'250'000, &clock);
    auto r = quic::RunLink(s, clock, cfg);
    double mbit = r.GoodputBitsPerSecond(cfg.duration) / 1e6;
    EXPECT_FALSE(r.stalled);
    EXPECT_GE(mbit, c.min_mbit) << c.loss;
    EXPECT_LE(mbit, c.max_mbit) << c.loss;
  }
}

}  // namespace
}  // namespace core::transport::hysteria::congestion
