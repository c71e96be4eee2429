#include "core/common/pcre/regexp.h"

#include <gtest/gtest.h>

#include <string>

namespace core::pcre {
namespace {

TEST(Regexp, SearchesLikeTheFilterDialect) {
  struct Case {
    std::string pattern, text;
    bool match;
  };
  const Case cases[] = {
      {"HK", "香港 HK 01", true},           // found anywhere
      {"hk", "香港 HK 01", false},          // case-sensitive by default
      {"(?i)hk", "香港 HK 01", true},       // inline option
      {"^(?!.*JP).*$", "HK 01", true},      // lookahead
      {"^(?!.*JP).*$", "JP 01", false},
      {"(?<=US-)\\d+", "US-12", true},      // lookbehind
      {"^\\w+$", "香港", true},             // \w takes letters of any script
      {"(?<n>a)\\k<n>", "xaay", true},      // named group and back reference
      {"", "anything", true},               // the empty pattern matches every name
      {"🇭🇰", "🇭🇰 Hong Kong", true},
      {"^.$", "港", true},                  // one code point, not one byte
  };
  for (const Case& c : cases) {
    Result<RegexpPtr> re = Regexp::Compile(c.pattern);
    ASSERT_TRUE(re.ok()) << c.pattern << ": " << re.error().Message();
    EXPECT_EQ((*re)->MatchString(c.text), c.match) << c.pattern << " on " << c.text;
    EXPECT_EQ((*re)->String(), c.pattern);
  }
}

TEST(Regexp, CompileErrorsAndBadInput) {
  Result<RegexpPtr> bad = Regexp::Compile("(HK");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("(HK"), std::string::npos) << bad.error().Message();
  EXPECT_FALSE(Regexp::Compile("[a-").ok());

  // A name with invalid UTF-8 is searched, not rejected.
  Result<RegexpPtr> re = Regexp::Compile("HK");
  ASSERT_TRUE(re.ok());
  EXPECT_TRUE((*re)->MatchString(std::string("\xff\xfe HK")));
  EXPECT_FALSE((*re)->MatchString(std::string("\xff\xfe JP")));
}

TEST(Regexp, CatastrophicPatternGivesUpAsNoMatch) {
  Result<RegexpPtr> re = Regexp::Compile("^(\\w+\\s?)*$");
  ASSERT_TRUE(re.ok());
  EXPECT_TRUE((*re)->MatchString(std::string(30, 'a')));
  // Exponential backtracking (2^60 paths): without the match limit this
  // search would not end within the test's timeout.
  EXPECT_FALSE((*re)->MatchString(std::string(60, 'a') + "!"));
}

}  // namespace
}  // namespace core::pcre
