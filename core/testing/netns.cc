/*
 * Runs selected gtest cases in a forked, re-executed copy of the test binary inside new
 * namespaces, and builds a two-namespace network for such a process. RunChildTests unshares before
 * exec, so the new image starts inside the namespaces, and the exit status tells a refusal from a
 * failed check. TwoNamespaces::Make first turns down the machine's own network namespace, then
 * makes mounts private, and only then runs ip commands; each step relies on the one before. The
 * name in b_ is set once the second namespace exists, and both the commands run there and the
 * cleanup depend on it.
 */
#include "core/testing/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/testing/peer.h"
#include "core/testing/require.h"

namespace core::test {

void RunChildTests(int unshare_flags, const std::string& filter, const std::string& child_env,
                   const std::function<bool()>& prepare) {
  if (!RequireRoot("to make namespaces for " + filter)) return;
  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls are allowed (other threads may hold locks).
  std::vector<std::string> env_text = {child_env + "=1"};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  // Pointers are taken only once env_text is complete: growing that vector could move the strings
  // and leave the pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter_arg = "--gtest_filter=" + filter;
  char* argv[] = {exe.data(), filter_arg.data(), nullptr};
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would run
    // and flush a second time.
    if (unshare(unshare_flags) != 0) _exit(kChildRefused);
    if (prepare && !prepare()) _exit(kChildRefused);
    execve(exe.c_str(), argv, envp.data());
    // Reached only when execve failed. The status is 78, not 77, so the parent does not take it
    // for a refusal by the kernel.
    _exit(kChildRefused + 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  if (!Require(WEXITSTATUS(status) != kChildRefused, "namespaces, mounts and veth pairs from the kernel for " + filter))
    return;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (see its output above)";
}

bool IsChild(const std::string& child_env) { return std::getenv(child_env.c_str()) != nullptr; }

bool InInitialNetworkNamespace() {
  struct stat self {}, other {};
  if (stat("/proc/self/ns/net", &self) != 0) return true;  // unknown: assume the worst
  // An inode number is unique only within its device, so both must match for the two paths to mean
  // one namespace.
  if (stat("/proc/1/ns/net", &other) == 0) return self.st_ino == other.st_ino && self.st_dev == other.st_dev;
  // PID 1 hidden from us (a sandbox): the kernel's fixed number for the
  // initial namespace, and our parent's namespace, which a fresh one is not.
  constexpr ino_t kInitialNetInode = 0xEFFFFFF9U;
  if (self.st_ino == kInitialNetInode) return true;
  const std::string parent = fmt::format("/proc/{}/ns/net", getppid());
  // A parent that cannot be examined also counts as the initial namespace, so in doubt Make
  // refuses.
  return stat(parent.c_str(), &other) != 0 || (self.st_ino == other.st_ino && self.st_dev == other.st_dev);
}

namespace {

bool Run(const std::string& command, std::string* why) {
  // Error output joins the captured text, so that why carries the command's own message.
  CommandResult r = RunCommand(command + " 2>&1");
  if (r.exit_code == 0) return true;
  *why = fmt::format("{}: exit {}: {}", command, r.exit_code, r.out);
  return false;
}

}  // namespace

std::unique_ptr<TwoNamespaces> TwoNamespaces::MakeInFreshNamespaces(std::string* why) {
  if (geteuid() != 0) {
    *why = "needs root";
    return nullptr;
  }
  // unshare moves only the calling thread; threads started earlier would stay in the old network
  // namespace.
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    *why = "the kernel refused new namespaces";
    return nullptr;
  }
  return Make(why);
}

std::unique_ptr<TwoNamespaces> TwoNamespaces::Make(std::string* why) {
  if (InInitialNetworkNamespace()) {
    *why = "refusing to change routes in the machine's own network namespace";
    return nullptr;
  }
  // Mounts made from here on stay in this mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = "make the mount namespace private";
    return nullptr;
  }
  mkdir("/run/netns", 0755);  // may exist
  if (mount("tmpfs", "/run/netns", "tmpfs", 0, "size=1m") != 0) {
    *why = "mount a tmpfs on /run/netns";
    return nullptr;
  }
  std::unique_ptr<TwoNamespaces> t(new TwoNamespaces());
  const std::string b = fmt::format("quorl-b-{}", getpid());
  if (!Run("ip netns add " + b, why)) return nullptr;
  // From here on an early return destroys t and so deletes the namespace. Until then b_ is empty
  // and the destructor does nothing.
  t->b_ = b;
  // The empty command leaves just the prefix "ip netns exec <name> " with its trailing space,
  // which the {in_b} entries below put before their own command.
  const std::string in_b = t->InB("");
  // The order matters: the veth pair must exist before its ends get addresses, and A's default
  // routes come last because the kernel refuses a gateway it cannot reach over a link that is up.
  const char* commands[] = {
      "ip link set lo up",
      "ip link add va0 type veth peer name vb0 netns {b}",
      "ip addr add 10.200.0.1/24 dev va0",
      "ip -6 addr add fd00:200::1/64 dev va0 nodad",
      "ip link set va0 up",
      "{in_b}ip link set lo up",
      "{in_b}ip addr add 10.201.0.1/32 dev lo",
      "{in_b}ip -6 addr add fd00:201::1/128 dev lo",
      "{in_b}ip addr add 10.200.0.2/24 dev vb0",
      "{in_b}ip -6 addr add fd00:200::2/64 dev vb0 nodad",
      "{in_b}ip link set vb0 up",
      "{in_b}sysctl -qw net.ipv4.ip_forward=0 net.ipv6.conf.all.forwarding=0",
      // Like a router: no ARP answer for the far addresses (a socket bound
      // to a link whose route lookup failed asks for them on that link).
      "{in_b}sysctl -qw net.ipv4.conf.all.arp_ignore=1",
      "ip route add default via 10.200.0.2 dev va0",
      "ip -6 route add default via fd00:200::2 dev va0",
  };
  for (const char* c : commands) {
    if (!Run(fmt::format(fmt::runtime(c), fmt::arg("b", b), fmt::arg("in_b", in_b)), why)) return nullptr;
  }
  return t;
}

TwoNamespaces::~TwoNamespaces() {
  if (b_.empty()) return;
  (void)RunCommand("ip netns del " + b_ + " 2>&1");  // the veth pairs go with it
  // MNT_DETACH takes the mount out of the tree at once, even while something still uses it.
  umount2("/run/netns", MNT_DETACH);
}

std::string TwoNamespaces::InB(const std::string& command) const { return "ip netns exec " + b_ + " " + command; }

void TwoNamespaces::RunInB(const std::function<void()>& fn) const {
  // setns for a network namespace changes only the calling thread, so a short-lived thread enters
  // B while the caller stays in A. The join keeps the captured references valid for as long as fn
  // runs.
  std::thread t([&] {
    const int fd = open(("/run/netns/" + b_).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    // Never run fn outside B: it would act on A.
    if (entered) {
      fn();
    } else {
      ADD_FAILURE() << "could not enter namespace " << b_;
    }
  });
  t.join();
}

// The chain stops at the first command that fails, so why describes that one.
bool TwoNamespaces::AddSecondLink(std::string* why) {
  return Run(fmt::format("ip link add va1 type veth peer name vb1 netns {}", b_), why) &&
         Run("ip addr add 10.202.0.1/24 dev va1", why) && Run("ip link set va1 up", why) &&
         Run(InB("ip addr add 10.202.0.2/24 dev vb1"), why) && Run(InB("ip link set vb1 up"), why);
}

}  // namespace core::test
