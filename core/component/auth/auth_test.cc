/*
 * Builds authenticators from short user lists and checks the null result, the listed names and the
 * outcome of Verify.
 */
#include "core/component/auth/auth.h"

#include <gtest/gtest.h>

namespace core::auth {
namespace {

TEST(AuthenticatorTest, EmptyListMeansNoAuthentication) { EXPECT_EQ(NewAuthenticator({}), nullptr); }

TEST(AuthenticatorTest, LaterEntryWinsAndNamesAreDistinct) {
  auto a = NewAuthenticator({{"alice", "one"}, {"bob", ""}, {"alice", "two"}});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"alice", "bob"}));
  // "tw" and "two!" fail on length, "one" has the right length but was replaced, and "Alice" shows
  // that names are case-sensitive.
  struct Case {
    std::string user, pass;
    bool ok;
  } cases[] = {{"alice", "two", true}, {"alice", "one", false}, {"alice", "tw", false}, {"alice", "two!", false},
               {"bob", "", true},      {"bob", "x", false},     {"carol", "", false},   {"Alice", "two", false}};
  for (const auto& c : cases) EXPECT_EQ(a->Verify(c.user, c.pass), c.ok) << c.user << "/" << c.pass;
}

}  // namespace
}  // namespace core::auth
