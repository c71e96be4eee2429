/*
 * Checks what a test needs from the machine and records a gtest result when it is missing. A check
 * that fails builds a message and passes it to one helper, which picks a skip or a failure from
 * the CI variable and returns false.
 */
#include "core/testing/require.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/testing/peer.h"

namespace core::test {
namespace {

bool Missing(const std::string& what) {
  if (InCI()) {
    // FAIL and GTEST_SKIP expand to a plain return, which a bool function cannot hold, so each
    // runs inside a void lambda.
    [&] { FAIL() << what << " (CI must provide it, so this is a failure, not a skip)"; }();
  } else {
    [&] { GTEST_SKIP() << what; }();
  }
  return false;
}

}  // namespace

bool InCI() {
  const char* v = std::getenv("CI");
  if (v == nullptr) return false;
  const std::string_view s(v);
  return !(s.empty() || s == "0" || s == "false");
}

bool RequirePeer(std::string_view program, std::string_view package) {
  if (HaveProgram(std::string(program))) return true;
  std::string what = "peer program " + std::string(program) + " is not installed";
  if (!package.empty()) what += " (Debian package " + std::string(package) + ")";
  return Missing(what);
}

bool RequireRoot(std::string_view why) {
  if (::geteuid() == 0) return true;
  return Missing("needs root " + std::string(why));
}

bool Require(bool have, std::string_view what) {
  if (have) return true;
  return Missing("needs " + std::string(what));
}

}  // namespace core::test
