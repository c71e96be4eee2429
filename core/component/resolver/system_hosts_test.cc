// The system resolver against a hosts file this test controls: a child
// process in private mount and network namespaces sees a temporary file
// mounted over the system's hosts file, and no network but its own loopback.
// Needs root (CI runs as root); skipped otherwise.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/component/resolver/resolver.h"
#include "core/testing/peer.h"

namespace core::resolver {
namespace {

constexpr const char* kChildEnv = "CORE_RESOLVER_HOSTS_CHILD";

TEST(SystemHosts, ResolvesFromTheControlledFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a mount and network namespace";
  test::TempDir dir;
  const std::string hosts = dir.Write("hosts",
                                      "127.0.0.1 localhost\n"
                                      "10.11.12.13 alpha.test\n"
                                      "fd00::13 alpha.test\n"
                                      "10.11.12.14 beta.test\n");
  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls are allowed (other threads may hold locks).
  std::vector<std::string> env_text;
  env_text.push_back(kChildEnv);
  env_text.back() += "=1";
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char exe[] = "/proc/self/exe";
  char filter[] = "--gtest_filter=SystemHostsChild.*";
  char* argv[] = {exe, filter, nullptr};
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) _exit(77);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) _exit(77);
    execve(exe, argv, envp.data());
    _exit(78);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the kernel refused the namespaces or the bind mount";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (see its output above)";
}

TEST(SystemHostsChild, Lookups) {
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "runs only inside the namespaces made by SystemHosts";
  auto text = [](int family, const char* host) {
    auto r = BlockOn(LookupSystem(Context::Background(), host, family));
    if (!r.ok()) return "error: " + r.error().Message();
    std::string s;
    for (auto& ip : *r) s += (s.empty() ? "" : ",") + ip.String();
    return s;
  };
  EXPECT_EQ(text(4, "alpha.test"), "10.11.12.13");
  EXPECT_EQ(text(6, "alpha.test"), "fd00::13");
  EXPECT_EQ(text(4, "beta.test"), "10.11.12.14");
  // Not in the file, and no name server is reachable from here.
  EXPECT_TRUE(text(4, "gamma.test").starts_with("error: ")) << text(4, "gamma.test");
  // The front end reaches it as its last step.
  DisableIPv6.Store(true);
  auto ip = BlockOn(ResolveIP(Context::Background(), "alpha.test"));
  ASSERT_TRUE(ip.ok()) << ip.error().Message();
  EXPECT_EQ(ip->String(), "10.11.12.13");
}

}  // namespace
}  // namespace core::resolver
