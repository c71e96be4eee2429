// bench-deps: core_common_utils
// BLAKE3 on 1 MiB inputs: our portable code against b3sum --num-threads 1
// hashing the same 64 inputs (files of 1 MiB; its CPU from the children's
// rusage, so process start-up is included and makes b3sum look slower by a
// few milliseconds in ~64 MiB of work). Counters: MB/s of each.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/common/utils/blake3.h"

namespace {

constexpr size_t kInput = 1 << 20;
constexpr int kInputs = 64;

double ChildrenCpu() {
  rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::vector<uint8_t> Input() {
  std::vector<uint8_t> v(kInput);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

void BM_Blake3Ours(benchmark::State& state) {
  const std::vector<uint8_t> in = Input();
  for (auto _ : state) {
    for (int i = 0; i < kInputs; ++i) benchmark::DoNotOptimize(core::utils::Blake3Sum(in));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kInputs * kInput);
}
BENCHMARK(BM_Blake3Ours)->Unit(benchmark::kMillisecond);

void BM_Blake3B3sum(benchmark::State& state) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("blake3_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::vector<uint8_t> in = Input();
  std::string cmd = "b3sum --num-threads 1 --no-mmap";
  for (int i = 0; i < kInputs; ++i) {
    const std::string f = (dir / std::to_string(i)).string();
    std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(in.data()), in.size());
    cmd += " " + f;
  }
  cmd += " > /dev/null";
  for (auto _ : state) {
    const double c0 = ChildrenCpu();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("b3sum failed (installed?)");
      break;
    }
    state.SetIterationTime(ChildrenCpu() - c0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kInputs * kInput);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Blake3B3sum)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
