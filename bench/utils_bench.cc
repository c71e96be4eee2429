// bench-deps: core_common_utils core_common_atomic
// Per-call costs of the shared utilities on hot paths: the seeded hash (load
// balancing per connection), UUID draws (one per tracked connection), and
// reads of typed atomic cells (the default interface name on every dial, the
// read deadline on every packet read).
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "core/common/atomic/typed_value.h"
#include "core/common/utils/hash.h"
#include "core/common/utils/uuid.h"

namespace {

void BM_MapHash(benchmark::State& state) {
  const std::string text(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(core::utils::MapHash(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapHash)->Arg(16)->Arg(64)->Arg(1024);

void BM_NewUUIDV4(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(core::utils::NewUUIDV4());
}
BENCHMARK(BM_NewUUIDV4)->Threads(1)->Threads(4);

void BM_NewUUIDV6(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(core::utils::NewUUIDV6());
}
BENCHMARK(BM_NewUUIDV6)->Threads(1)->Threads(4);

core::atomic::TypedValue<std::string> text_cell(std::string("eth0"));
core::atomic::TypedValue<std::chrono::system_clock::time_point> time_cell(std::chrono::system_clock::now());

void BM_TypedValueLoadText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(text_cell.Load());
}
BENCHMARK(BM_TypedValueLoadText)->Threads(1)->Threads(4);

void BM_TypedValueLoadTime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(time_cell.Load());
}
BENCHMARK(BM_TypedValueLoadTime)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
