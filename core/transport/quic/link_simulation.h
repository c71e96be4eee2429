// A simulated bottleneck for driving a congestion controller end to end in
// tests and benchmarks: one sender, a drop-tail queue in front of a link of
// fixed rate, a fixed base RTT and optional random loss; acknowledgements and
// losses come back one base RTT after the packet left the link. Time is the
// fake clock's, so a run is exact and independent of the machine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <queue>
#include <vector>

#include "core/transport/quic/congestion.h"
#include "core/transport/quic/congestion_fakes.h"

namespace core::transport::quic {

struct LinkConfig {
  uint64_t rate = 2'500'000;  // bytes per second
  Duration base_rtt = std::chrono::milliseconds(40);
  ByteCount queue = 100'000;  // bytes the bottleneck holds
  double loss = 0;            // random loss after the queue, 0..1
  Duration duration = std::chrono::seconds(10);
  ByteCount mss = 1252;
  uint64_t seed = 1;
};

struct LinkResult {
  ByteCount acked = 0;
  ByteCount lost = 0;
  ByteCount max_window = 0;
  bool stalled = false;  // nothing in flight and nothing allowed to send
  double GoodputBitsPerSecond(Duration d) const {
    return static_cast<double>(acked) * 8 / std::chrono::duration<double>(d).count();
  }
};

inline LinkResult RunLink(CongestionController& cc, FakeCongestionClock& clock, const LinkConfig& cfg) {
  struct Event {
    Time at;
    bool lost;
    PacketNumber pn;
    Time sent;
    bool operator>(const Event& o) const { return at != o.at ? at > o.at : pn > o.pn; }
  };
  FakeRTTStats rtt;
  cc.SetRTTStatsProvider(&rtt);
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events;
  uint64_t rng = cfg.seed;
  auto uniform = [&rng] {
    uint64_t z = (rng += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<double>((z ^ (z >> 31)) >> 11) / 9007199254740992.0;
  };
  const Duration service(static_cast<int64_t>(cfg.mss) * 1'000'000'000 / static_cast<int64_t>(cfg.rate));
  const Duration queue_time(cfg.queue * 1'000'000'000 / static_cast<int64_t>(cfg.rate));
  const Time end = clock.Now() + cfg.duration;
  Time link_free = clock.Now();
  ByteCount in_flight = 0;
  PacketNumber pn = 0;
  LinkResult r;
  for (int64_t steps = 0; steps < 50'000'000; ++steps) {
    Time now = clock.Now();
    bool acked_any = false;
    while (!events.empty() && events.top().at <= now) {
      Event e = events.top();
      events.pop();
      if (e.lost) {
        cc.OnPacketLost(e.pn, cfg.mss, in_flight);
        r.lost += cfg.mss;
      } else {
        Duration sample = now - e.sent;
        rtt.latest = sample;
        if (rtt.min.count() == 0 || sample < rtt.min) rtt.min = sample;
        rtt.smoothed = rtt.smoothed.count() == 0 ? sample : (rtt.smoothed * 7 + sample) / 8;
        cc.OnPacketAcked(e.pn, cfg.mss, in_flight, now);
        r.acked += cfg.mss;
        acked_any = true;
      }
      in_flight -= cfg.mss;
    }
    if (acked_any) cc.MaybeExitSlowStart();
    r.max_window = std::max(r.max_window, cc.GetCongestionWindow());
    if (now >= end) break;

    Time next_send{};
    while (cc.CanSend(in_flight)) {
      Time t = cc.TimeUntilSend(in_flight);
      if (!IsZero(t) && t > now) {
        next_send = t;
        break;
      }
      ++pn;
      cc.OnPacketSent(now, in_flight, pn, cfg.mss, true);
      in_flight += cfg.mss;
      Time start = std::max(now, link_free);
      if (start - now > queue_time) {
        // Drop-tail: noticed about one round trip later.
        events.push({now + cfg.base_rtt, true, pn, now});
        continue;
      }
      link_free = start + service;
      bool lost = cfg.loss > 0 && uniform() < cfg.loss;
      events.push({link_free + cfg.base_rtt, lost, pn, now});
    }
    Time next = end;
    if (!events.empty()) next = std::min(next, events.top().at);
    if (!IsZero(next_send)) next = std::min(next, next_send);
    if (events.empty() && IsZero(next_send)) {
      r.stalled = true;
      break;
    }
    clock.Set(std::max(next, now + Duration(1)));
  }
  return r;
}

}  // namespace core::transport::quic
