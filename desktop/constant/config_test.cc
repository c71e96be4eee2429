/*
 * Checks the generated YAML in three ways: byte for byte against golden files and spelt-out
 * pieces, by meaning once yaml-cpp has parsed it, and by what becomes of records with odd or
 * missing values. The calls to GetConfig and FormatConfig pass kLoopback instead of taking the
 * default settings. The exact tests and the parsing test work on kTwoServers as it stands; the
 * tests for odd and incomplete records copy one of its records and alter a single field, so that a
 * difference in the result can come only from that field.
 */
#include "desktop/constant/config.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "test_paths.h"

namespace desktop::constant {
namespace {

// Loopback URLs, so that nothing the tests generate points off the machine.
const GeneratorSettings kLoopback{"http://127.0.0.1:18204/generate_204", "http://127.0.0.1:18205/ruleset"};

// Both records are complete, so neither is skipped. They differ in kind: the first host is a name,
// the second an IPv4 address, and the second public key holds - and _, which must come through
// unquoted processing and parsing unchanged.
const std::vector<Reality> kTwoServers = {
    {"us1.example.net", "", 443, "Wk3sWjG2hzVw4gQ1cPZ8nRk5mXyL0aTqBvDcEeFf9Uo", "www.example.com",
     "9d3c2a1b-5e4f-4a6b-8c7d-0e1f2a3b4c5d"},
    {"203.0.113.7", "/unused", 8443, "aB-_9zYxWvUtSrQpOnMlKjIhGfEdCbA0123456789xw", "cdn.example.org",
     "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b"},
};

// Reads in binary mode so that line feeds are compared as stored on every platform. A file that
// cannot be opened reads as an empty string, so a missing golden file shows up as a mismatch in
// ExpectGolden.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(DESKTOP_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// DESKTOP_UPDATE_GOLDEN=1 rewrites the golden files from the generator (then
// read the diff: the files are the format's record).
void ExpectGolden(const std::string& name, const std::string& text) {
  // Only the exact value 1 turns rewriting on; unset, empty or 0 leaves the files alone.
  if (const char* u = std::getenv("DESKTOP_UPDATE_GOLDEN"); u != nullptr && std::string(u) == "1") {
    // The stream is a temporary, closed at the end of this statement, so the text is on file
    // before ReadFixture opens it again. In this mode the comparison below therefore checks only
    // that the write worked.
    std::ofstream(std::string(DESKTOP_FIXTURES) + "/" + name, std::ios::binary) << text;
  }
  EXPECT_EQ(text, ReadFixture(name)) << name;
}

// Covers both modes, each with two servers and with none, since an empty server list still has to
// give a whole text.
TEST(GetConfig, GoldenTexts) {
  ExpectGolden("config_tun_two.yaml", GetConfig(kTwoServers, false, kLoopback));
  ExpectGolden("config_sysproxy_two.yaml", GetConfig(kTwoServers, true, kLoopback));
  ExpectGolden("config_tun_empty.yaml", GetConfig({}, false, kLoopback));
  ExpectGolden("config_sysproxy_empty.yaml", GetConfig({}, true, kLoopback));
}

// The pieces whose bytes are fixed exactly, spelt out independently of the
// generator's own constants.
TEST(GetConfig, FixedPiecesAreExact) {
  // The space after "ipv6: false" is part of the fixed bytes; an editor that trims trailing spaces
  // would break the comparison.
  const std::string head =
      "mixed-port: 15715\nallow-lan: false\nmode: Rule\nlog-level: info\nipv6: false \n";
  // The section brings its own line feed at both ends. The offsets computed further down count on
  // that.
  const std::string tun =
      "\ntun:\n  enable: true\n  stack: gvisor\n  mtu: 1500\n  auto-route: true\n  auto-detect-interface: true\n"
      "  device: Morvanex\n  dns-hijack:\n    - any:53\n    - tcp://any:53\n";
  // The name is in quotes even though it is a plain token, while server, with the same value, is
  // bare.
  const std::string line0 =
      "- { name: \"us1.example.net\", type: vless, server: us1.example.net, port: 443, "
      "uuid: 9d3c2a1b-5e4f-4a6b-8c7d-0e1f2a3b4c5d, network: tcp, tls: true, udp: true, flow: xtls-rprx-vision, "
      "servername: www.example.com, reality-opts: { public-key: Wk3sWjG2hzVw4gQ1cPZ8nRk5mXyL0aTqBvDcEeFf9Uo }, "
      "client-fingerprint: chrome }";
  const std::string group_head =
      "proxy-groups:\n- { name: \"balance\", type: load-balance, interval: 60, strategy: consistent-hashing, "
      "url: 'http://127.0.0.1:18204/generate_204', proxies: ";

  EXPECT_EQ(CreateReality(kTwoServers[0]), line0);
  EXPECT_EQ(FormatConfig({kTwoServers[0]}, kLoopback),
            "proxies:\n" + line0 + "\n" + group_head + "[ \"us1.example.net\" ] }");
  // With no servers the list keeps the space after its opening bracket and the one before its
  // closing bracket, hence two spaces.
  EXPECT_EQ(FormatConfig({}, kLoopback), "proxies:\n" + group_head + "[  ] }");
  std::string two = FormatConfig(kTwoServers, kLoopback);
  EXPECT_NE(two.find(group_head + "[ \"us1.example.net\", \"203.0.113.7\" ] }"), std::string::npos) << two;
  EXPECT_EQ(two.back(), '}');  // no line feed after the group line

  std::string with_tun = GetConfig(kTwoServers, false, kLoopback);
  std::string without = GetConfig(kTwoServers, true, kLoopback);
  // rfind with position 0 can match only at the very start, so a result of 0 means the text begins
  // with this piece.
  EXPECT_EQ(with_tun.rfind(head + "\n" + tun + "\n\ndns:\n", 0), 0u);
  EXPECT_EQ(without.rfind(head + "\n\ndns:\n", 0), 0u);
  // Past their different openings the two modes must agree to the last byte. The left side skips
  // head, one line feed and tun, the right side only head, so both remainders begin with the two
  // line feeds before "dns:".
  EXPECT_EQ(with_tun.substr(head.size() + 1 + tun.size()), without.substr(head.size()));
  // The text of FormatConfig must stand in the whole text unchanged, between blank lines. It ends
  // without a line feed, so the first of the two that follow ends the group line.
  EXPECT_NE(with_tun.find("\n\n" + two + "\n\nrule-providers:\n"), std::string::npos);
}

// Returns the keys in the order yaml-cpp holds them, which is the order of the document, so
// comparing with a list checks the order as well as the set.
std::vector<std::string> Keys(const YAML::Node& map) {
  std::vector<std::string> keys;
  for (const auto& kv : map) keys.push_back(kv.first.as<std::string>());
  return keys;
}

TEST(GetConfig, ParsesAsYAMLWithTheKeys) {
  for (bool only_sys_proxy : {false, true}) {
    SCOPED_TRACE(only_sys_proxy);
    // YAML::Load throws on malformed text, which fails the test before any value is looked at.
    YAML::Node doc = YAML::Load(GetConfig(kTwoServers, only_sys_proxy, kLoopback));
    std::vector<std::string> top = {"mixed-port", "allow-lan", "mode", "log-level", "ipv6"};
    // The tun key has a fixed place, after the general keys and before dns, so it must be added
    // before the loop appends the rest.
    if (!only_sys_proxy) top.push_back("tun");
    for (const char* k : {"dns", "sniffer", "proxies", "proxy-groups", "rule-providers", "rules"}) top.push_back(k);
    EXPECT_EQ(Keys(doc), top);
    EXPECT_EQ(doc["mixed-port"].as<int>(), 15715);
    EXPECT_FALSE(doc["ipv6"].as<bool>());
    if (!only_sys_proxy) {
      EXPECT_EQ(doc["tun"]["device"].as<std::string>(), "Morvanex");
    }

    YAML::Node dns = doc["dns"];
    EXPECT_EQ(dns["listen"].as<std::string>(), "127.0.0.1:1053");
    EXPECT_EQ(dns["enhanced-mode"].as<std::string>(), "fake-ip");
    EXPECT_EQ(dns["fake-ip-filter"].size(), 9u);
    // An unquoted leading * would be a YAML alias, so reading this entry back shows that it was
    // quoted.
    EXPECT_EQ(dns["fake-ip-filter"][0].as<std::string>(), "*.lan");
    // The part from # on must survive: YAML takes # as a comment only after white space or at the
    // start of a line.
    EXPECT_EQ(dns["nameserver"][0].as<std::string>(), "https://8.8.8.8/dns-query#PROXY");
    // The commas belong to the keys: the second and third are each one key naming several rule
    // sets, not a list.
    EXPECT_EQ(Keys(dns["nameserver-policy"]),
              (std::vector<std::string>{
                  "geosite:cn",
                  "rule-set:direct_applications,private,icloud,apple,Steam,SteamCN,Epic,Microsoft,ChinaMax,"
                  "ChinaMax_Domain",
                  "rule-set:proxy_applications,ChatGPT"}));
    EXPECT_EQ(doc["sniffer"]["sniff"]["HTTP"]["ports"][1].as<std::string>(), "8080-8880");
    EXPECT_EQ(doc["sniffer"]["skip-domain"][0].as<std::string>(), "Mijia Cloud");

    ASSERT_EQ(doc["proxies"].size(), 2u);
    YAML::Node p1 = doc["proxies"][1];
    EXPECT_EQ(p1["name"].as<std::string>(), "203.0.113.7");
    EXPECT_EQ(p1["server"].as<std::string>(), "203.0.113.7");
    EXPECT_EQ(p1["port"].as<int>(), 8443);
    EXPECT_EQ(p1["uuid"].as<std::string>(), kTwoServers[1].UUID);
    EXPECT_EQ(p1["reality-opts"]["public-key"].as<std::string>(), kTwoServers[1].PublicKey);
    YAML::Node group = doc["proxy-groups"][0];
    EXPECT_EQ(group["name"].as<std::string>(), "balance");
    EXPECT_EQ(group["proxies"].as<std::vector<std::string>>(),
              (std::vector<std::string>{"us1.example.net", "203.0.113.7"}));

    YAML::Node providers = doc["rule-providers"];
    EXPECT_EQ(providers.size(), 23u);
    // Only some providers have a url. All 23 are checked for their path, and the count afterwards
    // pins how many also went through the url and interval checks, so a provider that loses its
    // url is noticed.
    int with_url = 0;
    for (const auto& kv : providers) {
      const std::string name = kv.first.as<std::string>();
      EXPECT_EQ(kv.second["path"].as<std::string>(), "./ruleset/" + name + ".yaml");
      if (kv.second["url"]) {
        ++with_url;
        EXPECT_EQ(kv.second["url"].as<std::string>(), "http://127.0.0.1:18205/ruleset/" + name + ".yaml");
        EXPECT_EQ(kv.second["interval"].as<int>(), 86400);
      }
    }
    EXPECT_EQ(with_url, 18);
    ASSERT_EQ(doc["rules"].size(), 21u);
    EXPECT_EQ(doc["rules"][0].as<std::string>(), "RULE-SET,Hijacking,REJECT");
    // Index 20 is the last of the 21 rules. The catch-all has to stay last because rules are tried
    // in order and nothing after it would be reached.
    EXPECT_EQ(doc["rules"][20].as<std::string>(), "MATCH,balance");
  }
}

// Whatever a record holds, each value stays one scalar of its own key: no
// key can be added to the proxy's mapping and no entry to the lists.
TEST(FormatConfig, HostileValuesStayOneScalar) {
  const Reality base = kTwoServers[0];
  struct Case {
    const char* what;
    Reality r;
  };
  // field is a pointer to a string member of Reality. The record is copied first, so base stays
  // complete for the next case.
  auto with = [&](auto field, std::string v) {
    Reality r = base;
    r.*field = std::move(v);
    return r;
  };
  // Each value would change the structure or the type if written bare. For example, "a.example,
  // dialer-proxy: x" would end the host at the comma and add a dialer-proxy key, and a bare null
  // would be no string at all.
  const std::vector<Case> cases = {
      {"host closes the name", with(&Reality::Host, "a.example\", dialer-proxy: x")},
      {"host adds a key", with(&Reality::Host, "a.example, dialer-proxy: x")},
      {"host with a quote", with(&Reality::Host, "a\"b'c")},
      {"host closes the mapping", with(&Reality::Host, "a } , { name: y")},
      {"host with a comment and a backslash", with(&Reality::Host, "a #b \\")},
      {"host with a line feed", with(&Reality::Host, "a\n- { name: y }")},
      {"IPv6 host", with(&Reality::Host, "2001:db8::1")},
      {"host reads as null", with(&Reality::Host, "null")},
      {"uuid adds a key", with(&Reality::UUID, "u, dialer-proxy: x")},
      {"servername with a colon", with(&Reality::Servername, "s: x")},
      {"public key closes the inner mapping", with(&Reality::PublicKey, "k }, dialer-proxy: x")},
      {"public key with base64 padding", with(&Reality::PublicKey, "ab+/cd==")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    YAML::Node doc = YAML::Load(FormatConfig({c.r}, kLoopback));
    ASSERT_EQ(doc["proxies"].size(), 1u);
    YAML::Node p = doc["proxies"][0];
    // The full key list is compared, not just the expected keys looked up, because an extra key is
    // exactly what a badly quoted value would produce.
    EXPECT_EQ(Keys(p), (std::vector<std::string>{"name", "type", "server", "port", "uuid", "network", "tls", "udp",
                                                 "flow", "servername", "reality-opts", "client-fingerprint"}));
    EXPECT_EQ(p["name"].as<std::string>(), c.r.Host);
    EXPECT_EQ(p["server"].as<std::string>(), c.r.Host);
    EXPECT_EQ(p["uuid"].as<std::string>(), c.r.UUID);
    EXPECT_EQ(p["servername"].as<std::string>(), c.r.Servername);
    EXPECT_EQ(Keys(p["reality-opts"]), std::vector<std::string>{"public-key"});
    EXPECT_EQ(p["reality-opts"]["public-key"].as<std::string>(), c.r.PublicKey);
    // The host appears a third time as a group member. A comma that escaped its quotes there would
    // split it into two members.
    EXPECT_EQ(doc["proxy-groups"][0]["proxies"].as<std::vector<std::string>>(), std::vector<std::string>{c.r.Host});
  }
}

TEST(FormatConfig, SkipsIncompleteRecordsWithALine) {
  struct Case {
    const char* missing;
    void (*clear)(Reality&);
  };
  // Each name is also the word expected in the printed line, so it must match the generator's
  // spelling, such as publicKey with a capital K.
  const Case cases[] = {
      {"host", [](Reality& r) { r.Host.clear(); }},
      {"port", [](Reality& r) { r.Port = 0; }},
      {"uuid", [](Reality& r) { r.UUID.clear(); }},
      {"servername", [](Reality& r) { r.Servername.clear(); }},
      {"publicKey", [](Reality& r) { r.PublicKey.clear(); }},
  };
  // The expected text comes from the complete record alone, so a skipped record may leave no trace
  // in the proxies or in the group's list.
  const std::string complete_only = FormatConfig({kTwoServers[1]}, kLoopback);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    Reality broken = kTwoServers[0];
    c.clear(broken);
    // The capture must be ended by GetCapturedStdout before the next round starts another one.
    // Both calls therefore sit directly around the generator, with the checks after them.
    testing::internal::CaptureStdout();
    std::string text = FormatConfig({broken, kTwoServers[1]}, kLoopback);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text, complete_only);
    // The number is the record's position in the input, counted from 0; the broken record is put
    // first.
    EXPECT_NE(out.find("skip server record 0"), std::string::npos) << out;
    // The line feed in the pattern makes the missing field the last thing on its line.
    EXPECT_NE(out.find(std::string("no ") + c.missing + "\n"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace desktop::constant
