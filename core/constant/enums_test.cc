#include "core/constant/enums.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/constant/provider/types.h"
#include "core/constant/sniffer/types.h"
#include "core/constant/values.h"

namespace core::constant {
namespace {

template <class E>
std::string_view TextOf(int v) {
  return String(static_cast<E>(v));  // found by argument-dependent lookup
}

// An enumeration as its texts and its reader (if the code has one) see it.
struct Enumeration {
  const char* name = "";
  std::string_view (*text)(int) = nullptr;
  int last = 0;                  // enumerators 0..last have texts of their own
  std::vector<int> outside = {}; // values beyond those (enumerators included) that print the fallback
  std::string_view fallback = "";
  // Reads a text back; null when nothing reads this enumeration.
  std::function<std::optional<int>(std::string_view)> read = nullptr;
  bool refuses = true;           // the reader rejects a text no value has
  std::vector<int> unread = {};  // values printed but never read back
  bool upper = false;         // the reader takes the text upper-cased
};

template <class E, class R>
std::function<std::optional<int>(std::string_view)> Reader(R (*parse)(std::string_view)) {
  return [parse](std::string_view text) -> std::optional<int> {
    auto got = parse(text);
    if constexpr (std::is_same_v<R, E>) {
      return static_cast<int>(got);
    } else {
      if (!got.ok()) return std::nullopt;
      return static_cast<int>(*got);
    }
  };
}

// Every enumerator prints a text of its own and values outside print the
// fallback; where a reader exists, text -> value -> text gives the text back
// for every value it reads, and a text that no value has is refused.
TEST(Enums, TextsRoundTrip) {
  const std::vector<Enumeration> cases = {
      {.name = "AdapterType", .text = &TextOf<AdapterType>, .last = static_cast<int>(AdapterType::Tuic),
       .outside = {-1}, .fallback = "Unknown"},
      {.name = "RuleType", .text = &TextOf<RuleType>, .last = static_cast<int>(RuleType::NOT), .outside = {-3},
       .fallback = "Unknown"},
      {.name = "Type", .text = &TextOf<Type>, .last = static_cast<int>(Type::Inner), .outside = {-1},
       .fallback = "Unknown", .read = Reader<Type>(&ParseType), .upper = true},
      {.name = "NetWork", .text = &TextOf<NetWork>, .last = static_cast<int>(NetWork::All),
       .outside = {static_cast<int>(NetWork::Invalid), -1}, .fallback = "invalid"},
      {.name = "DNSMode", .text = &TextOf<DNSMode>, .last = static_cast<int>(DNSMode::Hosts), .outside = {-1},
       .fallback = "unknown", .read = Reader<DNSMode>(&ParseDNSMode), .unread = {static_cast<int>(DNSMode::Hosts)}},
      {.name = "DNSPrefer", .text = &TextOf<DNSPrefer>, .last = static_cast<int>(DNSPrefer::IPv6Prefer),
       .outside = {-1}, .fallback = "dual", .read = Reader<DNSPrefer>(&NewDNSPrefer), .refuses = false},
      {.name = "TUNStack", .text = &TextOf<TUNStack>, .last = static_cast<int>(TUNStack::Mixed), .outside = {-1},
       .fallback = "unknown", .read = Reader<TUNStack>(&ParseTUNStack)},
      {.name = "provider::VehicleType", .text = &TextOf<provider::VehicleType>,
       .last = static_cast<int>(provider::VehicleType::Compatible), .outside = {-1}, .fallback = "Unknown"},
      {.name = "provider::ProviderType", .text = &TextOf<provider::ProviderType>,
       .last = static_cast<int>(provider::ProviderType::Rule), .fallback = "Unknown"},
      {.name = "provider::RuleBehavior", .text = &TextOf<provider::RuleBehavior>,
       .last = static_cast<int>(provider::RuleBehavior::Classical), .fallback = "Unknown"},
      {.name = "provider::RuleFormat", .text = &TextOf<provider::RuleFormat>,
       .last = static_cast<int>(provider::RuleFormat::TextRule), .fallback = "Unknown"},
      {.name = "sniffer::Type", .text = &TextOf<sniffer::Type>, .last = static_cast<int>(sniffer::Type::HTTP),
       .outside = {-1}, .fallback = "Unknown"},
  };
  for (const Enumeration& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string_view> seen;
    for (int v = 0; v <= c.last; ++v) {
      const std::string_view text = c.text(v);
      EXPECT_FALSE(text.empty()) << v;
      EXPECT_TRUE(seen.insert(text).second) << v << " prints the text of another value: " << text;
      if (!c.read) continue;
      std::string spelled(text);
      if (c.upper) {
        for (char& ch : spelled) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      }
      const std::optional<int> back = c.read(spelled);
      if (std::find(c.unread.begin(), c.unread.end(), v) != c.unread.end()) {
        EXPECT_EQ(back, std::nullopt) << spelled << " is printed only";
        continue;
      }
      ASSERT_TRUE(back.has_value()) << spelled;
      EXPECT_EQ(*back, v) << spelled;
      EXPECT_EQ(c.text(*back), text);
    }
    // The first value past the table and the listed ones print the fallback.
    EXPECT_EQ(c.text(c.last + 1), c.fallback);
    for (int v : c.outside) EXPECT_EQ(c.text(v), c.fallback) << v;
    if (c.read && c.refuses) {
      for (std::string_view unknown : {std::string_view("no-such-text"), std::string_view(""), c.fallback}) {
        EXPECT_EQ(c.read(unknown), std::nullopt) << unknown;
      }
      std::string padded(c.text(0));
      padded += ' ';
      EXPECT_EQ(c.read(padded), std::nullopt) << padded;
    }
  }
}

TEST(Enums, ParseType) {
  // Every value parses back from its upper-cased text, and only from that.
  for (int v = 0; v <= static_cast<int>(Type::Inner); ++v) {
    std::string upper(String(static_cast<Type>(v)));
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto got = ParseType(upper);
    ASSERT_TRUE(got.ok()) << upper;
    EXPECT_EQ(static_cast<int>(*got), v) << upper;
  }
  for (std::string_view bad : {"tun", "Tun", "", "TUN ", "Unknown", "HTTP\n"}) {
    auto got = ParseType(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Message(), "unknown type: " + std::string(bad));
  }
}

TEST(Enums, NewDNSPrefer) {
  const std::vector<std::pair<std::string_view, DNSPrefer>> cases = {
      {"dual", DNSPrefer::DualStack},        {"ipv4", DNSPrefer::IPv4Only},
      {"ipv6", DNSPrefer::IPv6Only},         {"ipv4-prefer", DNSPrefer::IPv4Prefer},
      {"ipv6-prefer", DNSPrefer::IPv6Prefer}, {"IPv4", DNSPrefer::DualStack},
      {"", DNSPrefer::DualStack},            {"ipv6-Prefer", DNSPrefer::DualStack},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(NewDNSPrefer(text), want) << text;
}

// One row: a YAML document, the same value as JSON, and the result; error ""
// means success with `want`.
struct ReadCase {
  std::string yaml;
  std::string json;
  int want;
  std::string error;
};

TEST(Enums, DNSModeReaders) {
  const std::vector<ReadCase> cases = {
      {"normal", R"("normal")", 0, ""},
      {"fake-ip", R"("fake-ip")", 1, ""},
      {"redir-host", R"("redir-host")", 2, ""},
      {"hosts", R"("hosts")", 0, "invalid mode"},  // printed, never read back
      {"Normal", R"("Normal")", 0, "invalid mode"},
      {"~", "null", 0, "invalid mode"},
      {"3", "3", 0, "invalid mode"},
      {"''", R"("fake-ip)", 0, "invalid mode"},  // a malformed JSON text reads as ""
  };
  for (const auto& c : cases) {
    auto from_yaml = DNSModeFromYAML(YAML::Load(c.yaml));
    auto from_json = DNSModeFromJSON(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(from_yaml.ok()) << c.yaml << ": " << from_yaml.error().Message();
      ASSERT_TRUE(from_json.ok()) << c.json << ": " << from_json.error().Message();
      EXPECT_EQ(static_cast<int>(*from_yaml), c.want) << c.yaml;
      EXPECT_EQ(static_cast<int>(*from_json), c.want) << c.json;
    } else {
      ASSERT_FALSE(from_json.ok()) << c.json;
      EXPECT_EQ(from_json.error().Message(), c.error) << c.json;
      ASSERT_FALSE(from_yaml.ok()) << c.yaml;
      EXPECT_EQ(from_yaml.error().Message(), c.error) << c.yaml;
    }
  }
}

TEST(Enums, TUNStackReaders) {
  const std::vector<ReadCase> cases = {
      {"gvisor", R"("gvisor")", 0, ""}, {"gVisor", R"("gVisor")", 0, ""}, {"GVISOR", R"("GVISOR")", 0, ""},
      {"System", R"("System")", 1, ""}, {"lwip", R"("lwip")", 2, ""},     {"MIXED", R"("MIXED")", 3, ""},
      {"gvisor2", R"("gvisor2")", 0, "invalid tun stack"},
      {"~", "1", 0, "invalid tun stack"},
  };
  for (const auto& c : cases) {
    auto from_yaml = TUNStackFromYAML(YAML::Load(c.yaml));
    auto from_json = TUNStackFromJSON(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(from_yaml.ok() && from_json.ok()) << c.yaml;
      EXPECT_EQ(static_cast<int>(*from_yaml), c.want) << c.yaml;
      EXPECT_EQ(static_cast<int>(*from_json), c.want) << c.json;
    } else {
      ASSERT_FALSE(from_yaml.ok() || from_json.ok()) << c.yaml;
      EXPECT_EQ(from_yaml.error().Message(), c.error);
      EXPECT_EQ(from_json.error().Message(), c.error);
    }
  }
}

TEST(Enums, YAMLDecodeFailureIsPassedOn) {
  // A map cannot be decoded as a text: the decoder's error comes back, not the
  // lookup's.
  auto mode = DNSModeFromYAML(YAML::Load("{a: 1}"));
  ASSERT_FALSE(mode.ok());
  EXPECT_NE(mode.error().Message(), "invalid mode");
  auto stack = TUNStackFromYAML(YAML::Load("[system]"));
  ASSERT_FALSE(stack.ok());
  EXPECT_NE(stack.error().Message(), "invalid tun stack");
}

TEST(Enums, Writers) {
  EXPECT_EQ(ToJSON(NetWork::UDP), R"("udp")");
  EXPECT_EQ(ToJSON(static_cast<NetWork>(255)), R"("invalid")");
  EXPECT_EQ(ToJSON(Type::Inner), R"("Inner")");
  EXPECT_EQ(ToJSON(DNSMode::Hosts), R"("hosts")");
  EXPECT_EQ(ToJSON(TUNStack::GVisor), R"("gVisor")");

  // Written YAML reads back, except "hosts" which is output only.
  for (int v = 0; v <= 3; ++v) {
    YAML::Emitter out;
    out << YAML::BeginMap << YAML::Key << "mode" << YAML::Value << static_cast<DNSMode>(v) << YAML::Key << "stack"
        << YAML::Value << static_cast<TUNStack>(v) << YAML::EndMap;
    auto doc = YAML::Load(out.c_str());
    EXPECT_EQ(doc["mode"].as<std::string>(), String(static_cast<DNSMode>(v)));
    auto stack = TUNStackFromYAML(doc["stack"]);
    ASSERT_TRUE(stack.ok());
    EXPECT_EQ(static_cast<int>(*stack), v);
    EXPECT_EQ(DNSModeFromYAML(doc["mode"]).ok(), v != 3);
  }
}

TEST(Values, ErrNotSupport) {
  EXPECT_EQ(ErrNotSupport.Message(), "no support");
  auto wrapped = Error::Wrap("dial: %w", ErrNotSupport);
  EXPECT_TRUE(wrapped.Is(ErrNotSupport));
  EXPECT_FALSE(Error::New("no support").Is(ErrNotSupport));  // identity, not text
  EXPECT_EQ(CoreName, "quorl.zint");
}

}  // namespace
}  // namespace core::constant
