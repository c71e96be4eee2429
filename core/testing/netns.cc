#include "core/testing/netns.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/require.h"

namespace core::test {

void RunChildTests(int unshare_flags, const std::string& filter, const std::string& child_env,
                   const std::function<bool()>& prepare) {
  if (!RequireRoot("to make namespaces for " + filter)) return;
  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls are allowed (other threads may hold locks).
  std::vector<std::string> env_text = {child_env + "=1"};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter_arg = "--gtest_filter=" + filter;
  char* argv[] = {exe.data(), filter_arg.data(), nullptr};
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(unshare_flags) != 0) _exit(kChildRefused);
    if (prepare && !prepare()) _exit(kChildRefused);
    execve(exe.c_str(), argv, envp.data());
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

}  // namespace core::test
