// bench-deps: core_config core_testing core_component_mmdb_test_writer
//
// Configuration parse time, document text to runtime objects
// (UnmarshalRawConfig + ParseRawConfig), and the decoding step alone:
// - Generated*: the text the desktop application writes (TUN mode, two
//   servers, 23 rule providers, 21 rules with GEOSITE and GEOIP over small
//   data files written for the run).
// - Rules10k: a document with 10,000 rules of a subscription's usual mix
//   (mostly DOMAIN-SUFFIX, then IP-CIDR, DOMAIN, DOMAIN-KEYWORD, ports and a
//   few logic rules), 20 servers and 4 groups.
// - Provider*2k: 2,000 Shadowsocks servers as a proxy provider's YAML and as
//   a base64 subscription of share links, beside the same servers in the
//   configuration's own `proxies`.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/adapter/provider/proxy_set.h"
#include "core/common/utils/base64.h"
#include "core/component/mmdb/test_writer.h"
#include "core/config/config.h"
#include "core/constant/path.h"
#include "core/log/log.h"
#include "core/testing/peer.h"
#include "test_paths.h"

namespace {

using namespace core;

const std::filesystem::path kRoot = SOURCE_ROOT;

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A home directory with the data files the generated text's GEOSITE and
// GEOIP rules load; false when the writers are missing.
bool PrepareHome() {
  // Held by a pointer that is never deleted, so the directory's destructor does not run at exit
  // while other statics may still use the path.
  static test::TempDir* home = new test::TempDir();
  // The lambda runs once per process and its result is kept, so a failure is not retried. The home
  // directory and the log level are set before the first step that can fail, so they hold even
  // when this returns false; BM_ParseRules10k counts on that.
  static const bool ok = [] {
    constant::Path.SetHomeDir(home->Path());
    log::SetLevel(log::LogLevel::Silent);
    const std::string desc = home->Write(
        "desc.json", R"({"kind": "geosite", "entries": [{"code": "CN", "domains": [{"type": 2, "value": "cn"}]}]})");
    // The paths are single-quoted for the shell, so spaces in them are harmless. The script's
    // output is discarded and only its exit status is looked at.
    const std::string cmd = "'" + (kRoot / "tests/fixtures/geodata/make_dat.py").string() + "' '" + home->Path() +
                            "' '" + desc + "' '" + home->Path() + "/GeoSite.dat' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    // WriteMMDB returns a string, and an empty one is taken as success.
    return mmdb::test::WriteMMDB(home->Path() + "/Country.mmdb", "GeoLite2-Country",
                                 {{"1.0.0.0/24", "{ country => { iso_code => 'CN' } }"}}) == "";
  }();
  return ok;
}

// Builds the text line by line; the indentation is part of the YAML, so it must stay consistent
// between the pieces.
std::string Rules10k() {
  std::string doc = "mixed-port: 7890\nproxies:\n";
  for (int i = 0; i < 20; ++i) {
    doc += "  - {name: node" + std::to_string(i) + ", type: vless, server: n" + std::to_string(i) +
           ".example.net, port: 443, uuid: 8c5f04de-0b8e-4a5e-9d1f-3a1d2a7c6b10, tls: true, servername: "
           "www.example.com, reality-opts: {public-key: AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8}}\n";
  }
  doc += "proxy-groups:\n";
  doc += "  - {name: Proxy, type: select, proxies: [Auto, Manual, DIRECT]}\n";
  doc += "  - {name: Auto, type: load-balance, proxies: [";
  // The first name goes in without a comma: "node0", then ", node1" up to ", node19".
  for (int i = 0; i < 20; ++i) doc += (i ? ", node" : "node") + std::to_string(i);
  doc += "]}\n  - {name: Manual, type: select, proxies: [node0, node1, node2]}\n";
  doc += "  - {name: Final, type: select, proxies: [Proxy, DIRECT]}\nrules:\n";
  const char* targets[] = {"Proxy", "DIRECT", "Auto", "REJECT", "Manual"};
  // 9,999 rules here and the closing MATCH make 10,000. In each run of 20 there are 11
  // DOMAIN-SUFFIX, 3 IP-CIDR, 2 DOMAIN, 2 DOMAIN-KEYWORD, 1 DST-PORT and 1 AND rule. Since 20 is a
  // multiple of 5, a given case always gets the same target: case 18 has index 3, so every
  // DST-PORT rule goes to REJECT.
  for (int i = 0; i < 9999; ++i) {
    const std::string n = std::to_string(i);
    const std::string t = targets[i % 5];
    switch (i % 20) {
      case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10:
        doc += "  - DOMAIN-SUFFIX,service" + n + ".example-cdn.com," + t + "\n";
        break;
      case 11: case 12: case 13:
        doc += "  - IP-CIDR," + std::to_string(10 + i % 200) + "." + std::to_string(i % 256) + ".0.0/16," + t +
               ",no-resolve\n";
        break;
      case 14: case 15:
        doc += "  - DOMAIN,host" + n + ".example.org," + t + "\n";
        break;
      case 16: case 17:
        doc += "  - DOMAIN-KEYWORD,kw" + n + "," + t + "\n";
        break;
      case 18:
        // With i below 9,999 the modulo changes nothing; the ports run from 1018 to 10998.
        doc += "  - DST-PORT," + std::to_string(1000 + i % 60000) + "," + t + "\n";
        break;
      default:
        doc += "  - 'AND,((NETWORK,UDP),(DST-PORT," + std::to_string(i % 65535) + ")),REJECT'\n";
    }
  }
  // The catch-all goes last, because rules are matched in order and anything after it would never
  // be reached.
  doc += "  - MATCH,Final\n";
  return doc;
}

// Each iteration decodes the text afresh, so no parsed state carries over to the next. Both
// results are destroyed inside the loop, so freeing them is part of the measured time.
void Parse(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    auto raw = config::UnmarshalRawConfig(doc);
    if (!raw.ok()) {
      state.SkipWithError(raw.error().Message().c_str());
      return;
    }
    auto cfg = config::ParseRawConfig(*raw);
    if (!cfg.ok()) {
      state.SkipWithError(cfg.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(cfg);
  }
}

// The first half of Parse alone. Run on the same text, the difference between the two is roughly
// the cost of ParseRawConfig.
void Decode(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    auto raw = config::UnmarshalRawConfig(doc);
    if (!raw.ok()) {
      state.SkipWithError(raw.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(raw);
  }
}

// The entries differ only in name. The top-level `proxies` key lets the same text serve as a
// provider's content and as a whole configuration.
std::string SsEntries2k() {
  std::string doc = "proxies:\n";
  for (int i = 0; i < 2000; ++i) {
    doc += "  - {name: node" + std::to_string(i) +
           ", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: secret}\n";
  }
  return doc;
}

void ParseProvider(benchmark::State& state, const std::string& content) {
  // Built once before the loop, so only the parsing of the content is timed.
  auto parser = adapter::provider::proxiesParseAndFilter("", "", "", "");
  for (auto _ : state) {
    auto list = (*parser)(content);
    // The count is checked on every pass, since a parser that dropped entries would otherwise just
    // look faster. The 2000 must match the loops that build the inputs.
    if (!list.ok() || list->size() != 2000) {
      state.SkipWithError(list.ok() ? "wrong count" : list.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(list);
  }
}

void BM_ParseProviderYAML2k(benchmark::State& state) { ParseProvider(state, SsEntries2k()); }
BENCHMARK(BM_ParseProviderYAML2k)->Unit(benchmark::kMillisecond);

void BM_ParseProviderLinks2k(benchmark::State& state) {
  std::string links;
  // Same server, port, cipher, password and names as SsEntries2k, so the two formats can be
  // compared. The encoding to base64 happens before the timed loop; the decoding is inside it.
  for (int i = 0; i < 2000; ++i) links += "ss://aes-128-gcm:secret@127.0.0.1:8388#node" + std::to_string(i) + "\n";
  ParseProvider(state, utils::EncodeBase64(links));
}
BENCHMARK(BM_ParseProviderLinks2k)->Unit(benchmark::kMillisecond);

void BM_ParseConfigProxies2k(benchmark::State& state) {
  // This case does not call PrepareHome, so it silences the log itself; otherwise its output would
  // depend on which benchmarks ran before it.
  log::SetLevel(log::LogLevel::Silent);
  Parse(state, SsEntries2k());
}
BENCHMARK(BM_ParseConfigProxies2k)->Unit(benchmark::kMillisecond);

void BM_ParseGenerated(benchmark::State& state) {
  // Must come before Parse, which needs the data files in the home directory for the GEOSITE and
  // GEOIP rules.
  if (!PrepareHome()) return state.SkipWithError("no geodata writers (protoc, python3-protobuf, perl writer)");
  Parse(state, ReadFile(kRoot / "tests/fixtures/config/generated_tun.yaml"));
}
BENCHMARK(BM_ParseGenerated)->Unit(benchmark::kMicrosecond);

// Does without PrepareHome, so it still runs where the geodata writers are missing.
void BM_DecodeGenerated(benchmark::State& state) {
  Decode(state, ReadFile(kRoot / "tests/fixtures/config/generated_tun.yaml"));
}
BENCHMARK(BM_DecodeGenerated)->Unit(benchmark::kMicrosecond);

void BM_ParseRules10k(benchmark::State& state) {
  (void)PrepareHome();  // quiet log and a private home
  // The result can be ignored because the generated rules include no GEOSITE or GEOIP entries.
  Parse(state, Rules10k());
}
BENCHMARK(BM_ParseRules10k)->Unit(benchmark::kMillisecond);

void BM_DecodeRules10k(benchmark::State& state) { Decode(state, Rules10k()); }
BENCHMARK(BM_DecodeRules10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
