// The core runner for scripts, end-to-end tests and benchmarks: prepares the
// process as the desktop application does, starts the core with one
// configuration file, and shuts it down on SIGINT or SIGTERM.
//
//   quorl-runner [-d DIR] CONFIG.yaml
//
// The log goes to proxy.log and the core's data to config/ in DIR (default:
// beside this executable). Exit status 0 after a clean shutdown, 1 when the
// configuration is refused, 2 on a usage error.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>


#include "core/common/runtime.h"
#include "core/common/task_group.h"
#include "core/hub/executor/executor.h"
#include "core/lib/lib.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: quorl-runner [-d DIR] CONFIG.yaml\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, file;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-d") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else if (argv[i][0] == '-' || !file.empty()) {
      return Usage();
    } else {
      file = argv[i];
    }
  }
  if (file.empty()) return Usage();
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "quorl-runner: cannot read %s\n", file.c_str());
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();

  // Blocked before the runtime starts its threads, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (dir.empty()) {
    core::lib::InitConfig();
  } else {
    core::lib::InitConfigIn(dir);
  }
  if (!core::lib::StartProxy(text.str())) {
    std::fprintf(stderr, "quorl-runner: the configuration was refused (see proxy.log)\n");
    std::fflush(stdout);
    std::_Exit(1);
  }
  int sig = 0;
  sigwait(&stop, &sig);

  core::BlockOn(core::hub::executor::Shutdown());
  // Handlers of accepted connections and the apply itself are process tasks:
  // end them before exit, or they meet destroyed globals.
  if (!core::BlockOn(core::EndProcessTasks(std::chrono::seconds(10)))) {
    std::fprintf(stderr, "quorl-runner: tasks still running at exit\n");
  }
  // What Shutdown leaves in place (DNS server, provider timers, the tunnel)
  // keeps running on the runtime's threads, which no static destructor may
  // race: leave without running them.
  std::fflush(stdout);
  std::_Exit(0);
}
