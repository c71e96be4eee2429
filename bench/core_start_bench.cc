// bench-deps: core_lib desktop_constant desktop_app vision_test_server core_component_mmdb_test_writer core_testing yaml-cpp
// The whole core started from the desktop application's generated
// configuration (system-proxy mode; rule providers from fresh local files,
// servers on loopback): the time from StartProxy until 127.0.0.1:15715
// accepts. The first start in the process parses the rule sets and GeoSite
// data cold; later ones follow a Shutdown, which closed the port.
// Beside it, the same start as the application's connection switch makes it
// (store read, text built, system proxy set, the core started and its
// listeners waited for) until the port accepts, and the switch in TUN mode
// until the first hijacked DNS answer (run as root, in namespaces of the
// benchmark's own: the adapter changes routes and rules). The process's
// resident memory while connected is reported as "rss_MiB".
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/app/app.h"
#include "desktop/constant/config.h"
#include "core/hub/executor/executor.h"
#include "core/lib/lib.h"
#include "core/testing/netns.h"
#include "core/testing/peer.h"
#include "tests/interop/core_e2e_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace e2e = core::test::e2e;

constexpr uint16_t kMixedPort = 15715;

// The namespaces TUN mode runs in (null outside root: its case is skipped).
std::unique_ptr<core::test::TwoNamespaces> g_topo;
std::string g_setup_error;

// The process's resident memory in MiB.
double ResidentMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// True when an A query for example.test to 192.0.2.1:53 (an address the
// adapter hijacks) is answered within 100 ms with a fake address.
bool HijackedAnswer() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  static const uint8_t kQuery[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'e', 'x', 'a', 'm', 'p',
                                   'l', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  uint8_t buf[512];
  bool ok = false;
  if (::sendto(fd, kQuery, sizeof kQuery, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof kQuery) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The answer's last four bytes: the A record's address, 198.18.x.y.
    ok = n >= static_cast<ssize_t>(sizeof kQuery) + 16 && buf[0] == 0x12 && buf[1] == 0x34 && buf[n - 4] == 198 &&
         buf[n - 3] == 18;
  }
  ::close(fd);
  return ok;
}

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

// range(0): 1 is system-proxy-only mode (until the mixed port accepts), 0 is
// TUN mode (until the first hijacked DNS answer).
void BM_AppSwitchOn(benchmark::State& state) {
  const bool sys_proxy = state.range(0) == 1;
  if (!sys_proxy && !g_topo) {
    state.SkipWithError(("TUN mode: " + g_setup_error).c_str());
    return;
  }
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
  // GLib keeps the first settings folder for the process: one for all runs.
  static const core::test::TempDir settings_home;
  ::setenv("XDG_CONFIG_HOME", settings_home.Path().c_str(), 1);
  std::filesystem::create_directories(settings_home.Path() + "/glib-2.0/settings");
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
  app.SetOnlySysProxy(sys_proxy);
  double rss = 0;
  for (auto _ : state) {
    app.UpdateVpnStatus(false);
    const auto start = Clock::now();
    app.UpdateVpnStatus(true);
    if (!app.IsStart()) {
      state.SkipWithError("switch failed");
      break;
    }
    while (!(sys_proxy ? core::test::AcceptsTcp(kMixedPort) : HijackedAnswer())) {
      if (Clock::now() - start > 30s) {
        state.SkipWithError(sys_proxy ? "mixed port never accepted" : "no hijacked DNS answer");
        break;
      }
      std::this_thread::sleep_for(100us);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    rss = ResidentMiB();
  }
  state.counters["rss_MiB"] = rss;
  app.UpdateVpnStatus(false);
  app.shutdown();
}
BENCHMARK(BM_AppSwitchOn)->Arg(1)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Name("BM_AppSwitchOnToMixedAccepting/again");
BENCHMARK(BM_AppSwitchOn)->Arg(0)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Name("BM_AppSwitchOnToHijackedDNS/again");

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The fixed ports and TUN mode's routes in namespaces of our own, made
  // before any thread exists; never the machine's own.
  g_topo = core::test::TwoNamespaces::MakeInFreshNamespaces(&g_setup_error);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // What Shutdown leaves running (DNS server, provider timers) must not race
  // static destructors: leave as the runner does.
  std::fflush(stdout);
  std::_Exit(0);
}
