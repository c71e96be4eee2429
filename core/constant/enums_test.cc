#include "core/constant/enums.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>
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

struct EnumTexts {
  const char* name;
  std::string_view (*text)(int);
  std::vector<std::pair<int, std::string_view>> rows;  // fallback rows included
};

TEST(Enums, Texts) {
  const std::vector<EnumTexts> cases = {
      {"AdapterType",
       &TextOf<AdapterType>,
       {{0, "Direct"},      {1, "Reject"},   {2, "Compatible"},   {3, "Pass"},      {4, "Relay"},
        {5, "Selector"},    {6, "Fallback"}, {7, "URLTest"},      {8, "LoadBalance"}, {9, "Shadowsocks"},
        {10, "ShadowsocksR"}, {11, "Snell"}, {12, "Socks5"},      {13, "Http"},     {14, "Vmess"},
        {15, "Vless"},      {16, "Trojan"},  {17, "Hysteria"},    {18, "WireGuard"}, {19, "Tuic"},
        {20, "Unknown"},    {-1, "Unknown"}}},
      {"RuleType",
       &TextOf<RuleType>,
       {{0, "Domain"},       {1, "DomainSuffix"}, {2, "DomainKeyword"}, {3, "GeoSite"},   {4, "GeoIP"},
        {5, "IPCIDR"},       {6, "SrcIPCIDR"},    {7, "IPSuffix"},      {8, "SrcIPSuffix"}, {9, "SrcPort"},
        {10, "DstPort"},     {11, "InPort"},      {12, "InUser"},       {13, "InName"},   {14, "InType"},
        {15, "Process"},     {16, "ProcessPath"}, {17, "RuleSet"},      {18, "Network"},  {19, "Uid"},
        {20, "SubRules"},    {21, "Match"},       {22, "AND"},          {23, "OR"},       {24, "NOT"},
        {25, "Unknown"},     {-3, "Unknown"}}},
      {"Type",
       &TextOf<Type>,
       {{0, "HTTP"}, {1, "HTTPS"}, {2, "Socks4"}, {3, "Socks5"}, {4, "ShadowSocks"}, {5, "Vmess"}, {6, "Redir"},
        {7, "TProxy"}, {8, "Tunnel"}, {9, "Tun"}, {10, "Tuic"}, {11, "Inner"}, {12, "Unknown"}, {-1, "Unknown"}}},
      {"NetWork",
       &TextOf<NetWork>,
       {{0, "tcp"}, {1, "udp"}, {2, "all"}, {3, "invalid"}, {255, "invalid"}, {-1, "invalid"}}},
      {"DNSMode",
       &TextOf<DNSMode>,
       {{0, "normal"}, {1, "fake-ip"}, {2, "redir-host"}, {3, "hosts"}, {4, "unknown"}, {-1, "unknown"}}},
      {"DNSPrefer",
       &TextOf<DNSPrefer>,
       {{0, "dual"}, {1, "ipv4"}, {2, "ipv6"}, {3, "ipv4-prefer"}, {4, "ipv6-prefer"}, {5, "dual"}, {-1, "dual"}}},
      {"TUNStack",
       &TextOf<TUNStack>,
       {{0, "gVisor"}, {1, "System"}, {2, "LWIP"}, {3, "Mixed"}, {4, "unknown"}, {-1, "unknown"}}},
      {"provider::VehicleType",
       &TextOf<provider::VehicleType>,
       {{0, "File"}, {1, "HTTP"}, {2, "Compatible"}, {3, "Unknown"}, {-1, "Unknown"}}},
      {"provider::ProviderType", &TextOf<provider::ProviderType>, {{0, "Proxy"}, {1, "Rule"}, {2, "Unknown"}}},
      {"provider::RuleBehavior",
       &TextOf<provider::RuleBehavior>,
       {{0, "Domain"}, {1, "IPCIDR"}, {2, "Classical"}, {3, "Unknown"}}},
      {"provider::RuleFormat", &TextOf<provider::RuleFormat>, {{0, "YamlRule"}, {1, "TextRule"}, {2, "Unknown"}}},
      {"sniffer::Type", &TextOf<sniffer::Type>, {{0, "TLS"}, {1, "HTTP"}, {2, "Unknown"}, {-1, "Unknown"}}},
  };
  for (const auto& c : cases) {
    for (const auto& [value, want] : c.rows) {
      EXPECT_EQ(c.text(value), want) << c.name << " " << value;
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
