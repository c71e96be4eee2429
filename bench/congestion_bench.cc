// bench-deps: core_transport_tuic_congestion core_transport_hysteria_congestion bench_alloc_count
// Congestion controllers per packet: one OnPacketSent and one OnPacketAcked
// per iteration, in steady state with 1,000 packets in flight, as a QUIC
// connection drives them (10 us between packets, 40 ms RTT). allocs/op must
// stay 0.
#include <benchmark/benchmark.h>

#include <memory>
#include <string_view>

#include "bench/alloc_count.h"
#include "core/transport/hysteria/congestion/brutal.h"
#include "core/transport/quic/congestion_fakes.h"
#include "core/transport/tuic/congestion/controllers.h"

namespace {

using namespace std::chrono_literals;
using core::transport::quic::ByteCount;
using core::transport::quic::CongestionController;
using core::transport::quic::FakeCongestionClock;
using core::transport::quic::FakeRTTStats;
using core::transport::quic::PacketNumber;

constexpr ByteCount kMss = 1252;
constexpr PacketNumber kInFlight = 1000;

std::unique_ptr<CongestionController> Make(std::string_view name, FakeCongestionClock* clock) {
  if (name == "brutal") return core::transport::hysteria::congestion::NewBrutalSender(125'000'000, clock);
  auto addr = core::net::Addr::Udp(core::AddrPort(*core::IPAddr::Parse("192.0.2.1"), 443));
  return core::transport::tuic::congestion::NewCongestionController(name, addr, 32, clock);
}

void Run(benchmark::State& state, std::string_view name) {
  FakeCongestionClock clock;
  FakeRTTStats rtt;
  rtt.SetAll(40ms);
  auto cc = Make(name, &clock);
  cc->SetRTTStatsProvider(&rtt);
  PacketNumber next = 0;
  auto step = [&] {
    clock.Advance(10us);
    ++next;
    cc->OnPacketSent(clock.Now(), kInFlight * kMss, next, kMss, true);
    if (next > kInFlight) cc->OnPacketAcked(next - kInFlight, kMss, kInFlight * kMss, clock.Now());
  };
  // Warm up past the first flight so every record store has its size.
  for (int i = 0; i < 4 * kInFlight; ++i) step();
  const uint64_t allocs0 = bench::ThreadAllocs();
  for (auto _ : state) {
    step();
    benchmark::DoNotOptimize(cc->GetCongestionWindow());
  }
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(bench::ThreadAllocs() - allocs0),
                                                   benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}

void BM_Cubic(benchmark::State& state) { Run(state, "cubic"); }
void BM_NewReno(benchmark::State& state) { Run(state, "new_reno"); }
void BM_BBR(benchmark::State& state) { Run(state, "bbr"); }
void BM_Brutal(benchmark::State& state) { Run(state, "brutal"); }
BENCHMARK(BM_Cubic);
BENCHMARK(BM_NewReno);
BENCHMARK(BM_BBR);
BENCHMARK(BM_Brutal);

}  // namespace

BENCHMARK_MAIN();
