/*
 * Builds the proxy core's YAML configuration as text from a list of servers. GetConfig joins fixed
 * sections, the proxies with their load-balancing group, the rule providers and the rules;
 * FormatConfig writes the proxies and the group, leaving out incomplete records. The parts refer
 * to each other by name: rules point at providers and at the group "balance", and the group lists
 * the proxies under the names CreateReality gives them. Text from server records and settings
 * passes through a quoting helper on its way in.
 */
#include "desktop/constant/config.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>

#include "desktop/constant/settings.h"

namespace desktop::constant {
namespace {

constexpr std::string_view kMixedPort = "15715";

// Left out of the configuration when only the system proxy is wanted; see GetConfig.
constexpr std::string_view kTunSection =
    "\ntun:\n"
    "  enable: true\n"
    "  stack: gvisor\n"
    "  mtu: 1500\n"
    "  auto-route: true\n"
    "  auto-detect-interface: true\n"
    "  device: Morvanex\n"
    "  dns-hijack:\n"
    "    - any:53\n"
    "    - tcp://any:53\n";

// "perfer-h3" is spelt as the application has always written it (the core
// reads "prefer-h3", so it keeps its default). The DNS listener stays on
// loopback: allow-lan is false and nothing outside the machine may use it.
constexpr std::string_view kDnsSection =
    "\ndns:\n"
    "  enable: true\n"
    "  perfer-h3: true\n"
    "  listen: 127.0.0.1:1053\n"
    "  ipv6: false\n"
    "  default-nameserver:\n"
    "    - tls://1.12.12.12:853\n"
    "    - tls://223.5.5.5:853\n"
    "  enhanced-mode: fake-ip\n"
    "  fake-ip-range: 198.18.0.1/16\n"
    "  use-hosts: true\n"
    "  fake-ip-filter:\n"
    "    - '*.lan'\n"
    "    - localhost.ptlogin2.qq.com\n"
    "    - '+.srv.nintendo.net'\n"
    "    - '+.stun.playstation.net'\n"
    "    - '+.msftconnecttest.com'\n"
    "    - '+.msftncsi.com'\n"
    "    - '+.xboxlive.com'\n"
    "    - msftconnecttest.com\n"
    "    - xbox.*.microsoft.com\n"
    "  nameserver:\n"
    "    - 'https://8.8.8.8/dns-query#PROXY'\n"
    "    - 'https://1.1.1.1/dns-query#PROXY'\n"
    "  proxy-server-nameserver:\n"
    "    - https://1.1.1.1/dns-query\n"
    "  nameserver-policy:\n"
    "    'geosite:cn':\n"
    "      - https://1.12.12.12/dns-query\n"
    "      - 'https://223.5.5.5/dns-query#h3=true'\n"
    "    'rule-set:direct_applications,private,icloud,apple,Steam,SteamCN,Epic,Microsoft,ChinaMax,"
    "ChinaMax_Domain':\n"
    "      - https://1.12.12.12/dns-query\n"
    "      - 'https://223.5.5.5/dns-query#h3=true'\n"
    "    'rule-set:proxy_applications,ChatGPT':\n"
    "      - 'https://8.8.8.8/dns-query#PROXY'\n"
    "      - 'https://1.1.1.1/dns-query#PROXY'\n"
    "\n"
    "sniffer:\n"
    "    enable: true\n"
    "    force-dns-mapping: true\n"
    "    parse-pure-ip: true\n"
    "    override-destination: false\n"
    "    sniff:\n"
    "        TLS:\n"
    "            ports: [443, 8443]\n"
    "        HTTP:\n"
    "            ports: [80, 8080-8880]\n"
    "            override-destination: true\n"
    "    force-domain:\n"
    "        - '+.v2ex.com'\n"
    "    skip-domain:\n"
    "        - Mijia Cloud\n";

// One entry under "rule-providers". The name serves three times: as the YAML key, in the local
// path and, for a remote entry, in the URL.
struct RuleProvider {
  std::string_view name;
  std::string_view behavior;
  bool remote;  // has a url and an interval
};

// kRules and the nameserver policy in kDnsSection refer to these names, so a renamed or removed
// entry must be changed there too. Keep the count exact: too small doesn't compile, too large adds
// entries with empty names, which GetConfig would write out.
constexpr std::array<RuleProvider, 23> kRuleProviders{{
    {"Hijacking", "classical", true},
    {"icloud", "domain", true},
    {"apple", "domain", true},
    {"google", "domain", true},
    {"direct", "domain", true},
    {"private", "domain", true},
    {"gfw", "domain", true},
    {"tld-not-cn", "domain", true},
    {"telegramcidr", "ipcidr", true},
    {"cncidr", "ipcidr", true},
    {"lancidr", "ipcidr", true},
    {"ChatGPT", "classical", false},
    {"direct_applications", "classical", false},
    {"proxy_applications", "classical", false},
    {"ChinaMax_Classical", "classical", true},
    {"ChinaMax", "classical", true},
    {"ChinaMax_Domain", "domain", true},
    {"ChinaMax_IP", "ipcidr", true},
    {"proxy", "domain", true},
    {"Steam", "classical", false},
    {"SteamCN", "classical", true},
    {"Epic", "classical", true},
    {"Microsoft", "classical", false},
}};

// The core takes the first rule that matches, so the order decides: Hijacking is rejected before
// anything can let it through, and MATCH must stay last because it catches all that remains.
// "balance" is the group FormatConfig writes.
constexpr std::string_view kRules =
    "\nrules:\n"
    "  - RULE-SET,Hijacking,REJECT\n"
    "  - RULE-SET,direct_applications,DIRECT\n"
    "  - RULE-SET,proxy_applications,balance\n"
    "  - RULE-SET,private,DIRECT\n"
    "  - DOMAIN-KEYWORD,githubusercontent,balance\n"
    "  - DOMAIN-KEYWORD,google,balance\n"
    "  - RULE-SET,telegramcidr,balance\n"
    "  - RULE-SET,ChatGPT,balance\n"
    "  - RULE-SET,icloud,DIRECT\n"
    "  - RULE-SET,apple,DIRECT\n"
    "  - RULE-SET,Steam,DIRECT\n"
    "  - RULE-SET,SteamCN,DIRECT\n"
    "  - RULE-SET,Epic,DIRECT\n"
    "  - RULE-SET,Microsoft,DIRECT\n"
    "  - RULE-SET,ChinaMax,DIRECT\n"
    "  - RULE-SET,ChinaMax_Domain,DIRECT\n"
    "  - RULE-SET,ChinaMax_IP,DIRECT\n"
    "  - GEOSITE,CN,DIRECT\n"
    "  - GEOIP,LAN,DIRECT\n"
    "  - GEOIP,CN,DIRECT,no-resolve\n"
    "  - MATCH,balance\n";

// Compares with ASCII ranges, so the locale plays no part and the bytes of a non-ASCII letter
// don't count as letters.
bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Folds only a, so b must be given in lower case: "NULL" against "null" is equal, "null" against
// "NULL" is not.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// A host, UUID or key that YAML reads back as the same text when written bare
// inside a flow mapping: letters, digits, '.', '_', '-', starting with a
// letter or digit, and not a word YAML reads as null or a boolean.
bool IsPlainToken(std::string_view v) {
  // The empty test comes first, as front() on an empty view is undefined.
  if (v.empty() || !IsAsciiAlnum(v.front())) return false;
  for (char c : v) {
    // Characters such as ',', '}' and ':' have a meaning inside a flow mapping: a bare "a,b" would
    // end the value after "a". One of them anywhere sends the whole text to QuoteYAML.
    if (!IsAsciiAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return !EqualsIgnoreCase(v, "null") && !EqualsIgnoreCase(v, "true") && !EqualsIgnoreCase(v, "false");
}

// "sn.example" stays bare, while "a,b", "True" and an empty text come out in double quotes.
std::string Scalar(std::string_view v) { return IsPlainToken(v) ? std::string(v) : QuoteYAML(v); }

// YAML single quotes: only the quote itself is escaped (doubled).
std::string SingleQuoted(std::string_view v) {
  // Turns it's into it''s. The surrounding quotes are left to the caller.
  std::string out;
  for (char c : v) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// The record's first missing field (JSON key), or empty when it is complete.
std::string_view MissingField(const Reality& r) {
  // The order of the tests decides which field is named: a record without port and uuid reports
  // "port". Port 0 counts as missing. The results are literals, so the view stays valid after the
  // record is gone.
  if (r.Host.empty()) return "host";
  if (r.Port == 0) return "port";
  if (r.UUID.empty()) return "uuid";
  if (r.Servername.empty()) return "servername";
  if (r.PublicKey.empty()) return "publicKey";
  return {};
}

}  // namespace

std::string QuoteYAML(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up are copied unchanged. With a signed char they would
  // be negative and be taken for control characters below.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // A newline becomes \x0a, which keeps the result on one line both in the YAML and in
        // FormatConfig's message.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

GeneratorSettings DefaultGeneratorSettings() {
  // Fetched anew on each call. s is a local object, so moving its strings out affects nothing
  // else.
  Settings s = CurrentSettings();
  return GeneratorSettings{std::move(s.HealthURL), std::move(s.RuleListURL)};
}

// Writes one proxy as a flow mapping, without a line end. It doesn't check for missing fields;
// FormatConfig does that first. Doubled braces in the format text come out as single ones. The
// name is quoted exactly as in the group's list, since the two must match.
std::string CreateReality(const Reality& r) {
  return fmt::format(
      "- {{ name: {}, type: vless, server: {}, port: {}, uuid: {}, network: tcp, tls: true, udp: true, "
      "flow: xtls-rprx-vision, servername: {}, reality-opts: {{ public-key: {} }}, client-fingerprint: chrome }}",
      QuoteYAML(r.Host), Scalar(r.Host), r.Port, Scalar(r.UUID), Scalar(r.Servername), Scalar(r.PublicKey));
}

std::string FormatConfig(const std::vector<Reality>& servers) {
  return FormatConfig(servers, DefaultGeneratorSettings());
}

// Makes one pass that fills two texts: the proxy entries in out and their names in names, which
// goes into the group at the end. Both are extended for the same records, so the group never lists
// a proxy that was skipped.
std::string FormatConfig(const std::vector<Reality>& servers, const GeneratorSettings& settings) {
  std::string out = "proxies:\n";
  std::string names = "[ ";
  bool first = true;
  for (size_t i = 0; i < servers.size(); ++i) {
    const Reality& r = servers[i];
    if (std::string_view missing = MissingField(r); !missing.empty()) {
      // The host may be anything the service sent: quoted, it stays one line.
      std::printf("skip server record %zu (host %s): no %.*s\n", i, QuoteYAML(r.Host).c_str(),
                  static_cast<int>(missing.size()), missing.data());
      // Shows the message at once even when stdout is buffered, as it is when sent to a file.
      std::fflush(stdout);
      continue;
    }
    out += CreateReality(r);
    out += '\n';
    // Tracks the first name written, not i == 0: if record 0 is skipped, record 1 must not get a
    // leading comma. Records A, incomplete, B give [ "A", "B" ].
    if (!first) names += ", ";
    names += QuoteYAML(r.Host);
    first = false;
  }
  // With no usable record the list is still closed and the group has an empty list of proxies.
  names += " ]";
  out += "proxy-groups:\n";
  // The group's name must stay "balance", because kRules sends traffic to it by that name.
  out += fmt::format(
      "- {{ name: \"balance\", type: load-balance, interval: 60, strategy: consistent-hashing, url: '{}', "
      "proxies: {} }}",
      SingleQuoted(settings.HealthURL), names);
  return out;
}

std::string GetConfig(const std::vector<Reality>& servers, bool only_sys_proxy) {
  return GetConfig(servers, only_sys_proxy, DefaultGeneratorSettings());
}

// Appends the sections in a fixed order. They start with line breaks of their own, so the extra
// ones here only add blank lines, which YAML ignores.
std::string GetConfig(const std::vector<Reality>& servers, bool only_sys_proxy,
                      const GeneratorSettings& settings) {
  std::string out = fmt::format("mixed-port: {}\nallow-lan: false\nmode: Rule\nlog-level: info\nipv6: false \n",
                                kMixedPort);
  if (!only_sys_proxy) {
    out += '\n';
    out += kTunSection;
  }
  out += '\n';
  out += kDnsSection;
  out += '\n';
  out += FormatConfig(servers, settings);
  out += '\n';
  out += "\nrule-providers:\n";
  for (const RuleProvider& p : kRuleProviders) {
    out += fmt::format("  {}:\n    type: http\n    behavior: {}\n", p.name, p.behavior);
    if (p.remote) {
      // The base address comes from the settings and is joined with one slash, so it should not
      // end in one: base B and "apple" give B/apple.yaml. The result is quoted, unlike the path
      // below, which is built from constants alone.
      out += fmt::format("    url: {}\n", QuoteYAML(fmt::format("{}/{}.yaml", settings.RuleListURL, p.name)));
    }
    out += fmt::format("    path: ./ruleset/{}.yaml\n", p.name);
    if (p.remote) out += "    interval: 86400\n";
  }
  out += kRules;
  return out;
}

}  // namespace desktop::constant
