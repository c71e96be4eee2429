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

#include <functional>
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

}  // namespace core::test
