#include "core/transport/tuic/congestion/bbr_sender.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "core/log/log.h"
#include "core/transport/quic/congestion_fakes.h"

namespace core::transport::tuic::congestion {
namespace bbr_test {

using namespace std::chrono_literals;
using quic::FakeCongestionClock;
using quic::FakeRTTStats;

constexpr ByteCount kMss = 1252;
constexpr ByteCount kInitialWindow = 32 * kMss;  // 40,064
constexpr Duration kRtt = 100ms;

TEST(WindowedFilterTest, KeepsTheBestThreeOverTheWindow) {
  // Rising samples: all three estimates are the newest.
  WindowedFilter f(10, 0, 0);
  for (int64_t round = 1; round <= 5; ++round) {
    f.Update(round * 100, round);
    EXPECT_EQ(f.GetBest(), round * 100);
    EXPECT_EQ(f.GetSecondBest(), round * 100);
    EXPECT_EQ(f.GetThirdBest(), round * 100);
  }

  // A best followed by smaller samples only: it holds for 10 rounds and is
  // replaced once more than 10 have passed.
  WindowedFilter g(10, 0, 0);
  g.Update(100, 1);
  for (int64_t round = 2; round <= 11; ++round) {
    g.Update(50, round);
    EXPECT_EQ(g.GetBest(), 100) << round;
  }
  EXPECT_EQ(g.GetSecondBest(), 50);
  g.Update(50, 12);
  EXPECT_EQ(g.GetBest(), 50);

  // Expiry promotes second and third: 100 (round 1), 60 (a fresh second
  // after a quarter window), 40 (round 12).
  WindowedFilter h(10, 0, 0);
  h.Update(100, 1);
  h.Update(60, 5);
  EXPECT_EQ(h.GetSecondBest(), 60);
  h.Update(40, 12);
  EXPECT_EQ(h.GetBest(), 60);
  EXPECT_EQ(h.GetThirdBest(), 40);
  // Nothing within the window at all: start over from the new sample.
  h.Update(10, 30);
  EXPECT_EQ(h.GetBest(), 10);
  EXPECT_EQ(h.GetThirdBest(), 10);
}

TEST(BandwidthSamplerTest, SteadyFlowSamplesItsRate) {
  // One 1252-byte packet per millisecond, each acknowledged 100 ms later:
  // 1,252,000 bytes/s = 10,016,000 bit/s.
  BandwidthSampler s;
  const Time t0 = Time(1000s);
  ByteCount in_flight = 0;
  BandwidthSample last;
  for (int ms = 0; ms < 400; ++ms) {
    Time now = t0 + std::chrono::milliseconds(ms);
    if (ms >= 100) {
      last = s.OnPacketAcked(now, ms - 100 + 1);
      in_flight -= kMss;
    }
    s.OnPacketSent(now, ms + 1, kMss, in_flight, true);
    in_flight += kMss;
  }
  EXPECT_EQ(last.bandwidth, 10'016'000u);
  EXPECT_EQ(last.rtt, 100ms);
  EXPECT_TRUE(last.stateAtSend.isValid);
  EXPECT_EQ(s.totalBytesAcked, 300 * kMss);
  EXPECT_EQ(s.connectionStats.Size(), 100u);
}

TEST(BandwidthSamplerTest, UnknownAndLostPacketsGiveEmptySamples) {
  BandwidthSampler s;
  const Time t0 = Time(1000s);
  s.OnPacketSent(t0, 1, kMss, 0, true);
  s.OnPacketSent(t0, 2, kMss, kMss, true);
  s.OnPacketSent(t0, 3, 40, 2 * kMss, false);  // not retransmittable: no record

  BandwidthSample unknown = s.OnPacketAcked(t0 + 1ms, 3);
  EXPECT_EQ(unknown.bandwidth, 0u);
  EXPECT_EQ(unknown.rtt, kInfiniteRTT);
  EXPECT_FALSE(unknown.stateAtSend.isValid);
  EXPECT_EQ(s.totalBytesAcked, 0);
  EXPECT_EQ(s.totalBytesSent, 2 * kMss);

  s.OnPacketLost(2);
  s.OnPacketLost(2);  // once only
  s.OnPacketLost(99);
  EXPECT_EQ(s.totalBytesLost, kMss);
  EXPECT_FALSE(s.OnPacketAcked(t0 + 1ms, 2).stateAtSend.isValid);
  EXPECT_EQ(s.OnPacketAcked(t0 + 1ms, 1).rtt, 1ms);
  EXPECT_EQ(s.connectionStats.Size(), 0u);
}

TEST(BandwidthSamplerTest, RecordsSurviveGapsDuplicatesAndJumps) {
  ConnectionStates states;
  auto rec = [](PacketNumber n) {
    ConnectionStateOnSentPacket r;
    r.packetNumber = n;
    r.size = n;
    return r;
  };
  for (PacketNumber n = 0; n < 5000; n += 3) ASSERT_TRUE(states.Insert(rec(n)));
  EXPECT_FALSE(states.Insert(rec(3)));  // present already
  EXPECT_EQ(states.Get(4), nullptr);
  ASSERT_NE(states.Get(4998), nullptr);
  EXPECT_EQ(states.Get(4998)->size, 4998);
  ConnectionStateOnSentPacket removed;
  ASSERT_TRUE(states.Remove(0, &removed));
  EXPECT_EQ(removed.size, 0);
  EXPECT_FALSE(states.Insert(rec(0)));  // below every record kept
  EXPECT_EQ(states.Size(), 1666u);
  // A jump far beyond the oldest record forgets the old ones.
  ASSERT_TRUE(states.Insert(rec(10'000'000)));
  EXPECT_EQ(states.Size(), 1u);
  EXPECT_EQ(states.Get(4998), nullptr);
  EXPECT_NE(states.Get(10'000'000), nullptr);
}

// Sends whole flights at one instant and acknowledges them one round trip
// later, all at one instant; the RTT statistics are set by hand.
struct Driver {
  explicit Driver(uint64_t seed = 1, ByteCount initial_window = kInitialWindow)
      : sender(&clock, kMss, initial_window, 10000 * kMss, seed) {
    sender.SetRTTStatsProvider(&rtt);
  }
  void SendFlight(int packets) {
    for (int i = 0; i < packets; ++i) {
      sender.OnPacketSent(clock.Now(), in_flight, ++next, kMss, true);
      in_flight += kMss;
      outstanding.push_back(next);
    }
  }
  // Acknowledges up to n outstanding packets after one round trip, ack_gap
  // apart.
  void AckFlight(size_t n = SIZE_MAX) {
    clock.Advance(kRtt);
    rtt.SetAll(kRtt);
    for (size_t i = 0; i < n && !outstanding.empty(); ++i) {
      PacketNumber pn = outstanding.front();
      outstanding.pop_front();
      sender.OnPacketAcked(pn, kMss, in_flight, clock.Now());
      in_flight -= kMss;
      clock.Advance(ack_gap);
    }
  }
  void Round() {
    SendFlight(static_cast<int>(sender.GetCongestionWindow() / kMss));
    AckFlight();
  }

  FakeCongestionClock clock;
  FakeRTTStats rtt;
  BBRSender sender;
  PacketNumber next = 0;
  ByteCount in_flight = 0;
  std::deque<PacketNumber> outstanding;
  Duration ack_gap{0};
};

TEST(BBRSenderTest, StartsInStartupWithTheInitialWindowAsMinimum) {
  Driver d;
  EXPECT_EQ(d.sender.Mode(), BbrMode::Startup);
  EXPECT_TRUE(d.sender.InSlowStart());
  EXPECT_FALSE(d.sender.InRecovery());
  EXPECT_EQ(d.sender.GetCongestionWindow(), kInitialWindow);
  EXPECT_EQ(d.sender.MinCongestionWindow(), kInitialWindow);
  EXPECT_EQ(d.sender.MaxCongestionWindow(), 12'520'000);
  EXPECT_EQ(d.sender.GetMinRtt(), 100ms);  // none measured yet
  EXPECT_EQ(d.sender.PacingGain(), 1);
  EXPECT_EQ(d.sender.CongestionWindowGain(), 1);
}

TEST(BBRSenderTest, TargetWindowIsTheBandwidthDelayProductInBytes) {
  struct Case {
    Duration smoothed;  // 0: none yet
    double gain;
    ByteCount target;
  } cases[] = {
      // No smoothed RTT: unbounded estimate, no product; gain times the
      // initial window, at least the minimum.
      {0ms, 1, kInitialWindow},
      {0ms, 2.77, 110'977},
      {0ms, 0.5, kInitialWindow},
      // window * min RTT / smoothed RTT (min RTT assumed 100 ms).
      {100ms, 2, 80'128},
      {50ms, 2, 160'256},
      {200ms, 2, kInitialWindow},
      {400ms, 2.77, kInitialWindow},
  };
  for (const auto& c : cases) {
    Driver d;
    d.rtt.smoothed = c.smoothed;
    EXPECT_EQ(d.sender.GetTargetCongestionWindow(c.gain), c.target) << c.smoothed.count() << " " << c.gain;
    if (c.smoothed.count() == 0) {
      EXPECT_EQ(d.sender.BandwidthEstimate(), quic::kInfiniteBandwidth);
    }
  }
}

TEST(BBRSenderTest, WindowStaysNearTheProductAfterAcksAndLosses) {
  Driver d;
  d.Round();
  // Startup grows by the bytes acked while fewer than the initial window's
  // bytes are acknowledged; the last ack of the first flight reaches it.
  EXPECT_EQ(d.sender.GetCongestionWindow(), kInitialWindow + 31 * kMss);
  ByteCount after_first = d.sender.GetCongestionWindow();
  for (int i = 0; i < 3; ++i) d.Round();
  EXPECT_EQ(d.sender.GetCongestionWindow(), after_first);  // target = window * 1
  d.SendFlight(10);
  for (int i = 0; i < 10; ++i) d.sender.OnPacketLost(d.next - i, kMss, d.in_flight);
  EXPECT_FALSE(d.sender.InRecovery());
  EXPECT_EQ(d.sender.RecoveryWindow(), 10000 * kMss);
  EXPECT_EQ(d.sender.GetCongestionWindow(), after_first);
  EXPECT_LT(d.sender.GetCongestionWindow(), d.sender.MaxCongestionWindow());
}

TEST(BBRSenderTest, ZeroAckedBytesChangeNeitherFilterNorMinRtt) {
  Driver d;
  d.SendFlight(2);
  d.clock.Advance(30ms);
  d.sender.OnPacketAcked(1, 0, d.in_flight, d.clock.Now());
  EXPECT_EQ(d.sender.MaxBandwidthFilter().GetBest(), 0);
  EXPECT_EQ(d.sender.GetMinRtt(), 100ms);  // still the default
  EXPECT_NE(d.sender.Sampler().connectionStats.Get(1), nullptr);
  d.sender.OnPacketAcked(1, kMss, d.in_flight, d.clock.Now());
  EXPECT_EQ(d.sender.GetMinRtt(), 30ms);
  EXPECT_GT(d.sender.MaxBandwidthFilter().GetBest(), 0);
  EXPECT_EQ(d.sender.Sampler().connectionStats.Get(1), nullptr);
}

TEST(BBRSenderTest, RoundsAreFlightsNotAcks) {
  Driver d;
  d.Round();
  EXPECT_EQ(d.sender.RoundTripCount(), 1);
  d.Round();
  d.Round();
  EXPECT_EQ(d.sender.RoundTripCount(), 3);
}

// Drives a sender from startup through drain into probe bandwidth.
void DriveToProbeBandwidth(Driver& d) {
  // Flight 1 grows the window, flight 2 sets the bandwidth of the last
  // round, three more without 25% growth find the full bandwidth.
  for (int i = 0; i < 4; ++i) d.Round();
  ASSERT_EQ(d.sender.Mode(), BbrMode::Startup);
  ASSERT_FALSE(d.sender.IsAtFullBandwidth());
  d.SendFlight(static_cast<int>(d.sender.GetCongestionWindow() / kMss));
  // More in flight than the target: drain holds.
  (void)d.sender.CanSend(100 * d.sender.GetCongestionWindow());
  d.AckFlight(1);
  ASSERT_TRUE(d.sender.IsAtFullBandwidth());
  ASSERT_EQ(d.sender.Mode(), BbrMode::Drain);
  EXPECT_NEAR(d.sender.PacingGain(), 1 / 2.77, 1e-12);
  EXPECT_EQ(d.sender.CongestionWindowGain(), 2.77);
  (void)d.sender.CanSend(0);
  d.AckFlight(1);
  ASSERT_EQ(d.sender.Mode(), BbrMode::ProbeBandwidth);
  EXPECT_EQ(d.sender.CongestionWindowGain(), 2.0);
}

TEST(BBRSenderTest, StartupDrainProbeBandwidth) {
  Driver d;
  DriveToProbeBandwidth(d);
  // At full bandwidth the window follows twice the product: it grows by the
  // bytes acknowledged, at most doubling per round, never jumping to the
  // maximum.
  ByteCount before = d.sender.GetCongestionWindow();
  d.Round();
  ByteCount after = d.sender.GetCongestionWindow();
  EXPECT_GT(after, before);
  EXPECT_LE(after, 2 * before + d.sender.MaxAckHeightFilter().GetBest());
}

TEST(BBRSenderTest, ProbeBandwidthNeverStartsInTheDrainingPhase) {
  std::set<int> offsets;
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    Driver d(seed);
    DriveToProbeBandwidth(d);
    offsets.insert(d.sender.CycleOffset());
  }
  EXPECT_EQ(offsets, (std::set<int>{0, 2, 3, 4, 5, 6, 7}));
}

TEST(BBRSenderTest, LossesAdvanceTheGainCycleAfterAMinRtt) {
  Driver d(3);
  DriveToProbeBandwidth(d);
  int offset = d.sender.CycleOffset();
  d.SendFlight(4);
  d.sender.OnPacketLost(d.next, kMss, d.in_flight);
  EXPECT_EQ(d.sender.CycleOffset(), offset);  // less than a min RTT in
  d.clock.Advance(kRtt + 1ms);
  d.sender.OnPacketLost(d.next - 1, kMss, d.in_flight);
  EXPECT_EQ(d.sender.CycleOffset(), (offset + 1) % 8);
}

TEST(BBRSenderTest, ExpiredMinRttEntersProbeRttForTwoHundredMsAndARound) {
  Driver d;
  DriveToProbeBandwidth(d);
  d.outstanding.clear();
  d.in_flight = 0;
  d.clock.Advance(10s);
  d.SendFlight(4);
  (void)d.sender.CanSend(d.in_flight);
  d.AckFlight(1);  // a sample more than 10 s after the minimum
  ASSERT_EQ(d.sender.Mode(), BbrMode::ProbeRtt);
  EXPECT_EQ(d.sender.GetCongestionWindow(), kInitialWindow);
  EXPECT_EQ(d.sender.PacingGain(), 1);

  // Few bytes in flight: the 200 ms start now; a round must pass too.
  d.clock.Advance(150ms);
  d.AckFlight(1);
  EXPECT_EQ(d.sender.Mode(), BbrMode::ProbeRtt);
  d.AckFlight(1);  // 200 ms passed, but no new round yet
  EXPECT_EQ(d.sender.Mode(), BbrMode::ProbeRtt);
  d.SendFlight(1);
  d.AckFlight(2);  // past the round's end: a round start
  EXPECT_EQ(d.sender.Mode(), BbrMode::ProbeBandwidth);
  EXPECT_GT(d.sender.GetCongestionWindow(), kInitialWindow);
}

TEST(BBRSenderTest, AckAggregationIsMeasuredInBytes) {
  Driver d;
  DriveToProbeBandwidth(d);
  for (int i = 0; i < 3; ++i) d.Round();
  // Whole flights acknowledged at one instant: the excess over what the
  // bandwidth delivers is at most one flight.
  int64_t height = d.sender.MaxAckHeightFilter().GetBest();
  EXPECT_GT(height, 0);
  EXPECT_LE(height, d.sender.GetCongestionWindow());
}

// Acks a microsecond apart come far faster than the measured bandwidth (a
// few megabits per second) delivers: the bytes beyond what it would have
// delivered since the epoch began count as aggregation, in bytes. (Bits per
// second times nanoseconds, unconverted, would dwarf any flight and count
// nothing.)
TEST(BBRSenderTest, AckAggregationOfSpreadAcksIsCountedInBytes) {
  Driver d;
  d.ack_gap = 1us;
  for (int i = 0; i < 4; ++i) d.Round();
  const int64_t height = d.sender.MaxAckHeightFilter().GetBest();
  EXPECT_GT(height, 16 * kMss);
  EXPECT_LE(height, d.sender.GetCongestionWindow());
}

TEST(BBRSenderTest, DatagramSizeNeverFalls) {
  Driver d;
  d.sender.SetMaxDatagramSize(1400);
  EXPECT_EQ(d.sender.GetCongestionWindow(), kInitialWindow);  // minimum in bytes
  auto sub = *log::LogStream().Subscribe();
  d.sender.SetMaxDatagramSize(1252);
  auto ev = sub->TryNext();
  log::LogStream().UnSubscribe(sub);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Payload, "congestion BUG: decreased max datagram size from 1400 to 1252");
  EXPECT_EQ(d.sender.MaxCongestionWindow(), 14'000'000);
}

TEST(BBRSenderTest, PacesAtOneAndAQuarterTimesWindowPerSmoothedRtt) {
  Driver d;
  // Unbounded before a smoothed RTT: ten datagrams at once, then 1 ms.
  Time t = d.clock.Now();
  int sent = 0;
  while (d.sender.HasPacingBudget(t) && sent < 100) {
    d.sender.OnPacketSent(t, 0, ++d.next, kMss, true);
    ++sent;
  }
  EXPECT_EQ(sent, 10);
  EXPECT_EQ(d.sender.TimeUntilSend(0), t + 1ms);
  d.rtt.smoothed = 100ms;  // 400,640 bytes/s, paced at 500,800
  EXPECT_EQ(d.sender.BandwidthEstimate(), 3'205'120u);
  EXPECT_EQ(d.sender.TimeUntilSend(0), t + 2'500'000ns);
}

}  // namespace bbr_test
}  // namespace core::transport::tuic::congestion
