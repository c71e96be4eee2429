#include "core/common/utils/base64.h"

#include <gtest/gtest.h>

namespace core::utils {
namespace {

std::string Text(const std::optional<std::vector<uint8_t>>& b) { return b ? std::string(b->begin(), b->end()) : "<none>"; }

// RFC 4648 section 10 vectors, in every alphabet and padding form.
TEST(Base64, RoundTripsTheStandardVectors) {
  struct Case {
    std::string_view plain, padded;
  };
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}}) {
    SCOPED_TRACE(c.plain);
    std::string raw(c.padded.substr(0, c.padded.find('=')));
    EXPECT_EQ(EncodeBase64(c.plain), c.padded);
    EXPECT_EQ(EncodeBase64(c.plain, kRawURLEncoding), raw);
    EXPECT_EQ(Text(DecodeBase64(c.padded)), c.plain);
    EXPECT_EQ(Text(DecodeBase64(raw, kRawStdEncoding)), c.plain);
  }
}

TEST(Base64, AlphabetsDiffer) {
  const std::vector<uint8_t> b{0xfb, 0xff, 0xbf};
  EXPECT_EQ(EncodeBase64(b), "+/+/");
  EXPECT_EQ(EncodeBase64(b, kURLEncoding), "-_-_");
  EXPECT_EQ(DecodeBase64("-_-_", kURLEncoding), b);
  EXPECT_FALSE(DecodeBase64("-_-_", kStdEncoding));
  EXPECT_FALSE(DecodeBase64("+/+/", kRawURLEncoding));
}

TEST(Base64, RefusesMalformedInput) {
  struct Case {
    std::string_view in;
    Base64Encoding enc;
  };
  for (const Case& c : {
           Case{"Zg=", kStdEncoding},      // short of its padding
           Case{"Zg", kStdEncoding},       // padding expected
           Case{"Zg==", kRawStdEncoding},  // padding not expected
           Case{"Z===", kStdEncoding},     // one character cannot make a byte
           Case{"Z", kRawURLEncoding},
           Case{"Zm9=v", kRawStdEncoding},
           Case{"Zh==", kStdEncoding},  // stray bits in the last character
           Case{"Zm9v\n", kStdEncoding},
           Case{"Zm 9", kStdEncoding},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_FALSE(DecodeBase64(c.in, c.enc));
  }
}

}  // namespace
}  // namespace core::utils
