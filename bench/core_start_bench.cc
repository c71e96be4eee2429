// bench-deps: core_lib desktop_constant vision_test_server core_component_mmdb_test_writer core_testing yaml-cpp
// The whole core started from the desktop application's generated
// configuration (system-proxy mode; rule providers from fresh local files,
// servers on loopback): the time from StartProxy until 127.0.0.1:15715
// accepts. The first start in the process parses the rule sets and GeoSite
// data cold; later ones follow a Shutdown, which closed the port.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "desktop/constant/config.h"
#include "core/hub/executor/executor.h"
#include "core/lib/lib.h"
#include "core/testing/peer.h"
#include "tests/interop/core_e2e_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace e2e = core::test::e2e;

constexpr uint16_t kMixedPort = 15715;

void BM_StartToMixedAccepting(benchmark::State& state) {
  core::test::TempDir dir;
  if (!e2e::MakeHome(dir)) {
    state.SkipWithError("geodata writers missing");
    return;
  }
  e2e::VisionServer server;
  const desktop::constant::GeneratorSettings settings{"http://localhost:1/generate_204", "http://127.0.0.1:1/ruleset"};
  const desktop::constant::Reality r{"127.0.0.1", "", server.Port(), server.public_key, "example.com",
                                     std::string(e2e::kUUID)};
  const std::string text = desktop::constant::GetConfig({r}, true, settings);
  e2e::WriteRuleSets(text);
  for (auto _ : state) {
    core::BlockOn(core::hub::executor::Shutdown());
    const auto start = Clock::now();
    if (!core::lib::StartProxy(text)) {
      state.SkipWithError("configuration refused");
      return;
    }
    while (!core::test::AcceptsTcp(kMixedPort)) {
      if (Clock::now() - start > 30s) {
        state.SkipWithError("mixed port never accepted");
        return;
      }
      std::this_thread::sleep_for(100us);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  core::BlockOn(core::hub::executor::Shutdown());
}
BENCHMARK(BM_StartToMixedAccepting)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Name("BM_StartToMixedAccepting/first");
BENCHMARK(BM_StartToMixedAccepting)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Name("BM_StartToMixedAccepting/again");

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // What Shutdown leaves running (DNS server, provider timers) must not race
  // static destructors: leave as the runner does.
  std::fflush(stdout);
  std::_Exit(0);
}
