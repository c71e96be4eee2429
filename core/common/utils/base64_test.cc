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
    std::string appended = "key:";  // appending keeps what the text held
    AppendBase64(appended, std::span(reinterpret_cast<const uint8_t*>(c.plain.data()), c.plain.size()));
    EXPECT_EQ(appended, "key:" + std::string(c.padded));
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

// Wrapped and cut text: line breaks are skipped, and a fault keeps the
// bytes of the whole groups before it.
TEST(Base64, PrefixDecodingSkipsLineBreaksAndKeepsWholeGroups) {
  struct Case {
    std::string_view in;
    Base64Encoding enc;
    std::string_view bytes;
    bool ok;
  };
  for (const Case& c : {
           Case{"Zm9v\r\nYmFy", kStdEncoding, "foobar", true},
           Case{"Zm\n9vYg==\n", kStdEncoding, "foob", true},
           Case{"Zm9vYg=\n=", kStdEncoding, "foob", true},
           Case{"Zm9vYg", kRawStdEncoding, "foob", true},
           Case{"Zm9vYmE", kRawURLEncoding, "fooba", true},
           Case{"", kRawStdEncoding, "", true},
           Case{"\n\r", kStdEncoding, "", true},
           Case{"Zm9vYg", kStdEncoding, "foo", false},      // padding missing
           Case{"Zm9vYg==", kRawStdEncoding, "foo", false},  // padding not expected
           Case{"Zm9vY", kRawStdEncoding, "foo", false},     // one character left over
           Case{"Zm9v*mFy", kStdEncoding, "foo", false},
           Case{"Zm9vYmFy-_", kStdEncoding, "foobar", false},
           Case{"Zm9vYh", kRawStdEncoding, "foo", false},    // stray bits
           Case{"Zm9vYg==Zg", kStdEncoding, "foob", false},  // data after the padding
           Case{"Zm9vY===", kStdEncoding, "foo", false},
           Case{"Zm9vYg=", kStdEncoding, "foo", false},
       }) {
    SCOPED_TRACE(c.in);
    const Base64Prefix r = DecodeBase64Prefix(c.in, c.enc);
    EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), c.bytes);
    EXPECT_EQ(r.ok, c.ok);
  }
}

// Wherever the strict decoder succeeds, the prefix decoder gives the same.
TEST(Base64, PrefixDecodingAgreesWithStrictDecoding) {
  for (Base64Encoding enc : {kStdEncoding, kRawStdEncoding, kURLEncoding, kRawURLEncoding}) {
    for (size_t len = 0; len < 12; ++len) {
      std::vector<uint8_t> plain(len);
      for (size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(0xf0 + i * 7);
      const std::string text = EncodeBase64(plain, enc);
      const Base64Prefix r = DecodeBase64Prefix(text, enc);
      EXPECT_TRUE(r.ok) << text;
      EXPECT_EQ(r.bytes, plain) << text;
    }
  }
}

}  // namespace
}  // namespace core::utils
