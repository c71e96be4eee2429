// bench-deps: core_lib desktop_constant desktop_app vision_test_server core_component_mmdb_test_writer core_testing yaml-cpp
// The whole core started from the desktop application's generated
// configuration (system-proxy mode; rule providers from fresh local files,
// servers on loopback): the time from StartProxy until 127.0.0.1:15715
// accepts. The first start in the process parses the rule sets and GeoSite
// data cold; later ones follow a Shutdown, which closed the port.
// Beside it, the same start as the application's connection switch makes it
// (store read, text built, system proxy set, the core started and its
// listeners waited for) until the port accepts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/app/app.h"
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

// The switch never logs in.
class NoService final : public desktop::app::Service {
 public:
  core::Result<desktop::constant::LoginModel> Login(const std::string&, const std::string&, bool) override {
    return core::Error::New("no service in this benchmark");
  }
  bool CheckVersion() override { return true; }
};

void BM_AppSwitchOnToMixedAccepting(benchmark::State& state) {
  core::test::TempDir dir;
  if (!e2e::MakeHome(dir)) {
    state.SkipWithError("geodata writers missing");
    return;
  }
  // The application builds its text from the settings: every URL in it on
  // loopback, the same text as above; system-proxy writes into the sandbox.
  ::setenv("MORVANEX_HEALTH_URL", "http://localhost:1/generate_204", 1);
  ::setenv("MORVANEX_RULE_LIST_URL", "http://127.0.0.1:1/ruleset", 1);
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
  e2e::VisionServer server;
  const desktop::constant::Reality r{"127.0.0.1", "", server.Port(), server.public_key, "example.com",
                                     std::string(e2e::kUUID)};
  e2e::WriteRuleSets(desktop::constant::GetConfig({r}, true));
  core::test::TempDir user;
  core::Result<desktop::constant::Paths> paths = desktop::constant::MakePaths(user.Path());
  if (!paths) {
    state.SkipWithError("no data folder");
    return;
  }
  std::unique_ptr<desktop::app::Core> core = desktop::app::MakeLibCore();
  NoService service;
  desktop::app::App app(*paths, *core, service);
  app.InitConfig(paths->Store);
  const nlohmann::json map = {{"us",
                               {{{"host", r.Host},
                                 {"port", r.Port},
                                 {"publicKey", r.PublicKey},
                                 {"servername", r.Servername},
                                 {"uuid", r.UUID}}}}};
  app.Store().SetConfig(map.dump());
  app.Store().SetRegion("US");
  app.SetOnlySysProxy(true);
  for (auto _ : state) {
    app.UpdateVpnStatus(false);
    const auto start = Clock::now();
    app.UpdateVpnStatus(true);
    if (!app.IsStart()) {
      state.SkipWithError("switch failed");
      break;
    }
    while (!core::test::AcceptsTcp(kMixedPort)) {
      if (Clock::now() - start > 30s) {
        state.SkipWithError("mixed port never accepted");
        break;
      }
      std::this_thread::sleep_for(100us);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  app.UpdateVpnStatus(false);
  app.shutdown();
}
BENCHMARK(BM_AppSwitchOnToMixedAccepting)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Name("BM_AppSwitchOnToMixedAccepting/again");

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
