// Tests that need namespaces of their own (network, mount) run part of their
// checks in a child copy of the test binary: the parent forks, the child
// enters new namespaces, optionally prepares them, and re-executes the binary
// with a filter that selects the child's tests and an environment variable
// that lets them run. Needs root; outside CI a refusal skips, under CI it
// fails (see require.h).
//
// The child's suite ends in "NamespaceChild" and its test names the parent:
// these are the only tests that skip under CI (run alone, outside the parent).
//
//   TEST(Thing, InANamespace) { RunChildTests(CLONE_NEWNET, "ThingNamespaceChild.*", kEnv); }
//   TEST(ThingNamespaceChild, RunByInANamespace) {
//     if (!IsChild(kEnv)) GTEST_SKIP() << "runs only inside the namespace made by Thing.InANamespace";
//     ...  // std::exit(kChildRefused) when the namespace cannot be set up
//   }
#pragma once

#include <sched.h>

#include <functional>
#include <memory>
#include <string>

namespace core::test {

// The exit status of a child that could not set up its namespaces.
constexpr int kChildRefused = 77;

// Runs the child and records the outcome on the current test: a skip (a
// failure under CI) when not root or when the kernel refused the namespaces
// (status kChildRefused), a failure when the child's tests failed. `prepare`
// runs in the child after unshare and before exec; it may only make
// async-signal-safe calls (the parent may have other threads) and returns
// false when the kernel refused something.
void RunChildTests(int unshare_flags, const std::string& filter, const std::string& child_env,
                   const std::function<bool()>& prepare = {});

// True in the child made by RunChildTests with this child_env.
bool IsChild(const std::string& child_env);

// True when this process may be in the machine's own network namespace:
// it shares PID 1's, or (PID 1's being hidden) it is the kernel's initial one
// or its parent's. Tests that change routes or rules refuse to run there.
bool InInitialNetworkNamespace();

// The flags a child needs for TwoNamespaces (its own network and mounts).
constexpr int kTwoNamespaceFlags = CLONE_NEWNET | CLONE_NEWNS;

// Two network namespaces joined by a veth pair, made inside a child of
// RunChildTests(kTwoNamespaceFlags, ...):
// - A is the child's own namespace (the adapter side): link "va0" with
//   10.200.0.1/24 and fd00:200::1/64, default routes via B.
// - B is a named namespace (the peer side): link "vb0" with 10.200.0.2/24 and
//   fd00:200::2/64, and on its loopback the far addresses 10.201.0.1 and
//   fd00:201::1, which A reaches only through its default routes. B has no
//   default route, does not forward and answers ARP only for the addresses
//   of the link asked on.
// Names under /run/netns live on a tmpfs of the child's own mount namespace,
// so nothing is left on the machine even when the child is killed.
class TwoNamespaces {
 public:
  // Null (with the reason in why) when the kernel or ip refused something,
  // or when called in the machine's own namespace.
  static std::unique_ptr<TwoNamespaces> Make(std::string* why);
  // For a benchmark's process, before any thread exists: moves it into new
  // network and mount namespaces and makes the pair there. Null with "needs
  // root", "the kernel refused new namespaces" or Make's reason.
  static std::unique_ptr<TwoNamespaces> MakeInFreshNamespaces(std::string* why);
  ~TwoNamespaces();
  TwoNamespaces(const TwoNamespaces&) = delete;
  TwoNamespaces& operator=(const TwoNamespaces&) = delete;

  const std::string& B() const { return b_; }
  // The shell command that runs command inside B.
  std::string InB(const std::string& command) const;
  // Runs fn on a thread that entered B, and waits for it. Sockets fn opens
  // stay in B.
  void RunInB(const std::function<void()>& fn) const;
  // A second veth pair "va1" (10.202.0.1/24) - "vb1" (10.202.0.2/24), for
  // moving A's default route; false when refused.
  bool AddSecondLink(std::string* why);

 private:
  TwoNamespaces() = default;
  std::string b_;
};

}  // namespace core::test
