// bench-deps: core_common_pool
// Get/Put of the buffer pool at 1, 2 and 8 threads, for a small class and the
// 64 KiB class that stream copies use, beside plain new/delete of the same size.
#include <benchmark/benchmark.h>

#include "core/common/pool/pool.h"

namespace {

void BM_PoolGetPut(benchmark::State& state) {
  const auto size = static_cast<int64_t>(state.range(0));
  for (auto _ : state) {
    auto s = core::pool::Get(size);
    benchmark::DoNotOptimize(s.data());
    (void)core::pool::Put(std::move(s));  // a buffer from Get always fits its class
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolGetPut)->Arg(512)->Arg(65536)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// Several buffers held at once, as a relay with a few connections does.
void BM_PoolGetPutBatch(benchmark::State& state) {
  const auto size = static_cast<int64_t>(state.range(0));
  constexpr int kHeld = 16;
  for (auto _ : state) {
    core::pool::Slice held[kHeld];
    for (auto& s : held) s = core::pool::Get(size);
    for (auto& s : held) (void)core::pool::Put(std::move(s));  // from Get: always fits
  }
  state.SetItemsProcessed(state.iterations() * kHeld);
}
BENCHMARK(BM_PoolGetPutBatch)->Arg(16384)->Threads(1)->Threads(8)->UseRealTime();

void BM_NewDelete(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto* p = new uint8_t[size];
    benchmark::DoNotOptimize(p);
    delete[] p;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewDelete)->Arg(512)->Arg(65536)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
