// The core runner for scripts, end-to-end tests and benchmarks: prepares the
// process as the desktop application does, starts the core with one
// configuration file, and shuts it down on SIGINT or SIGTERM.
//
//   quorl-runner [-d DIR] CONFIG.yaml
//
// The log goes to proxy.log and the core's data to config/ in DIR (default:
// beside this executable). Exit status 0 after a clean shutdown (also when
// stopped before the configuration was applied), 1 when the configuration is
// refused, 2 on a usage error, 3 when a listener the configuration asks for
// could not start (its error line goes to standard error as well).
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "core/common/runtime.h"
#include "core/common/task_group.h"
#include "core/hub/executor/executor.h"
#include "core/lib/lib.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: quorl-runner [-d DIR] CONFIG.yaml\n");
  return 2;
}

// A stop asked for by SIGINT or SIGTERM. While the configuration is being
// parsed nothing runs that needs shutting down, so a stop then ends the
// process at once instead of after the parse.
struct Stop {
  std::mutex mu;
  std::condition_variable cv;
  bool starting = true;
  bool requested = false;
};

Stop& StopState() {
  static Stop* s = new Stop();  // read by the signal thread until _Exit
  return *s;
}

void WaitForStop(sigset_t signals) {
  int sig = 0;
  sigwait(&signals, &sig);
  Stop& s = StopState();
  std::lock_guard lock(s.mu);
  if (s.starting) {
    std::fprintf(stderr, "quorl-runner: stopped before the configuration was applied\n");
    std::fflush(stdout);  // the log
    std::_Exit(0);
  }
  s.requested = true;
  s.cv.notify_all();
}

bool StopRequested() {
  Stop& s = StopState();
  std::lock_guard lock(s.mu);
  return s.requested;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked first, before any thread exists, so only sigwait sees them; one
  // that comes early stays pending until the waiting thread takes it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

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

  // Never joined: every way out of here is _Exit.
  std::thread signals(WaitForStop, stop);
  signals.detach();

  if (dir.empty()) {
    core::lib::InitConfig();
  } else {
    core::lib::InitConfigIn(dir);
  }
  const bool started = core::lib::StartProxy(text.str());
  {
    Stop& s = StopState();
    std::lock_guard lock(s.mu);
    if (!started) {
      std::fprintf(stderr, "quorl-runner: the configuration was refused (see proxy.log)\n");
      std::fflush(stdout);
      std::_Exit(1);
    }
    s.starting = false;
  }

  // Until the listeners are up (or could not be) or a stop comes.
  int status = 0;
  std::optional<std::vector<std::string>> failed;
  while (!failed && !StopRequested()) failed = core::lib::FailedListeners(std::chrono::milliseconds(100));
  if (failed && !failed->empty()) {
    for (const std::string& line : *failed) std::fprintf(stderr, "quorl-runner: %s\n", line.c_str());
    status = 3;
  } else {
    Stop& s = StopState();
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.requested; });
  }

  core::BlockOn(core::hub::executor::Shutdown());
  // Handlers of accepted connections and the apply itself are process tasks:
  // end them before exit, or they meet destroyed globals.
  if (!core::BlockOn(core::EndProcessTasks(std::chrono::seconds(10)))) {
    std::fprintf(stderr, "quorl-runner: tasks still running at exit\n");
  }
  // Policy rules of a TUN adapter outlive the process: never leave them.
  (void)core::lib::CleanupBeforeExit();  // a failure is logged
  // What Shutdown leaves in place (DNS server, provider timers, the tunnel)
  // keeps running on the runtime's threads, which no static destructor may
  // race: leave without running them.
  std::fflush(stdout);
  std::_Exit(status);
}
