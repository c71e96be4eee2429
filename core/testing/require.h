// What a test needs from the machine: peer programs, root, kernel features.
//
// Outside CI a missing requirement skips the test and says what is missing.
// Under CI (the CI environment variable set) it fails instead: CI installs
// every peer and runs as root, so a missing one means a broken install step,
// which must never pass as a skipped test.
//
//   TEST(Nginx, Serves) {
//     REQUIRE_PEER("nginx");
//     REQUIRE_ROOT("to make a network namespace");
//     REQUIRE_ENV(HaveIPv6Loopback(), "an IPv6 loopback address");
//     ...
//   }
#pragma once

#include <string>
#include <string_view>

namespace core::test {

// True when the CI environment variable is set to anything but "", "0" or
// "false".
bool InCI();

// Each returns true when the requirement holds. Otherwise it records a skip
// (or, under CI, a failure) naming what is missing and returns false: the
// caller returns at once (the REQUIRE_* macros do).
[[nodiscard]] bool RequirePeer(std::string_view program, std::string_view package = {});
[[nodiscard]] bool RequireRoot(std::string_view why);
// A kernel or machine feature: `have` false skips (fails under CI) with
// "needs <what>".
[[nodiscard]] bool Require(bool have, std::string_view what);

}  // namespace core::test

// In a test body, SetUp or a void helper: returns when the requirement is
// not met.
#define REQUIRE_PEER(...)                            \
  do {                                                   \
    if (!::core::test::RequirePeer(__VA_ARGS__)) return; \
  } while (0)
#define REQUIRE_ROOT(why)                         \
  do {                                            \
    if (!::core::test::RequireRoot(why)) return;  \
  } while (0)
#define REQUIRE_ENV(have, what) \
  do {                                                  \
    if (!::core::test::Require((have), (what))) return; \
  } while (0)
