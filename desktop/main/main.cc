// The desktop application's process: one instance per user, the core's log
// and data beside the executable, the store, the window until it is quit,
// then the system proxy switched off.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "core/lib/lib.h"
#include "core/log/log.h"
#include "desktop/app/app.h"
#include "desktop/constant/paths.h"
#include "desktop/constant/proxy.h"
#include "desktop/constant/service.h"
#include "desktop/main/single_instance.h"
#include "desktop/main/window.h"

namespace {

// TUN mode opens /dev/net/tun and sets routes: CAP_NET_ADMIN in the
// effective set (raised as an ambient capability by the launcher, see the
// README, or root).
bool HasNetAdmin() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
    return (caps >> 12) & 1;  // CAP_NET_ADMIN
  }
  return false;
}

// The capability stays with this process (the TUN adapter opens here) but
// is not handed to the programs it starts: the web view's process and its
// sandbox (bubblewrap refuses to start with capabilities it was not given as
// a setuid program), or the browser an address opens in.
void KeepCapabilitiesToItself() {
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  for (auto& d : data) d.inheritable = 0;
  (void)::syscall(SYS_capset, &header, data);
}

[[noreturn]] void Leave(int status) {
  // Policy rules of a TUN adapter outlive the process: never leave them.
  (void)core::lib::CleanupBeforeExit();
  std::fflush(stdout);
  std::fflush(stderr);
  // What the core leaves running (its runtime's threads) must not race the
  // static destructors.
  std::_Exit(status);
}

}  // namespace

int main() {
  namespace constant = desktop::constant;
  namespace dm = desktop::main;

  // Before anything touches the log file or the store.
  dm::SingleInstance::Role role;
  std::unique_ptr<dm::SingleInstance> instance = dm::SingleInstance::Acquire(dm::InstanceName(), &role);
  if (role == dm::SingleInstance::Role::kSecond) Leave(0);

  core::lib::InitConfig();
  std::printf("Morvanex for win version: %s\n", std::string(constant::kAppVersion).c_str());
  std::fflush(stdout);
  KeepCapabilitiesToItself();
  if (!HasNetAdmin())
    core::log::Println(core::log::LogLevel::Warning,
                       "CAP_NET_ADMIN is missing: TUN mode cannot open its adapter (system-proxy-only mode works)");

  const constant::Paths& paths = constant::DataPaths();
  {
    std::unique_ptr<desktop::app::Core> core = desktop::app::MakeLibCore();
    std::unique_ptr<desktop::app::Service> service = desktop::app::MakeClientService(constant::DefaultServiceOptions());
    // The window outlives the application object: the tray's worker may
    // still report to the page runtime while the application ends.
    dm::Window window(paths, instance.get());
    desktop::app::App app(paths, *core, *service);
    app.InitConfig(paths.Store);
    const std::string error = window.Run(app);
    if (!error.empty()) core::log::Errorln("Error: {}", error);
  }
  (void)constant::DisableProxy();
  Leave(0);
}
