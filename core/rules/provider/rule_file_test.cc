/*
 * Checks the rule file reader at two levels. Load runs whole files through ForEachEntry and
 * compares the entries, their order and the error with a table. The agreement test takes single
 * lines and holds FastEntry against SlowEntry, which uses yaml-cpp alone. A new line shape in the
 * fast path therefore needs a row in that second table, or a difference between the two readers
 * could go unseen.
 */
#include "core/rules/provider/rule_file.h"

#include <gtest/gtest.h>

namespace core::rules::provider {
namespace {

using constant::provider::RuleFormat;

struct Loaded {
  Error err;
  std::vector<std::string> entries;
};

Loaded Load(std::string_view bytes, RuleFormat format) {
  Loaded l;
  // The view passed in is good only during the call, so each entry is copied into the vector.
  l.err = ForEachEntry(bytes, format, [&](std::string_view e) { l.entries.emplace_back(e); });
  return l;
}

using V = std::vector<std::string>;

TEST(RuleFile, Text) {
  struct Case {
    const char* name;
    std::string bytes;
    V want;
  };
  // Text files have no header, so "payload:" in the last case comes out as an entry like any other
  // line. Blanks go from both ends, the \r of a CRLF line included.
  const Case cases[] = {
      {"one line without a line end", "example.com", {"example.com"}},
      {"comments and blanks", "# c\n// d\n\n  a.com  \r\n\t\n b.com\n#x", {"a.com", "b.com"}},
      {"empty", "", {}},
      {"yaml is taken line by line", "payload:\n  - a.com\n", {"payload:", "- a.com"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l = Load(c.bytes, RuleFormat::TextRule);
    EXPECT_FALSE(l.err);
    EXPECT_EQ(l.entries, c.want);
  }
}

TEST(RuleFile, Yaml) {
  struct Case {
    const char* name;
    std::string bytes;
    V want;
    std::string err;
  };
  // The pairs with and without a final line end mark the one failing case: "payload:" or "foo:
  // bar" as an unfinished last line leaves no header and gives the error, while the same text with
  // \n gives no entries and no error. Empty and null items decode without failing but are never
  // inserted.
  const Case cases[] = {
      {"indented by two", "payload:\n  - a.com\n  - 'b.com'\n  - \"c.com\"\n", {"a.com", "b.com", "c.com"}, ""},
      {"indented by four", "payload:\n    - '+.a.com'\n    - b.com\n", {"+.a.com", "b.com"}, ""},
      {"not indented", "payload:\n- a.com\n- b.com", {"a.com", "b.com"}, ""},
      {"trailing comments", "payload: # list\n  - a.com # first\n  - 'b.com' #second\n  - c.com#d\n",
       {"a.com", "b.com", "c.com#d"}, ""},
      {"rules key", "rules:\n  - DOMAIN,a.com\n  - IP-CIDR,10.0.0.0/8,no-resolve\n",
       {"DOMAIN,a.com", "IP-CIDR,10.0.0.0/8,no-resolve"}, ""},
      {"leading comments and other keys", "# head\n\nname: x\npayload:\n  - a.com\n  other: 1\n  - b.com\n",
       {"a.com", "b.com"}, ""},
      {"crlf", "payload:\r\n  - a.com\r\n  - 'b.com'\r\n", {"a.com", "b.com"}, ""},
      {"header only without line end", "payload:", {}, "file must have a `payload` field"},
      {"header only with line end", "payload:\n", {}, ""},
      {"no header with line end", "foo: bar\n", {}, ""},
      {"no header without line end", "foo: bar", {}, "file must have a `payload` field"},
      {"no rule file at all", "<html>\n<body>not found</body>\n</html>\n", {}, ""},
      {"empty", "", {}, ""},
      {"empty and null items", "payload:\n  - ''\n  - ~\n  -\n  - a.com\n", {"a.com"}, ""},
      {"blank after comma kept", "payload:\n  - DOMAIN-SUFFIX, a.com\n", {"DOMAIN-SUFFIX, a.com"}, ""},
      {"quoted quote and escape", "payload:\n  - 'it''s'\n  - \"a\\tb\"\n", {"it's", "a\tb"}, ""},
      {"item that is a map is skipped", "payload:\n  - a: b\n  - c.com\n", {"c.com"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l = Load(c.bytes, RuleFormat::YamlRule);
    // Cases that must succeed carry an empty err, which equals the text used here for no error.
    EXPECT_EQ(l.err ? l.err.Message() : "", c.err);
    EXPECT_EQ(l.entries, c.want);
  }
}

// Nesting beyond yaml-cpp's limit says so, not yaml-cpp's "bad file".
TEST(RuleFile, YamlNestingTooDeep) {
  // Opens 5000 nested flow lists, so the depth limit is hit long before the missing closing
  // brackets could matter.
  Result<RulePayload> r = DecodeRulePayload("payload:\n  - " + std::string(5000, '[') + "\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "yaml: nesting too deep");
}

// The entry the reader takes from header + line, through yaml-cpp alone.
std::string SlowEntry(const std::string& header, const std::string& line) {
  Result<RulePayload> r = DecodeRulePayload(header + line);
  // No line in the table yields this text, so a failed decode cannot pass for agreement with the
  // fast path.
  if (!r.ok()) return "<error>";
  std::string entry;
  if (!r->Rules.empty()) entry = r->Rules.front();
  // Payload is assigned last and wins over Rules, the same choice ForEachEntry makes.
  if (!r->Payload.empty()) entry = r->Payload.front();
  return entry;
}

TEST(RuleFile, FastPathAgreesWithYamlReader) {
  const std::string headers[] = {"payload:\n", "rules:\n", "payload: # c\n", "payload:\r\n"};
  struct Line {
    std::string text;
    bool fast;  // the fast path must answer it itself
  };
  // A false row is not necessarily bad YAML: "example.com#frag" is a valid text, but its # has no
  // blank before it, so only yaml-cpp answers. Rows such as 123 and true are fast because items
  // are taken as text, whatever type YAML would give them.
  const Line lines[] = {
      {"  - example.com\n", true},
      {"  - '+.example.com'\n", true},
      {"  - \"*.example.com\"\n", true},
      {"    - .example.com\n", true},
      {"- 1.2.3.0/24\n", true},
      {"  - 2001:db8::/32\n", true},
      {"  - '2001:db8::/32'\n", true},
      {"  - DOMAIN-SUFFIX,example.com\n", true},
      {"  - IP-CIDR,10.0.0.0/8,no-resolve\n", true},
      {"  - PROCESS-NAME,a_b-c.exe\n", true},
      {"  - example.com # comment\n", true},
      {"  - 'example.com' # comment\n", true},
      {"  - example.com   \n", true},
      {"  - example.com", true},
      {"  - example.com\r\n", true},
      {"  -   example.com\n", true},
      {"  - user@example.com\n", true},
      {"  - a=b\n", true},
      {"  - 123\n", true},
      {"  - true\n", true},
      {"  - example.com#frag\n", false},
      {"  - *.example.com\n", false},
      {"  - 'it''s'\n", false},
      {"  - \"a\\\"b\"\n", false},
      {"  - a: b\n", false},
      {"  - a:\n", false},
      {"  - ~\n", false},
      {"  - null\n", false},
      {"  -\n", false},
      {"  - \n", false},
      {"  - [a, b]\n", false},
      {"  - {a: b}\n", false},
      {"  - &x a\n", false},
      {"  - !!str a\n", false},
      {"  - - a\n", false},
      {"  - 'unterminated\n", false},
      {"  - DOMAIN, a.com\n", false},
      {"  - a\tb\n", false},
      {"\t- a\n", false},
      {"other: x\n", false},
      {"  - ? a\n", false},
      {"  - |\n", false},
      {"  - %a\n", false},
      {"  - @a\n", false},
      {"  - `a\n", false},
      {"  - 'a' b\n", false},
      {"  - \"é\"\n", false},
  };
  for (const std::string& h : headers) {
    for (const Line& l : lines) {
      SCOPED_TRACE("header " + h + " line " + l.text);
      std::optional<std::string> fast = FastEntry(h, l.text);
      // Checked in both directions: giving up on a line marked true would still load the right
      // entry, but through a full YAML decode for each such line.
      EXPECT_EQ(fast.has_value(), l.fast);
      if (fast) {
        EXPECT_EQ(*fast, SlowEntry(h, l.text));
      }
    }
  }
  // An unusual header leaves every line to the YAML reader.
  EXPECT_FALSE(FastEntry("  payload:\n", "  - a.com\n"));
  // An anchor is neither a blank nor a comment, so KnownHeader refuses this header although the
  // item below it is a common shape.
  EXPECT_FALSE(FastEntry("payload: &a\n", "  - a.com\n"));
}

}  // namespace
}  // namespace core::rules::provider
