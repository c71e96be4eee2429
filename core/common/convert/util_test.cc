/*
 * Checks the shape of generated host names over many random draws, when SetUserAgent fills in a
 * header and when it leaves it alone, and the form of the table it draws from.
 */
#include "core/common/convert/util.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "core/common/convert/user_agents.h"

namespace core::convert {
namespace {

TEST(ConvertTest, RandHostShape) {
  std::set<std::string> hosts;
  for (int i = 0; i < 500; ++i) {
    const std::string h = RandHost();
    // Asserted rather than expected, since the suffix must not be empty when front() is called on
    // it below.
    ASSERT_GT(h.size(), 17u) << h;
    const std::string label = h.substr(0, 17);
    const std::string suffix = h.substr(17);
    EXPECT_EQ(label.substr(3, 3), "---") << h;
    EXPECT_EQ(label[8], '-') << h;
    // The label is 3 characters, "---", 2 characters, "-" and 8 characters, so these 13 positions
    // are the random ones.
    for (int p : {0, 1, 2, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16}) {
      EXPECT_TRUE(std::islower(static_cast<unsigned char>(label[p])) || std::isdigit(static_cast<unsigned char>(label[p])))
          << h;
    }
    EXPECT_TRUE(suffix.front() == '.' || suffix.front() == '-') << h;
    EXPECT_TRUE(std::none_of(h.begin(), h.end(), [](unsigned char c) { return std::isupper(c) || c == '_'; })) << h;
    hosts.insert(h);
  }
  EXPECT_GT(hosts.size(), 490u);  // random labels
}

TEST(ConvertTest, SetUserAgent) {
  const std::set<std::string_view> table(kUserAgents.begin(), kUserAgents.end());

  Header kept{{"User-Agent", {"curl/8.0"}}};
  SetUserAgent(kept);
  EXPECT_EQ(kept["User-Agent"], std::vector<std::string>{"curl/8.0"});

  // No headers at all, an empty first value, a name without values, and an unrelated header.
  Header cases[] = {{}, {{"User-Agent", {""}}}, {{"User-Agent", {}}}, {{"Host", {"example.com"}}}};
  for (auto& h : cases) {
    SetUserAgent(h);
    ASSERT_EQ(h["User-Agent"].size(), 1u);
    EXPECT_TRUE(table.count(h["User-Agent"][0]));
  }
}

TEST(ConvertTest, UserAgentTableForm) {
  const std::set<std::string_view> unique(kUserAgents.begin(), kUserAgents.end());
  // The set drops duplicates, so equal sizes mean that the entries are all distinct.
  EXPECT_EQ(unique.size(), kUserAgents.size());
  int windows = 0;
  for (std::string_view ua : kUserAgents) {
    EXPECT_GE(ua.size(), 93u) << ua;
    EXPECT_LE(ua.size(), 164u) << ua;
    EXPECT_TRUE(ua.starts_with("Mozilla/5.0 (")) << ua;
    EXPECT_NE(ua.find(" Chrome/"), std::string_view::npos) << ua;
    windows += ua.find("Windows NT") != std::string_view::npos;
  }
  // More than half of the 250 entries.
  EXPECT_GT(windows, 125);
}

}  // namespace
}  // namespace core::convert
