// bench-deps: core_common_cache
// LruCache Get and Set under one mutex, at 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/common/cache/lru_cache.h"

namespace {

using core::cache::LruCache;
constexpr int kKeys = 4096;

const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (int i = 0; i < kKeys; ++i) k.push_back("example-" + std::to_string(i) + ".test.");
    return k;
  }();
  return keys;
}

// Shared by all threads of one run, as a process-wide cache is.
LruCache<std::string, int>& SharedCache() {
  static LruCache<std::string, int> cache(core::cache::WithSize(kKeys / 2), core::cache::WithAge(600));
  return cache;
}

void BM_LruGet(benchmark::State& state) {
  auto& cache = SharedCache();
  const auto& keys = Keys();
  if (state.thread_index() == 0) {
    for (int i = 0; i < kKeys; ++i) cache.Set(keys[i], i);
  }
  size_t i = static_cast<size_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.Get(keys[i % kKeys]));  // about half hit
    i += 7;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LruGet)->Threads(1)->Threads(8)->UseRealTime();

void BM_LruSet(benchmark::State& state) {
  auto& cache = SharedCache();
  const auto& keys = Keys();
  size_t i = static_cast<size_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    cache.Set(keys[i % kKeys], static_cast<int>(i));  // mixes overwrites and evictions
    i += 7;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LruSet)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
