/*
 * Runs the requirement checks with the CI variable forced to a chosen value and with gtest's
 * results diverted into an array, so that an expected skip or failure does not become the result
 * of the running test. One helper sets and restores the variable, another reduces what was
 * recorded to an outcome and its text. The variable must be set before the check runs, because it
 * is read again on every call.
 */
#include "core/testing/require.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace core::test {
namespace {

// Sets CI for one scope and puts the old value back.
class ScopedCI {
 public:
  explicit ScopedCI(const char* value) {
    // The value is copied because setenv may invalidate the pointer getenv returned. When CI was
    // unset, old_ stays empty and the destructor unsets it again instead of leaving an empty
    // string behind.
    if (const char* old = std::getenv("CI")) old_ = old;
    if (value) {
      setenv("CI", value, 1);
    } else {
      unsetenv("CI");
    }
  }
  ~ScopedCI() {
    if (old_) {
      setenv("CI", old_->c_str(), 1);
    } else {
      unsetenv("CI");
    }
  }

 private:
  std::optional<std::string> old_;
};

enum class Outcome { kRuns, kSkips, kFails };

// What one requirement records, with results captured instead of reported.
Outcome Check(const std::function<bool()>& require, std::string* message) {
  ::testing::TestPartResultArray results;
  bool ok;
  {
    ::testing::ScopedFakeTestPartResultReporter capture(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    ok = require();
  }
  // The capture ended with the block above, so these expectations report to the running test and
  // not into results.
  if (results.size() == 0) {
    EXPECT_TRUE(ok);
    return Outcome::kRuns;
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(results.size(), 1);
  *message = results.GetTestPartResult(0).message();
  return results.GetTestPartResult(0).skipped() ? Outcome::kSkips : Outcome::kFails;
}

TEST(Require, MissingRequirementSkipsOutsideCIAndFailsUnderIt) {
  const auto missing_peer = [] { return RequirePeer("quorl-no-such-peer", "quorl-peer-pkg"); };
  const auto present_peer = [] { return RequirePeer("sh"); };
  const auto missing_feature = [] { return Require(false, "a feature this machine lacks"); };
  struct Case {
    const char* ci;  // nullptr: unset
    std::function<bool()> require;
    Outcome want;
    const char* want_text;
  } cases[] = {
      {nullptr, missing_peer, Outcome::kSkips, "quorl-no-such-peer is not installed (Debian package quorl-peer-pkg)"},
      {"", missing_peer, Outcome::kSkips, "quorl-no-such-peer"},
      {"false", missing_peer, Outcome::kSkips, "quorl-no-such-peer"},
      {"0", missing_feature, Outcome::kSkips, "needs a feature this machine lacks"},
      {"true", missing_peer, Outcome::kFails, "quorl-no-such-peer is not installed"},
      {"1", missing_feature, Outcome::kFails, "needs a feature this machine lacks"},
      {"true", present_peer, Outcome::kRuns, ""},
      {nullptr, present_peer, Outcome::kRuns, ""},
      {"true", [] { return Require(true, "x"); }, Outcome::kRuns, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("CI=") + (c.ci ? c.ci : "(unset)") + " want " + c.want_text);
    ScopedCI ci(c.ci);
    std::string message;
    EXPECT_EQ(Check(c.require, &message), c.want);
    EXPECT_NE(message.find(c.want_text), std::string::npos) << message;
    if (c.want == Outcome::kFails) {
      EXPECT_NE(message.find("CI"), std::string::npos) << message;
    }
  }
}

TEST(Require, RootDependsOnTheUser) {
  ScopedCI ci("true");
  std::string message;
  const Outcome got = Check([] { return RequireRoot("to make a namespace"); }, &message);
  // Both branches are needed because the outcome depends on who runs the test: root meets the
  // requirement, and any other user gets a failure, not a skip, since CI is forced to true.
  if (::geteuid() == 0) {
    EXPECT_EQ(got, Outcome::kRuns);
  } else {
    EXPECT_EQ(got, Outcome::kFails);
    EXPECT_NE(message.find("needs root to make a namespace"), std::string::npos) << message;
  }
}

// The macros return from the test body at once.
void MacroBody(bool* after) {
  REQUIRE_ENV(false, "nothing");
  *after = true;
}

TEST(Require, MacroReturnsFromTheBody) {
  ScopedCI ci(nullptr);
  bool after = false;
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter capture(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // The skip lands in results, so this test itself goes on and can check that the assignment
    // after the macro was not reached.
    MacroBody(&after);
  }
  EXPECT_FALSE(after);
  ASSERT_EQ(results.size(), 1);
  EXPECT_TRUE(results.GetTestPartResult(0).skipped());
}

}  // namespace
}  // namespace core::test
