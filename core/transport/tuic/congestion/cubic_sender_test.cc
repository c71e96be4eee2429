#include "core/transport/tuic/congestion/cubic_sender.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/log/log.h"
#include "core/transport/quic/congestion_fakes.h"

namespace core::transport::tuic::congestion {
namespace cubic_test {

using namespace std::chrono_literals;
using quic::FakeCongestionClock;
using quic::FakeRTTStats;

constexpr ByteCount kMss = 1252;

class RecordingTracer : public CongestionStateTracer {
 public:
  void UpdatedCongestionState(CongestionState s) override { states.push_back(s); }
  std::vector<CongestionState> states;
};

// Drives one sender: packets are numbered from 1 and acknowledged in order,
// each with the window as bytes in flight (the sender is window-limited).
struct Driver {
  explicit Driver(bool reno, ByteCount initial_window = 32 * kMss, RecordingTracer* tracer = nullptr)
      : sender(&clock, reno, kMss, initial_window, 20000 * kMss, tracer) {
    rtt.SetAll(100ms);
    sender.SetRTTStatsProvider(&rtt);
  }
  PacketNumber Send(int n = 1) {
    for (int i = 0; i < n; ++i) {
      ++next;
      sender.OnPacketSent(clock.Now(), 0, next, kMss, true);
    }
    return next;
  }
  void AckNext(int n = 1) {
    for (int i = 0; i < n; ++i) {
      if (acked == next) Send();
      ++acked;
      sender.OnPacketAcked(acked, kMss, sender.GetCongestionWindow(), clock.Now());
    }
  }
  void LoseNext() {
    if (acked == next) Send();
    ++acked;
    sender.OnPacketLost(acked, kMss, sender.GetCongestionWindow());
  }

  FakeCongestionClock clock;
  FakeRTTStats rtt;
  CubicSender sender;
  PacketNumber next = 0;
  PacketNumber acked = 0;
};

TEST(CubicSenderTest, SlowStartGrowsOneDatagramPerAckOnlyWhenWindowLimited) {
  for (bool reno : {false, true}) {
    Driver d(reno);
    EXPECT_TRUE(d.sender.InSlowStart());
    EXPECT_EQ(d.sender.GetCongestionWindow(), 32 * kMss);
    d.AckNext(10);
    EXPECT_EQ(d.sender.GetCongestionWindow(), 42 * kMss);

    // Little in flight: application-limited, no growth.
    d.Send();
    d.sender.OnPacketAcked(d.next, kMss, 10 * kMss, d.clock.Now());
    d.acked = d.next;
    EXPECT_EQ(d.sender.GetCongestionWindow(), 42 * kMss);
    // In slow start more than half the window in flight counts as limited.
    d.Send();
    d.sender.OnPacketAcked(d.next, kMss, 21 * kMss + 1, d.clock.Now());
    d.acked = d.next;
    EXPECT_EQ(d.sender.GetCongestionWindow(), 43 * kMss);
    EXPECT_TRUE(d.sender.CanSend(43 * kMss - 1));
    EXPECT_FALSE(d.sender.CanSend(43 * kMss));
  }
}

TEST(CubicSenderTest, LossCutsToSeventyPercentOnceForPacketsSentBefore) {
  // CUBIC cuts in 32-bit floating point, NewReno in 64-bit: 87,640 * 0.7
  // gives 61,348 and 61,347.
  struct Case {
    bool reno;
    ByteCount window;
    ByteCount after_first;
    ByteCount after_second;
  } cases[] = {
      {false, 100 * kMss, 87'640, 61'348},
      {true, 100 * kMss, 87'640, 61'347},
      {false, 3 * kMss, 2'629, 2 * kMss},  // never below two datagrams
      {true, 2 * kMss + 10, 2 * kMss, 2 * kMss},
  };
  for (const auto& c : cases) {
    Driver d(c.reno, c.window);
    d.Send(20);
    d.LoseNext();  // packet 1
    EXPECT_EQ(d.sender.GetCongestionWindow(), c.after_first) << c.reno << " " << c.window;
    EXPECT_EQ(d.sender.SlowStartThreshold(), c.after_first);
    EXPECT_FALSE(d.sender.InSlowStart());

    // A second loss of a packet sent before the cut: the same loss event.
    d.LoseNext();  // packet 2
    EXPECT_EQ(d.sender.GetCongestionWindow(), c.after_first);
    // Acks of packets sent before the cut: recovery, no growth.
    d.AckNext(5);
    EXPECT_TRUE(d.sender.InRecovery());
    EXPECT_EQ(d.sender.GetCongestionWindow(), c.after_first);

    // A loss of a packet sent after the cut is a new event.
    d.acked = d.next;
    d.LoseNext();
    EXPECT_EQ(d.sender.GetCongestionWindow(), c.after_second) << c.reno << " " << c.window;
  }
}

TEST(CubicSenderTest, RecoveryEndsWithAckOfPacketSentAfterTheCut) {
  RecordingTracer tracer;
  Driver d(false, 32 * kMss, &tracer);
  d.Send(10);
  d.LoseNext();
  EXPECT_FALSE(d.sender.InRecovery());  // nothing acknowledged yet
  d.AckNext();
  EXPECT_TRUE(d.sender.InRecovery());
  d.acked = d.next;  // skip to packets sent after the cut
  d.AckNext();
  EXPECT_FALSE(d.sender.InRecovery());
  EXPECT_EQ(tracer.states, (std::vector<CongestionState>{CongestionState::SlowStart, CongestionState::Recovery,
                                                          CongestionState::CongestionAvoidance}));
}

TEST(CubicSenderTest, NewRenoAddsOneDatagramPerWindowOfAcks) {
  // 17,886 * 0.7 = 12,520.2: ten datagrams after the cut.
  Driver d(true, 17'886);
  d.Send(1);
  d.LoseNext();
  ASSERT_EQ(d.sender.GetCongestionWindow(), 10 * kMss);
  d.AckNext(9);
  EXPECT_EQ(d.sender.GetCongestionWindow(), 10 * kMss);
  d.AckNext();
  EXPECT_EQ(d.sender.GetCongestionWindow(), 11 * kMss);
  d.AckNext(10);
  EXPECT_EQ(d.sender.GetCongestionWindow(), 11 * kMss);
  d.AckNext();
  EXPECT_EQ(d.sender.GetCongestionWindow(), 12 * kMss);
}

TEST(CubicSenderTest, CubicGrowsBackTowardsTheOldMaximumAndPastIt) {
  Driver d(false, 100 * kMss);
  d.rtt.SetAll(50ms);
  d.Send(1);
  d.LoseNext();
  const ByteCount cut = d.sender.GetCongestionWindow();
  ASSERT_EQ(cut, 87'640);

  // One ack per millisecond, window-limited, for 20 s.
  ByteCount previous = cut;
  ByteCount at_1s = 0, at_3s = 0;
  for (int ms = 1; ms <= 20'000; ++ms) {
    d.clock.Advance(1ms);
    d.AckNext();
    ByteCount w = d.sender.GetCongestionWindow();
    EXPECT_GE(w, previous) << ms;
    // Never more than half the acknowledged bytes per acknowledgement.
    EXPECT_LE(w - previous, kMss / 2 + 1) << ms;
    previous = w;
    if (ms == 1000) at_1s = w;
    if (ms == 3000) at_3s = w;
  }
  // Concave towards the old maximum of 100 datagrams (reached after about
  // cbrt(2,141,961 * 37,560) / 1024 = 4.2 s), convex beyond it.
  EXPECT_LT(at_1s, 100 * kMss);
  EXPECT_GT(at_1s - cut, at_3s - at_1s);
  EXPECT_LT(at_3s, 100 * kMss);
  EXPECT_GT(previous, 100 * kMss);
  EXPECT_LE(previous, 20000 * kMss);
}

TEST(CubicSenderTest, LongEpochSaturatesInsteadOfWrapping) {
  // After about 25 s of one epoch 410 * 1252 * offset^3 leaves 64 bits; the
  // window must keep growing to its maximum, never fall.
  Driver d(false, 19000 * kMss);
  d.Send(1);
  d.LoseNext();
  ByteCount previous = d.sender.GetCongestionWindow();
  for (int step = 0; step < 20'000; ++step) {
    d.clock.Advance(10ms);  // 200 s in all
    d.AckNext();
    ByteCount w = d.sender.GetCongestionWindow();
    ASSERT_GE(w, previous) << step;
    previous = w;
  }
  EXPECT_EQ(previous, 20000 * kMss);
}

TEST(CubicSenderTest, HybridSlowStartExitsOnRisenRoundMinimum) {
  struct Case {
    Duration min_rtt;
    Duration latest;
    bool exits;
  } cases[] = {
      {100ms, 100ms, false},
      {100ms, 112ms, false},  // threshold 12.5 ms
      {100ms, 113ms, true},
      {10ms, 13ms, false},    // threshold clamped up to 4 ms
      {10ms, 15ms, true},
      {200ms, 215ms, false},  // clamped down to 16 ms
      {200ms, 217ms, true},
  };
  for (const auto& c : cases) {
    Driver d(false);
    d.rtt.min = c.min_rtt;
    d.rtt.latest = c.latest;
    d.Send(40);
    for (int i = 0; i < 7; ++i) {
      d.sender.MaybeExitSlowStart();
      EXPECT_TRUE(d.sender.InSlowStart()) << "decided before the 8th sample";
    }
    d.sender.MaybeExitSlowStart();
    EXPECT_EQ(!d.sender.InSlowStart(), c.exits) << c.min_rtt.count() << " " << c.latest.count();
    if (c.exits) {
      EXPECT_EQ(d.sender.SlowStartThreshold(), 32 * kMss);
    }
  }
}

TEST(CubicSenderTest, HybridSlowStartNeverExitsBelowSixteenDatagrams) {
  Driver d(false, 10 * kMss);
  d.rtt.min = 100ms;
  d.rtt.latest = 10s;
  d.Send(100);
  for (int i = 0; i < 50; ++i) d.sender.MaybeExitSlowStart();
  EXPECT_TRUE(d.sender.InSlowStart());
  d.AckNext(5);
  for (int i = 0; i < 50; ++i) d.sender.MaybeExitSlowStart();
  EXPECT_TRUE(d.sender.InSlowStart());  // 15 datagrams
  d.AckNext();
  d.sender.MaybeExitSlowStart();  // 16: the earlier finding now counts
  EXPECT_FALSE(d.sender.InSlowStart());
  EXPECT_EQ(d.sender.SlowStartThreshold(), 16 * kMss);
}

TEST(CubicSenderTest, WindowStopsAtTwentyThousandDatagrams) {
  Driver d(false, 20000 * kMss - kMss);
  d.AckNext();
  EXPECT_EQ(d.sender.GetCongestionWindow(), 20000 * kMss);
  d.AckNext(3);
  EXPECT_EQ(d.sender.GetCongestionWindow(), 20000 * kMss);
}

TEST(CubicSenderTest, RetransmissionTimeoutRestartsFromTwoDatagrams) {
  Driver d(false, 40 * kMss);
  d.Send(5);
  d.sender.OnRetransmissionTimeout(false);
  EXPECT_EQ(d.sender.GetCongestionWindow(), 40 * kMss);
  d.sender.OnRetransmissionTimeout(true);
  EXPECT_EQ(d.sender.GetCongestionWindow(), 2 * kMss);
  EXPECT_EQ(d.sender.SlowStartThreshold(), 20 * kMss);
  EXPECT_TRUE(d.sender.InSlowStart());
}

TEST(CubicSenderTest, DatagramSizeRisesWithTheMinimumWindowAndNeverFalls) {
  Driver d(false, 40 * kMss);
  d.Send(1);
  d.sender.OnRetransmissionTimeout(true);
  ASSERT_EQ(d.sender.GetCongestionWindow(), 2 * kMss);
  d.sender.SetMaxDatagramSize(1400);
  EXPECT_EQ(d.sender.GetCongestionWindow(), 2800);

  auto sub = *log::LogStream().Subscribe();
  d.sender.SetMaxDatagramSize(1300);  // a transport fault: logged, old size kept
  auto ev = sub->TryNext();
  log::LogStream().UnSubscribe(sub);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->LogLevel, log::LogLevel::Error);
  EXPECT_EQ(ev->Payload, "congestion BUG: decreased max datagram size from 1400 to 1300");
  EXPECT_EQ(d.sender.MaxDatagramSize(), 1400);
  EXPECT_EQ(d.sender.GetCongestionWindow(), 2800);

  // Not at the minimum: the window stays.
  Driver e(false, 40 * kMss);
  e.sender.SetMaxDatagramSize(1400);
  EXPECT_EQ(e.sender.GetCongestionWindow(), 40 * kMss);
}

TEST(CubicSenderTest, BandwidthEstimateAndPacing) {
  Driver d(false, 32 * kMss);
  d.rtt.smoothed = 0ms;
  EXPECT_EQ(d.sender.BandwidthEstimate(), quic::kInfiniteBandwidth);
  // Unbounded estimate: ten datagrams, then 1 ms.
  Time t = d.clock.Now();
  int sent = 0;
  while (d.sender.HasPacingBudget(t) && sent < 100) {
    d.sender.OnPacketSent(t, 0, ++d.next, kMss, true);
    ++sent;
  }
  EXPECT_EQ(sent, 10);
  EXPECT_EQ(d.sender.TimeUntilSend(0), t + 1ms);

  // 40,064 bytes per 100 ms: 400,640 bytes/s, 3,205,120 bit/s; paced at
  // 500,800 bytes/s.
  d.rtt.smoothed = 100ms;
  EXPECT_EQ(d.sender.BandwidthEstimate(), 3'205'120u);
  EXPECT_EQ(d.sender.TimeUntilSend(0), t + 2'500'000ns);  // 1252 bytes at 500,800/s
}

TEST(CubicSenderTest, ConnectionMigrationStartsOver) {
  Driver d(false, 32 * kMss);
  d.Send(3);
  d.LoseNext();
  d.sender.OnConnectionMigration();
  EXPECT_EQ(d.sender.GetCongestionWindow(), 32 * kMss);
  EXPECT_EQ(d.sender.SlowStartThreshold(), 20000 * kMss);
  EXPECT_FALSE(d.sender.InRecovery());
}

}  // namespace cubic_test
}  // namespace core::transport::tuic::congestion
