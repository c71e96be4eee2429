// bench-deps: core_log
// Cost of a log call whose level is hidden (must be near zero: no formatting)
// and of one that prints a line (to /dev/null).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "core/log/log.h"

namespace {

using core::log::LogLevel;

void BM_FilteredDebug(benchmark::State& state) {
  core::log::SetLevel(LogLevel::Info);
  int i = 0;
  for (auto _ : state) {
    core::log::Debugln("[TCP] {} --> {} match {}", "192.168.1.2:50000", "example.com:443", ++i);
  }
}
BENCHMARK(BM_FilteredDebug);

void BM_PrintedInfo(benchmark::State& state) {
  std::FILE* null = std::fopen("/dev/null", "w");
  core::log::SetOutput(null);
  core::log::SetLevel(LogLevel::Info);
  int i = 0;
  for (auto _ : state) {
    core::log::Infoln("[TCP] {} --> {} match {}", "192.168.1.2:50000", "example.com:443", ++i);
  }
  core::log::SetOutput(stdout);
  std::fclose(null);
}
BENCHMARK(BM_PrintedInfo);

}  // namespace

BENCHMARK_MAIN();
