// bench-deps: core_transport_socks5 core_common_pool bench_alloc_count
// The SOCKS5 UDP header on the relay's hot path: a received payload gets its
// header written into the pooled buffer's front room, and an incoming datagram
// is decoded in place. Counter allocs/dgram must stay 0 in steady state.
#include <benchmark/benchmark.h>

#include "alloc_count.h"
#include "core/common/pool/buffer.h"
#include "core/transport/socks5/socks5.h"

namespace {

using namespace core;
namespace socks5 = core::transport::socks5;

void BM_EncodeDecodeUDP(benchmark::State& state) {
  const socks5::Addr addr = socks5::ParseAddr(state.range(0) ? "example.com:443" : "[2001:db8::1]:443");
  const size_t payload_len = 1200;  // a typical QUIC datagram
  pool::Buffer::NewPacket();  // fills this thread's pool cache before counting
  uint64_t allocs = 0, dgrams = 0;
  for (auto _ : state) {
    const uint64_t a0 = bench::ThreadAllocs();
    pool::Buffer packet = pool::Buffer::NewPacket();
    packet.Extend(payload_len);
    if (socks5::EncodeUDPPacket(addr, packet)) state.SkipWithError("encode failed");
    auto decoded = socks5::DecodeUDPPacket(packet.Bytes());
    benchmark::DoNotOptimize(decoded);
    allocs += bench::ThreadAllocs() - a0;
    ++dgrams;
  }
  state.SetItemsProcessed(static_cast<int64_t>(dgrams));
  state.counters["allocs/dgram"] = static_cast<double>(allocs) / static_cast<double>(dgrams);
}
BENCHMARK(BM_EncodeDecodeUDP)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
