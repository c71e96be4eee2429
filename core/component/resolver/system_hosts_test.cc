// The system resolver against a hosts file this test controls: a child
// process in private mount and network namespaces sees a temporary file
// mounted over the system's hosts file, and no network but its own loopback.
// Needs root: skipped otherwise, and a failure under CI (which runs as root).
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/component/resolver/resolver.h"
#include "core/testing/netns.h"
#include "core/testing/peer.h"

namespace core::resolver {
namespace {

constexpr const char* kChildEnv = "CORE_RESOLVER_HOSTS_CHILD";

TEST(SystemHosts, ResolvesFromTheControlledFile) {
  test::TempDir dir;
  const std::string hosts = dir.Write("hosts",
                                      "127.0.0.1 localhost\n"
                                      "10.11.12.13 alpha.test\n"
                                      "fd00::13 alpha.test\n"
                                      "10.11.12.14 beta.test\n");
  // In the child, after unshare: syscalls only.
  const char* hosts_path = hosts.c_str();
  test::RunChildTests(CLONE_NEWNS | CLONE_NEWNET, "SystemHostsNamespaceChild.*", kChildEnv, [hosts_path] {
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(hosts_path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  });
}

// The child entry point: SystemHosts.ResolvesFromTheControlledFile runs it
// inside the namespaces it makes; run on its own it skips, also under CI.
TEST(SystemHostsNamespaceChild, RunByResolvesFromTheControlledFile) {
  if (!test::IsChild(kChildEnv)) {
    GTEST_SKIP() << "runs only inside the namespaces made by SystemHosts.ResolvesFromTheControlledFile";
  }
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
