// bench-deps: core_rules_provider core_rules
//
// Rule sets: load time and retained memory of a 100,000-entry domain set and
// a 50,000-entry IP-CIDR set (text and YAML files), match time per lookup
// through a loaded provider, and the YAML reader's cost per item line with
// and without the fast path for common item shapes. Memory is the growth of
// live heap bytes (replaced global operator new below) held by the loaded
// set once loading has finished.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/rules/parser.h"
#include "core/rules/provider/provider.h"
#include "core/rules/provider/rule_file.h"

namespace {
// Two running totals tie this benchmark together: the replaced allocation operators update them on
// every call, and Load reads them around each parse to get retained and peak memory. The input
// files are generated once from fixed random seeds and then kept, so every run parses the same
// bytes and their own memory is already in the baseline. The match benchmarks load a set before
// timing starts and then cycle through prepared probes.
std::atomic<int64_t> g_live_bytes{0};
std::atomic<int64_t> g_peak_bytes{0};
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts what malloc really reserved (malloc_usable_size), not the n asked for, so rounding up is
// part of the figures. A request for 0 bytes becomes 1, because malloc(0) may return null and that
// would be taken for exhaustion.
void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  // fetch_add returns the total before the addition, so the size is added once more to get the
  // total including this block.
  const int64_t now =
      g_live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak_bytes.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends either when this thread stores its total or
  // when another thread has stored one at least as high.
  while (now > peak && !g_peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}
// The array and sized forms forward to the plain ones, so each block is counted once when
// allocated and once when freed.
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read before free; afterwards the pointer may no longer be passed to
  // malloc_usable_size.
  g_live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

using core::constant::Metadata;
using core::constant::provider::RuleBehavior;
using core::constant::provider::RuleFormat;
namespace provider = core::rules::provider;

constexpr int kDomains = 100000;
constexpr int kPrefixes = 50000;
// Must stay a power of two: the match loops wrap their index with & (kProbes - 1).
constexpr size_t kProbes = 1 << 14;

const core::rules::logic::ParseRuleFunc& Parse() {
  static const core::rules::logic::ParseRuleFunc f = core::rules::ParseRule;
  return f;
}

// Returns lo to hi characters, both ends included.
std::string Label(std::mt19937& rng, int lo, int hi) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  const int n = std::uniform_int_distribution<int>(lo, hi)(rng);
  std::string s;
  for (int i = 0; i < n; ++i) s += kChars[rng() % 36];
  return s;
}

// A block-list-like domain file: names under shared second-level domains,
// a tenth with "+.", as text and as YAML (quoted and plain items).
struct DomainFiles {
  std::vector<std::string> names;
  std::string text, yaml;
  std::vector<std::string> probes;  // half stored names, half random
};

const DomainFiles& Domains() {
  // Built on first use and never freed. Callers pass the text as an argument to Load, so it exists
  // before Load takes its baseline.
  static const DomainFiles* d = [] {
    auto* f = new DomainFiles();
    std::mt19937 rng(1);
    const char* tlds[] = {"com", "net", "org", "io", "cn", "ru", "de", "uk", "jp", "info"};
    std::vector<std::string> slds;
    for (int i = 0; i < 20000; ++i) slds.push_back(Label(rng, 4, 12) + "." + tlds[rng() % 10]);
    f->yaml = "payload:\n";
    for (int i = 0; i < kDomains; ++i) {
      // 100,000 names share 20,000 second-level domains, about five names under each.
      std::string name = Label(rng, 3, 10) + "." + slds[rng() % slds.size()];
      if (rng() % 10 == 0) name = "+." + name;
      f->names.push_back(name);
      f->text += name + "\n";
      // Odd entries are quoted and even ones plain, so a load meets both item shapes equally
      // often.
      f->yaml += (i % 2 ? "  - '" + name + "'\n" : "  - " + name + "\n");
    }
    for (size_t i = 0; i < kProbes; ++i) {
      std::string p = f->names[rng() % f->names.size()];
      // A probe is a host name, so the wildcard mark goes: "+.a.com" becomes "a.com".
      if (p[0] == '+') p = p.substr(2);
      // Odd probes get a new label under an existing second-level domain, so a miss still shares
      // its ending with stored names.
      if (i % 2) p = Label(rng, 3, 10) + "." + slds[rng() % slds.size()];
      f->probes.push_back(p);
    }
    return f;
  }();
  return *d;
}

struct CidrFiles {
  std::string yaml;
  std::vector<core::IPAddr> probes;
};

// 80% IPv4 /16 to /24, 20% IPv6 /32 and /48.
const CidrFiles& Cidrs() {
  static const CidrFiles* d = [] {
    auto* f = new CidrFiles();
    std::mt19937 rng(2);
    f->yaml = "payload:\n";
    std::vector<std::pair<core::IPAddr, int>> stored;
    for (int i = 0; i < kPrefixes; ++i) {
      // Four of every five entries are IPv4: i = 0 to 3 take this branch, i = 4 the other.
      if (i % 5 != 4) {
        // rng() % 9 gives 0 to 8, hence lengths 16 to 24.
        const int len = 16 + static_cast<int>(rng() % 9);
        // The first octet runs from 1 to 223, which keeps out 0 and the multicast range from 224
        // up.
        auto ip = core::IPAddr::V4(static_cast<uint8_t>(1 + rng() % 223), rng() & 0xFF, rng() & 0xFF, 0);
        f->yaml += "  - '" + core::IPPrefix(ip, len).Masked().String() + "'\n";
        stored.emplace_back(ip, len);
      } else {
        std::array<uint8_t, 16> b{0x20, 0x01};
        // Bytes 2 to 5 complete the first 48 bits, all that a /48 keeps; a /32 drops bytes 4 and 5
        // again.
        for (int k = 2; k < 6; ++k) b[k] = static_cast<uint8_t>(rng());
        const int len = rng() % 2 ? 32 : 48;
        auto ip = core::IPAddr::From16(b);
        f->yaml += "  - '" + core::IPPrefix(ip, len).Masked().String() + "'\n";
        stored.emplace_back(ip, len);
      }
    }
    for (size_t i = 0; i < kProbes; ++i) {
      auto b = stored[rng() % stored.size()].first.Bytes();
      if (stored[i % stored.size()].first.Is4()) {
        b[3] = static_cast<uint8_t>(rng());
        if (i % 2) b[0] = static_cast<uint8_t>(rng());
        f->probes.push_back(core::IPAddr::V4(b[0], b[1], b[2], b[3]));
      } else {
        b[15] = static_cast<uint8_t>(rng());
        if (i % 2) b[2] = static_cast<uint8_t>(rng());
        f->probes.push_back(core::IPAddr::From16(b));
      }
    }
    return f;
  }();
  return *d;
}

// The counters report the last iteration, since retained and peak are overwritten each time.
void Load(benchmark::State& state, const std::string& bytes, RuleBehavior behavior, RuleFormat format, int entries) {
  double retained = 0, peak = 0;
  for (auto _ : state) {
    const int64_t before = g_live_bytes.load();
    // The peak restarts at the current live total, so an earlier, higher peak cannot leak into
    // this iteration.
    g_peak_bytes.store(before);
    auto s = provider::rulesParse(bytes, behavior, format, Parse());
    if (!s.ok() || (*s)->Count() != static_cast<size_t>(entries)) state.SkipWithError("load failed");
    // Read while s still holds the set; s is destroyed at the end of the iteration, before the
    // next baseline is taken.
    retained = static_cast<double>(g_live_bytes.load() - before);
    peak = static_cast<double>(g_peak_bytes.load() - before);
    benchmark::DoNotOptimize(s);
  }
  state.counters["entries"] = entries;
  state.counters["retained_MiB"] = retained / (1 << 20);
  state.counters["peak_MiB"] = peak / (1 << 20);
  state.counters["retained_bytes_per_entry"] = retained / entries;
}

void BM_LoadDomainText(benchmark::State& state) {
  Load(state, Domains().text, RuleBehavior::Domain, RuleFormat::TextRule, kDomains);
}
BENCHMARK(BM_LoadDomainText)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadDomainYAML(benchmark::State& state) {
  Load(state, Domains().yaml, RuleBehavior::Domain, RuleFormat::YamlRule, kDomains);
}
BENCHMARK(BM_LoadDomainYAML)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadIPCIDRYAML(benchmark::State& state) {
  Load(state, Cidrs().yaml, RuleBehavior::IPCIDR, RuleFormat::YamlRule, kPrefixes);
}
BENCHMARK(BM_LoadIPCIDRYAML)->Unit(benchmark::kMillisecond)->Iterations(3);

// One item line through the fast path, and through yaml-cpp as every line
// would go without it.
void BM_YamlItemFastPath(benchmark::State& state) {
  const std::string header = "payload:\n", line = "  - '+.example-domain.com'\n";
  for (auto _ : state) benchmark::DoNotOptimize(provider::FastEntry(header, line));
}
BENCHMARK(BM_YamlItemFastPath);

void BM_YamlItemYamlCpp(benchmark::State& state) {
  // The header is part of the document, so its parsing is included in each iteration's cost.
  const std::string doc = "payload:\n  - '+.example-domain.com'\n";
  for (auto _ : state) benchmark::DoNotOptimize(provider::DecodeRulePayload(doc));
}
BENCHMARK(BM_YamlItemYamlCpp);

void BM_MatchDomain(benchmark::State& state) {
  const auto& d = Domains();
  auto s = *provider::rulesParse(d.yaml, RuleBehavior::Domain, RuleFormat::YamlRule, Parse());
  std::vector<Metadata> ms(kProbes);
  // Metadata is filled in before the timed loop, leaving only Match and the hit count inside it.
  for (size_t i = 0; i < kProbes; ++i) ms[i].Host = d.probes[i];
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    // The mask wraps the index: 16383 is the last probe and 16384 & 16383 is 0 again.
    const bool in = s->Match(ms[i++ & (kProbes - 1)]);
    hits += in;
    benchmark::DoNotOptimize(in);
  }
  state.SetItemsProcessed(state.iterations());
  // Even probes are stored names, so a ratio well below one half would mean that stored names fail
  // to match.
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MatchDomain);

void BM_MatchIPCIDR(benchmark::State& state) {
  const auto& c = Cidrs();
  auto s = *provider::rulesParse(c.yaml, RuleBehavior::IPCIDR, RuleFormat::YamlRule, Parse());
  std::vector<Metadata> ms(kProbes);
  for (size_t i = 0; i < kProbes; ++i) ms[i].DstIP = c.probes[i];
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    const bool in = s->Match(ms[i++ & (kProbes - 1)]);
    hits += in;
    benchmark::DoNotOptimize(in);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MatchIPCIDR);

}  // namespace

BENCHMARK_MAIN();
