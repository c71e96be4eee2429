/*
 * Checks UUID parsing, printing and the version 4, 5 and 6 generators through their public
 * functions. Version 5 and the parser are compared with fixed texts, since their results depend on
 * the input alone. Versions 4 and 6 differ from call to call, so the tests look at their marker
 * bits, distinctness, order and closeness to the clock.
 */
#include "core/common/utils/uuid.h"

#include <chrono>
#include <set>

#include <gtest/gtest.h>

namespace core::utils {
namespace {

// Parses a text expected to be valid. On failure it records the error and returns the nil UUID, so
// the calling test goes on instead of reading a missing value.
UUID Must(std::string_view text) {
  auto u = UUID::FromString(text);
  EXPECT_TRUE(u.ok()) << text;
  return u.ok() ? *u : UUID();
}

TEST(UUIDTest, V5KnownVectors) {
  const UUID dns = Must("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  const UUID url = Must("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  struct Case {
    UUID ns;
    std::string_view name;
    std::string_view want;
  } cases[] = {
      {dns, "www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
      {url, "https://example.org/a", "77980eae-c343-5b01-9823-eb6ac1da021f"},
      {UUID(), "my-user-id", "602ddf59-7eb1-54bc-8efe-4c15edbc5447"},
      {UUID(), "", "e129f27c-5103-5c5c-844b-cdf0a15e160d"},
  };
  for (const auto& c : cases) {
    UUID u = NewUUIDV5(c.ns, c.name);
    EXPECT_EQ(u.String(), c.want) << c.name;
    EXPECT_EQ(u.Version(), 5);
  }
}

TEST(UUIDTest, TextForms) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  const std::string_view accepted[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "6ba7b8109dad11d180b400c04fd430c8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "{6ba7b8109dad11d180b400c04fd430c8}",
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "urn:uuid:6ba7b8109dad11d180b400c04fd430c8",
  };
  for (auto text : accepted) {
    auto u = UUID::FromString(text);
    ASSERT_TRUE(u.ok()) << text;
    EXPECT_EQ(u->String(), canonical) << text;
  }
  // A 36-character text must have its first hyphen at index 8, where "6ba7b8109-dad..." has a 9.
  // The urn form with braces has 47 characters, a length no branch accepts, and the urn prefix is
  // matched in lower case only.
  const std::string_view rejected[] = {
      "",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c",     // 35 characters
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8a",   // 37 characters
      "6ba7b8109-dad-11d1-80b4-00c04fd430c8",    // hyphen in the wrong place
      "6ba7b810-9dad-11d1-80b4-00c04fd430cg",    // not hex
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8",   // unbalanced brace
      "urn:uuid:{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
  };
  for (auto text : rejected) EXPECT_FALSE(UUID::FromString(text).ok()) << text;
}

TEST(UUIDTest, UUIDMapParsesOrHashes) {
  auto parsed = UUIDMap("{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");

  // Not a UUID: the version 5 UUID of the text in the nil namespace, the same
  // in every run.
  auto mapped = UUIDMap("my-user-id");
  ASSERT_TRUE(mapped.ok());
  EXPECT_EQ(mapped->String(), "602ddf59-7eb1-54bc-8efe-4c15edbc5447");
  // One digit short, so parsing fails and the whole text is hashed as it stands.
  EXPECT_EQ(*UUIDMap("6ba7b810-9dad-11d1-80b4-00c04fd430c"), NewUUIDV5(UUID(), "6ba7b810-9dad-11d1-80b4-00c04fd430c"));
}

TEST(UUIDTest, V4IsRandomWithVersionAndVariant) {
  std::set<UUID> seen;
  for (int i = 0; i < 1000; ++i) {
    UUID u = NewUUIDV4();
    EXPECT_EQ(u.Version(), 4);
    EXPECT_EQ(u.Bytes()[8] & 0xc0, 0x80);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UUIDTest, V6IsTimeOrdered) {
  // 100 ns ticks since 1582-10-15, read back from the v6 layout.
  auto ticks = [](const UUID& u) {
    const auto& b = u.Bytes();
    uint64_t high = 0;
    for (int i = 0; i < 6; ++i) high = high << 8 | b[i];
    // The high nibble of byte 6 is the version, so it is masked off before the low 12 bits are
    // joined.
    return high << 12 | static_cast<uint64_t>(b[6] & 0x0f) << 8 | b[7];
  };
  const uint64_t now = 0x01b21dd213814000ULL +
                       std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count() / 100;
  UUID prev = NewUUIDV6();
  EXPECT_NEAR(static_cast<double>(ticks(prev)), static_cast<double>(now), 600e7);  // within 10 minutes
  // The node id and clock sequence stay the same within a process, so the timestamp alone decides
  // the order.
  for (int i = 0; i < 1000; ++i) {
    UUID u = NewUUIDV6();
    EXPECT_EQ(u.Version(), 6);
    EXPECT_EQ(u.Bytes()[8] & 0xc0, 0x80);
    EXPECT_LT(prev, u);  // byte order is time order, even within one clock tick
    prev = u;
  }
}

}  // namespace
}  // namespace core::utils
