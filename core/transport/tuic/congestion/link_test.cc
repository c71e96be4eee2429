// The TUIC senders end to end over a simulated bottleneck.
#include <gtest/gtest.h>

#include "core/transport/quic/link_simulation.h"
#include "core/transport/tuic/congestion/controllers.h"

namespace core::transport::tuic::congestion {
namespace link_test {

using namespace std::chrono_literals;
using quic::ByteCount;
using quic::FakeCongestionClock;
using quic::LinkConfig;
using quic::RunLink;

net::Addr Server() { return net::Addr::Udp(AddrPort(*IPAddr::Parse("192.0.2.1"), 443)); }

struct Band {
  const char* name;
  double min_mbit, max_mbit;
  ByteCount max_window;  // 0: not bounded
};

void ExpectBands(const LinkConfig& cfg, std::initializer_list<Band> bands) {
  for (const Band& b : bands) {
    FakeCongestionClock clock;
    auto cc = NewCongestionController(b.name, Server(), 32, &clock);
    auto r = RunLink(*cc, clock, cfg);
    double mbit = r.GoodputBitsPerSecond(cfg.duration) / 1e6;
    EXPECT_FALSE(r.stalled) << b.name;
    EXPECT_GE(mbit, b.min_mbit) << b.name;
    EXPECT_LE(mbit, b.max_mbit) << b.name;
    if (b.max_window > 0) {
      EXPECT_LE(r.max_window, b.max_window) << b.name;
    }
  }
}

TEST(LinkTest, SendersFillACleanBottleneck) {
  // 20 Mbit/s, 40 ms, a drop-tail queue of one bandwidth-delay product
  // (100 kB), 10 s. The loss-based senders keep their window within twice
  // path plus queue. BBR's estimate is its own window over the smoothed RTT,
  // which a drop-tail queue does not bound, so only its goodput is checked.
  LinkConfig cfg;
  ExpectBands(cfg, {{"cubic", 16, 20.01, 400'000}, {"new_reno", 16, 20.01, 400'000}, {"bbr", 16, 20.01, 0}});
}

TEST(LinkTest, RandomLossSlowsOnlyLossBasedSenders) {
  // 100 Mbit/s, 20 ms, 2% random loss: CUBIC and NewReno settle near the
  // loss-limited rate (about 4 Mbit/s by the square-root law), BBR ignores
  // random loss.
  LinkConfig cfg;
  cfg.rate = 12'500'000;
  cfg.base_rtt = 20ms;
  cfg.queue = 250'000;
  cfg.loss = 0.02;
  ExpectBands(cfg, {{"cubic", 2, 20, 0}, {"new_reno", 2, 20, 0}, {"bbr", 80, 100.01, 0}});
}

}  // namespace link_test
}  // namespace core::transport::tuic::congestion
