// bench-deps: core_common_structure
// The option decoder filling a proxy-sized record (about 25 fields with an
// embedded record, a nested record, lists and a map) from an already parsed
// configuration entry, the work done once per proxy at configuration load;
// and reading YAML into the value tree, from one entry to a 100,000-key map.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <iterator>
#include <map>
#include <optional>

#include "core/common/structure/structure.h"

namespace {

using core::structure::Fields;

// Describe ties each member to its key under the "proxy" tag, the tag name BM_DecodeProxyRecord
// hands to the decoder. C++ cannot list members by itself, so a new member also needs a line in
// Describe.
struct BasicOption {
  std::string Interface;
  int32_t RoutingMark = 0;
  std::string IPVersion;
  bool TFO = false;
  bool MPTCP = false;
  std::string DialerProxy;
  static void Describe(Fields<BasicOption>& f) {
    f.Field("Interface", &BasicOption::Interface, {{"proxy", "interface-name,omitempty"}});
    f.Field("RoutingMark", &BasicOption::RoutingMark, {{"proxy", "routing-mark,omitempty"}});
    f.Field("IPVersion", &BasicOption::IPVersion, {{"proxy", "ip-version,omitempty"}});
    f.Field("TFO", &BasicOption::TFO, {{"proxy", "tfo,omitempty"}});
    f.Field("MPTCP", &BasicOption::MPTCP, {{"proxy", "mptcp,omitempty"}});
    f.Field("DialerProxy", &BasicOption::DialerProxy, {{"proxy", "dialer-proxy,omitempty"}});
  }
};

struct RealityOptions {
  std::string PublicKey;
  std::string ShortID;
  static void Describe(Fields<RealityOptions>& f) {
    f.Field("PublicKey", &RealityOptions::PublicKey, {{"proxy", "public-key"}});
    f.Field("ShortID", &RealityOptions::ShortID, {{"proxy", "short-id"}});
  }
};

// Headers takes free-form keys, unlike the described fields around it, so decoding it builds a map
// node for each header in the entry.
struct WSOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
  int64_t MaxEarlyData = 0;
  static void Describe(Fields<WSOptions>& f) {
    f.Field("Path", &WSOptions::Path, {{"proxy", "path,omitempty"}});
    f.Field("Headers", &WSOptions::Headers, {{"proxy", "headers,omitempty"}});
    f.Field("MaxEarlyData", &WSOptions::MaxEarlyData, {{"proxy", "max-early-data,omitempty"}});
  }
};

// Sixteen fields of its own plus six from BasicOption make 22 at the top level; the two nested
// records add five more.
struct VlessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string UUID;
  std::string Flow;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool UDP = false;
  std::string PacketEncoding;
  std::string Network;
  // Optional, so an entry without the nested mapping can be told from one that has it with empty
  // values. The same holds for WSOpts.
  std::optional<RealityOptions> RealityOpts;
  std::optional<WSOptions> WSOpts;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string ServerName;
  std::string ClientFingerprint;
  static void Describe(Fields<VlessOption>& f) {
    // Embedded fields have no key of their own: kEntry writes interface-name and routing-mark
    // beside name and server, not in a nested mapping.
    f.Embed("BasicOption", &VlessOption::Basic);
    f.Field("Name", &VlessOption::Name, {{"proxy", "name"}});
    f.Field("Server", &VlessOption::Server, {{"proxy", "server"}});
    f.Field("Port", &VlessOption::Port, {{"proxy", "port"}});
    f.Field("UUID", &VlessOption::UUID, {{"proxy", "uuid"}});
    f.Field("Flow", &VlessOption::Flow, {{"proxy", "flow,omitempty"}});
    f.Field("TLS", &VlessOption::TLS, {{"proxy", "tls,omitempty"}});
    f.Field("ALPN", &VlessOption::ALPN, {{"proxy", "alpn,omitempty"}});
    f.Field("UDP", &VlessOption::UDP, {{"proxy", "udp,omitempty"}});
    f.Field("PacketEncoding", &VlessOption::PacketEncoding, {{"proxy", "packet-encoding,omitempty"}});
    f.Field("Network", &VlessOption::Network, {{"proxy", "network,omitempty"}});
    f.Field("RealityOpts", &VlessOption::RealityOpts, {{"proxy", "reality-opts,omitempty"}});
    f.Field("WSOpts", &VlessOption::WSOpts, {{"proxy", "ws-opts,omitempty"}});
    f.Field("SkipCertVerify", &VlessOption::SkipCertVerify, {{"proxy", "skip-cert-verify,omitempty"}});
    f.Field("Fingerprint", &VlessOption::Fingerprint, {{"proxy", "fingerprint,omitempty"}});
    f.Field("ServerName", &VlessOption::ServerName, {{"proxy", "servername,omitempty"}});
    f.Field("ClientFingerprint", &VlessOption::ClientFingerprint, {{"proxy", "client-fingerprint,omitempty"}});
  }
};

// Some lines are chosen to make the decoder work harder. The port is a quoted string although the
// field is an int64_t, and skip_cert_verify has underscores where the tag has hyphens, so it can
// match only through the key replacer. There is no field for type, and no line for dialer-proxy or
// fingerprint.
constexpr const char* kEntry = R"(
name: vless-reality
type: vless
server: 203.0.113.7
port: "443"
uuid: b831381d-6324-4d53-ad4f-8cda48b30811
flow: xtls-rprx-vision
tls: true
alpn: [h2, http/1.1]
udp: true
packet-encoding: xudp
network: ws
reality-opts: {public-key: Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw, short-id: 6ba85179e30d4fc2}
ws-opts: {path: /ray, headers: {Host: example.com, User-Agent: bench}, max-early-data: 2048}
skip_cert_verify: true
servername: example.com
client-fingerprint: chrome
interface-name: eth0
routing-mark: 255
ip-version: dual
tfo: false
mptcp: false
)";

// Parsing and building the value tree happen once before the loop, so the time is that of the
// decoder alone.
void BM_DecodeProxyRecord(benchmark::State& state) {
  auto value = core::cfg::FromYAML(YAML::Load(kEntry));
  if (!value.ok()) {
    state.SkipWithError(value.error().Message().c_str());
    return;
  }
  // Refers to the map held by value, which therefore has to live as long as the loop.
  const core::cfg::Map& entry = value->AsMap();
  const core::structure::DecoderOption opt{"proxy", true, &core::structure::DefaultKeyReplacer};
  for (auto _ : state) {
    // A fresh record each pass, so strings, lists and optionals start empty and nothing is reused
    // from the last decode. Its construction and destruction are part of the measured time.
    VlessOption o;
    // The decoder is also made anew each pass, so its setup counts towards the cost of one proxy.
    core::Error err = core::structure::NewDecoder(opt).Decode(entry, &o);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_DecodeProxyRecord);

// Reading the YAML entry into the value tree, for scale.
void BM_FromYAML(benchmark::State& state) {
  // Loaded outside the loop: only the step from YAML nodes to the value tree is timed, not the
  // parsing of the text.
  const YAML::Node node = YAML::Load(kEntry);
  for (auto _ : state) {
    auto value = core::cfg::FromYAML(node);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_FromYAML);

// A flat mapping of state.range(0) keys, as a fetched provider may send, and
// the same mapping merged ("<<") into another of as many keys: both the
// duplicate-key check and the merge must stay linear in the mapping's size.
std::string WideMap(const char* prefix, int64_t keys) {
  std::string text;
  // Twenty bytes a key is enough up to 100,000 keys with a four-character prefix: "  key-99999:
  // v99999" and its newline are exactly 20.
  text.reserve(static_cast<size_t>(keys) * 20);
  // The two leading spaces nest the keys under whatever unindented key the caller wrote before
  // them. Keys within one call are distinct because i is part of each.
  for (int64_t i = 0; i < keys; ++i) fmt::format_to(std::back_inserter(text), "  {}{}: v{}\n", prefix, i, i);
  return text;
}

void BM_FromYAMLWideMap(benchmark::State& state) {
  // No key repeats, so a duplicate check has to go through the whole mapping without finding a
  // reason to stop.
  const YAML::Node node = YAML::Load("wide:\n" + WideMap("key-", state.range(0)));
  for (auto _ : state) {
    auto value = core::cfg::FromYAML(node);
    if (!value.ok()) {
      state.SkipWithError(value.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(value);
  }
  // One item is one key, so linear work shows as a similar items per second at 1,000 and 100,000
  // keys.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FromYAMLWideMap)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_FromYAMLWideMerge(benchmark::State& state) {
  // Half the merged keys are set by the mapping itself.
  const YAML::Node node = YAML::Load("base: &b\n" + WideMap("key-", state.range(0)) + "wide:\n  <<: *b\n" +
                                     WideMap("key-", state.range(0) / 2) + WideMap("own-", state.range(0) / 2));
  for (auto _ : state) {
    auto value = core::cfg::FromYAML(node);
    if (!value.ok()) {
      state.SkipWithError(value.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(value);
  }
  // Twice the argument, because base and wide each write that many keys in the text; keys arriving
  // through the merge are not counted again.
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_FromYAMLWideMerge)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it has to stand outside the anonymous namespace.
BENCHMARK_MAIN();
