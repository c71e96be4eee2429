/*
 * Converts enumerators to text and back through constant arrays in which a value is its own index.
 * String goes through TextOf, which checks the bounds; the parsers go through IndexOf and cast the
 * index found back to the enumeration. The arrays must therefore follow the enumerator order in
 * the header, and a separate parse table must keep the order of its printed twin.
 */
#include "core/constant/enums.h"

#include <array>
#include <cctype>
#include <utility>

namespace core::constant {
namespace {

// Text of a value whose table is dense from 0; the fallback outside it.
template <class E, size_t N>
std::string_view TextOf(E value, const std::array<std::string_view, N>& texts, std::string_view fallback) {
  // The enumerations are signed, so a negative value has to be ruled out before the cast to
  // size_t. NetWork::Invalid (255) lands past a three-entry table and gets the fallback.
  auto i = static_cast<int>(value);
  if (i < 0 || static_cast<size_t>(i) >= N) return fallback;
  return texts[static_cast<size_t>(i)];
}

// Index of text in a dense table, or -1.
template <size_t N>
int IndexOf(std::string_view text, const std::array<std::string_view, N>& texts) {
  for (size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<int>(i);
  }
  return -1;
}

// The size must equal the number of enumerators: a larger one would leave empty views at the end,
// printed instead of the fallback.
constexpr std::array<std::string_view, 20> kAdapterTypeTexts = {
    "Direct",      "Reject",       "Compatible", "Pass",   "Relay",    "Selector", "Fallback",
    "URLTest",     "LoadBalance",  "Shadowsocks", "ShadowsocksR", "Snell", "Socks5", "Http",
    "Vmess",       "Vless",        "Trojan",     "Hysteria", "WireGuard", "Tuic",
};

constexpr std::array<std::string_view, 25> kRuleTypeTexts = {
    "Domain",   "DomainSuffix", "DomainKeyword", "GeoSite", "GeoIP",       "IPCIDR", "SrcIPCIDR",
    "IPSuffix", "SrcIPSuffix",  "SrcPort",       "DstPort", "InPort",      "InUser", "InName",
    "InType",   "Process",      "ProcessPath",   "RuleSet", "Network",     "Uid",    "SubRules",
    "Match",    "AND",          "OR",            "NOT",
};

constexpr std::array<std::string_view, 12> kTypeTexts = {
    "HTTP", "HTTPS", "Socks4", "Socks5", "ShadowSocks", "Vmess", "Redir", "TProxy", "Tunnel", "Tun", "Tuic", "Inner",
};
// What ParseType accepts, index = value.
constexpr std::array<std::string_view, 12> kTypeParseTexts = {
    "HTTP", "HTTPS", "SOCKS4", "SOCKS5", "SHADOWSOCKS", "VMESS", "REDIR", "TPROXY", "TUNNEL", "TUN", "TUIC", "INNER",
};

constexpr std::array<std::string_view, 3> kNetWorkTexts = {"tcp", "udp", "all"};

constexpr std::array<std::string_view, 4> kDNSModeTexts = {"normal", "fake-ip", "redir-host", "hosts"};
// "hosts" is printed but never read back.
constexpr size_t kDNSModeParseCount = 3;

constexpr std::array<std::string_view, 5> kDNSPreferTexts = {"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"};

constexpr std::array<std::string_view, 4> kTUNStackTexts = {"gVisor", "System", "LWIP", "Mixed"};
constexpr std::array<std::string_view, 4> kTUNStackParseTexts = {"gvisor", "system", "lwip", "mixed"};

}  // namespace

std::string_view String(AdapterType t) { return TextOf(t, kAdapterTypeTexts, "Unknown"); }
std::string_view String(RuleType t) { return TextOf(t, kRuleTypeTexts, "Unknown"); }
std::string_view String(Type t) { return TextOf(t, kTypeTexts, "Unknown"); }
std::string_view String(NetWork n) { return TextOf(n, kNetWorkTexts, "invalid"); }
std::string_view String(DNSMode m) { return TextOf(m, kDNSModeTexts, "unknown"); }
std::string_view String(DNSPrefer p) { return TextOf(p, kDNSPreferTexts, "dual"); }
std::string_view String(TUNStack s) { return TextOf(s, kTUNStackTexts, "unknown"); }

Result<Type> ParseType(std::string_view text) {
  // Searches the upper-case table, not the one String prints from: "SOCKS5" gives 3, while the
  // printed "Socks5" is refused.
  int i = IndexOf(text, kTypeParseTexts);
  if (i < 0) return Error::New("unknown type: " + std::string(text));
  return static_cast<Type>(i);
}

DNSPrefer NewDNSPrefer(std::string_view text) {
  int i = IndexOf(text, kDNSPreferTexts);
  return i < 0 ? DNSPrefer::DualStack : static_cast<DNSPrefer>(i);
}

Result<DNSMode> ParseDNSMode(std::string_view text) {
  int i = IndexOf(text, kDNSModeTexts);
  // "hosts" is found at index 3, which is not below kDNSModeParseCount, so it fails like a miss.
  // This works only while print-only texts stay at the end of the table.
  if (i < 0 || static_cast<size_t>(i) >= kDNSModeParseCount) return Error::New("invalid mode");
  return static_cast<DNSMode>(i);
}

Result<TUNStack> ParseTUNStack(std::string_view text) {
  std::string lower(text);
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  // "GVISOR" becomes "gvisor" and matches index 0.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int i = IndexOf(lower, kTUNStackParseTexts);
  if (i < 0) return Error::New("invalid tun stack");
  return static_cast<TUNStack>(i);
}

}  // namespace core::constant
