/*
 * Checks that modes and statuses print the expected texts and that JSON and YAML decoding agree
 * with each other. The cases are tables: each decoding row gives one input per format, and both
 * must succeed with the same mode or both fail with the same message.
 */
#include "core/tunnel/mode.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace core::tunnel {
namespace {

// The value 7 is outside the enumerators, so String falls past its switch; JSON and YAML output
// must then carry "Unknown" too.
TEST(TunnelMode, Texts) {
  struct Case {
    TunnelMode mode;
    std::string_view text;
  } cases[] = {{TunnelMode::Global, "global"},
               {TunnelMode::Rule, "rule"},
               {TunnelMode::Direct, "direct"},
               {static_cast<TunnelMode>(7), "Unknown"}};
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.mode), c.text);
    EXPECT_EQ(ToJSON(c.mode), "\"" + std::string(c.text) + "\"");
    YAML::Emitter out;
    out << c.mode;
    EXPECT_EQ(std::string(out.c_str()), c.text);
  }
}

TEST(TunnelMode, Decoding) {
  struct Case {
    std::string json;
    std::string yaml;
    bool ok;
    // Compared only when ok is true; failing rows leave it value-initialized.
    TunnelMode want;
  } cases[] = {
      {R"("global")", "global", true, TunnelMode::Global},
      {R"("Rule")", "RULE", true, TunnelMode::Rule},  // lower-cased first
      {R"("DIRECT")", "Direct", true, TunnelMode::Direct},
      {R"("script")", "script", false, {}},
      {R"("")", "''", false, {}},
      {"1", "[rule]", false, {}},  // not a text: the empty text
      {"{", "{a: b}", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto j = TunnelModeFromJSON(c.json);
    auto y = TunnelModeFromYAML(YAML::Load(c.yaml));
    // ASSERT rather than EXPECT, because the lines below dereference the result or read its error
    // according to c.ok.
    ASSERT_EQ(j.ok(), c.ok);
    ASSERT_EQ(y.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*j, c.want);
      EXPECT_EQ(*y, c.want);
    } else {
      EXPECT_EQ(j.error().Message(), "invalid mode");
      EXPECT_EQ(y.error().Message(), "invalid mode");
    }
  }
}

TEST(TunnelStatus, TextsAndAtomicHolder) {
  EXPECT_EQ(String(TunnelStatus::Suspend), "suspend");
  EXPECT_EQ(String(TunnelStatus::Inner), "inner");
  EXPECT_EQ(String(TunnelStatus::Running), "running");
  // A holder made without an argument must start at Suspend.
  AtomicStatus s;
  EXPECT_EQ(s.Load(), TunnelStatus::Suspend);
  s.Store(TunnelStatus::Running);
  EXPECT_EQ(s.Load(), TunnelStatus::Running);
  EXPECT_EQ(s.String(), "running");
}

}  // namespace
}  // namespace core::tunnel
