// bench-deps: core_adapter_provider core_common_structure yaml-cpp bench_alloc_count
// A subscription of 1,000 share links of every scheme, in base64 wrapped at
// 76 columns, converted to proxy entries (the work of every refresh of a
// subscription provider); beside it the same entries read as a YAML
// `proxies` list into the value tree, which a YAML provider does instead.
// The base64 and query decoders must not allocate per character: their
// allocs/op counters stay at a few per call whatever the length.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "core/adapter/provider/share_link.h"
#include "core/common/utils/base64.h"
#include "core/component/http/url.h"

namespace {

using core::utils::EncodeBase64;
using core::utils::kRawStdEncoding;
using core::utils::kRawURLEncoding;

// BM_ConvertsV2Ray checks its entry count against this, so every link Links() writes has to
// convert to exactly one entry. As 1000 = 7 * 142 + 6, remainders 0 to 5 get 143 links each and
// remainder 6 gets 142.
constexpr int kLinks = 1000;

// The scheme follows from i % 7, so i = 9 gives a tuic link. The text depends on nothing but i,
// which lets both conversion benchmarks work on identical entries.
std::string Links() {
  std::string out;
  for (int i = 0; i < kLinks; ++i) {
    // The space is percent-escaped because the name goes into a URL fragment. The ssr and vmess
    // cases leave it out and carry a name of their own inside the base64.
    const std::string name = fmt::format("node%20{}", i);
    switch (i % 7) {
      case 0:
        // %3B and %3D are an escaped ';' and '=': they keep the whole plugin option list inside
        // the one query value.
        out += "ss://" + EncodeBase64("aes-256-gcm:password-" + std::to_string(i), kRawURLEncoding) +
               "@10.0.0.1:8388?plugin=obfs-local%3Bobfs%3Dtls%3Bobfs-host%3Dexample.com#" + name;
        break;
      case 1:
        // Two layers of base64: the password, remarks and obfsparam are encoded one by one, so
        // their text cannot clash with the ':' and '&' separators, then the whole body is encoded
        // again. The outer alphabet is the standard one, which may produce '+' and '/'.
        out += "ssr://" + EncodeBase64("10.0.0.2:8388:auth_aes128_md5:aes-256-cfb:tls1.2_ticket_auth:" +
                                           EncodeBase64("pw", kRawURLEncoding) + "/?remarks=" +
                                           EncodeBase64("ssr " + std::to_string(i), kRawURLEncoding) +
                                           "&obfsparam=" + EncodeBase64("o.example", kRawURLEncoding),
                                       kRawStdEncoding);
        break;
      case 2:
        out += "tuic://b831381d-6324-4d53-ad4f-8cda48b30811:pw@t.example:443?congestion_control=bbr&alpn=h3"
               "&sni=t.example&udp_relay_mode=native#" + name;
        break;
      case 3:
        out += "vless://b831381d-6324-4d53-ad4f-8cda48b30811@v.example:443?security=tls&type=ws&path=%2Fws"
               "&host=cdn.example&ed=2048&fp=chrome&sni=v.example#" + name;
        break;
      case 4:
        // fmt turns each doubled brace into a single one, which leaves a JSON object with only the
        // {} in ps replaced by i. Port and aid are JSON strings here, not numbers.
        out += "vmess://" +
               EncodeBase64(fmt::format(R"({{"v":"2","ps":"vmess {}","add":"m.example","port":"443",)"
                                        R"("id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":"0","net":"ws",)"
                                        R"("host":"cdn.example","path":"/ws","tls":"tls","sni":"m.example"}})",
                                        i));
        break;
      case 5:
        out += "trojan://password@t.example:443?sni=t.example&type=grpc&serviceName=svc#" + name;
        break;
      default:
        out += "hysteria://h.example:443?peer=h.example&auth=secret&upmbps=10&downmbps=50&alpn=h3#" + name;
        break;
    }
    out += "\n";
  }
  return out;
}

// Encodes the whole text first and cuts afterwards, so a line break can fall inside a link. 100
// base64 characters become lines of 76 and 24, or 102 bytes with the newlines.
std::string Wrapped(const std::string& plain) {
  const std::string b64 = EncodeBase64(plain);
  std::string out;
  // substr stops at the end of the string, so a short last line needs no case of its own.
  for (size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\n";
  return out;
}

// Writes one value as one YAML node and calls itself for list elements and map values, so the
// recursion is as deep as the value is nested. The caller opens and closes whatever surrounds the
// node.
void Emit(YAML::Emitter& y, const core::cfg::Value& v) {
  using T = core::cfg::Value::Type;
  switch (v.type()) {
    case T::Null:
      y << YAML::Null;
      break;
    case T::Bool:
      y << v.AsBool();
      break;
    case T::Int:
      y << v.AsInt();
      break;
    case T::Uint:
      y << v.AsUint();
      break;
    case T::Float:
      y << v.AsFloat();
      break;
    case T::String:
      // Quoting keeps the type: a plain 443 or true can be read back as a number or a boolean,
      // while a quoted one is a string.
      y << YAML::DoubleQuoted << v.AsString();
      break;
    case T::List:
      y << YAML::BeginSeq;
      for (const auto& e : v.AsList()) Emit(y, e);
      y << YAML::EndSeq;
      break;
    case T::Map:
      y << YAML::BeginMap;
      for (const auto& e : v.AsMap()) {
        // YAML::Value has to be written before the recursive call, since Emit produces only the
        // node itself and does not know it is inside a map.
        y << YAML::Key << core::cfg::KeyText(e.key) << YAML::Value;
        Emit(y, e.value);
      }
      y << YAML::EndMap;
      break;
  }
}

void BM_ConvertsV2Ray(benchmark::State& state) {
  // Built once outside the loop, so neither making the links nor encoding them is timed.
  const std::string sub = Wrapped(Links());
  size_t entries = 0;
  for (auto _ : state) {
    auto got = core::adapter::provider::ConvertsV2Ray(sub);
    // A failed conversion counts as 0 entries. Each pass overwrites the count, so the check after
    // the loop sees the last one.
    entries = got.ok() ? got->size() : 0;
    benchmark::DoNotOptimize(got);
  }
  if (entries != kLinks) state.SkipWithError("not every link converted");
  state.counters["links"] = static_cast<double>(entries);
  // Bytes are those of the wrapped base64, newlines included, not of the plain links.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sub.size()));
}
BENCHMARK(BM_ConvertsV2Ray)->Unit(benchmark::kMillisecond);

// Conversion and emission are untimed preparation. Compare this with BM_ConvertsV2Ray by time per
// iteration, not bytes per second, because the two count bytes of different texts.
void BM_FromYAMLSameEntries(benchmark::State& state) {
  auto got = core::adapter::provider::ConvertsV2Ray(Wrapped(Links()));
  if (!got.ok()) {
    state.SkipWithError("conversion failed");
    return;
  }
  YAML::Emitter y;
  y << YAML::BeginMap << YAML::Key << "proxies" << YAML::Value << YAML::BeginSeq;
  for (const auto& e : *got) Emit(y, core::cfg::Value(e));
  y << YAML::EndSeq << YAML::EndMap;
  // Copies the text out of the emitter, which owns the buffer behind c_str().
  const std::string text = y.c_str();
  for (auto _ : state) {
    // Load is inside the loop on purpose: the cost includes parsing the text as well as building
    // the value tree.
    auto v = core::cfg::FromYAML(YAML::Load(text));
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FromYAMLSameEntries)->Unit(benchmark::kMillisecond);

// Allocations per decode of a wrapped text of state.range(0) bytes.
void BM_DecodeBase64Prefix(benchmark::State& state) {
  // The argument is the size before encoding. Even 64 bytes encode to more than 76 characters, so
  // the small case also has a line break to skip.
  std::string plain(static_cast<size_t>(state.range(0)), 'x');
  const std::string text = Wrapped(plain);
  // Taken after the input is built, so the setup's allocations stay out of the difference.
  const uint64_t allocs0 = bench::ThreadAllocs();
  for (auto _ : state) {
    auto r = core::utils::DecodeBase64Prefix(text, core::utils::kStdEncoding);
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(bench::ThreadAllocs() - allocs0),
                                                   benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// The sizes are 1024 times apart, so an allocation per character would show at once as a much
// larger allocs/op in the second run.
BENCHMARK(BM_DecodeBase64Prefix)->Arg(64)->Arg(64 << 10);

void BM_ParseQueryAndUnescape(benchmark::State& state) {
  std::string raw;
  // For i = 3 this adds "k3=value%203+x&". The escape takes just two hex digits, so the 3 after
  // %20 is plain text. Each value has both an escape and a '+', and the final '&' leaves an empty
  // piece at the end.
  for (int i = 0; i < state.range(0); ++i) raw += fmt::format("k{}=value%20{}+x&", i, i);
  const uint64_t allocs0 = bench::ThreadAllocs();
  for (auto _ : state) {
    auto q = core::http::ParseQuery(raw);
    benchmark::DoNotOptimize(q);
  }
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(bench::ThreadAllocs() - allocs0),
                                                   benchmark::Counter::kAvgIterations);
  // The number of pairs written into the input, not a count of what was parsed; it gives the scale
  // for reading allocs/op.
  state.counters["pairs"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ParseQueryAndUnescape)->Arg(4)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
