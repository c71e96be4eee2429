// bench-deps: core_component_trie
//
// Lookups per second and memory per entry of the domain trie, the domain set
// and the IP-CIDR trie over synthetic lists: 100,000 domain patterns and
// 50,000 prefixes. Memory is the growth of live heap bytes while a structure
// is built (counted by the replaced global operator new below), divided by
// the number of patterns or prefixes added.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "core/component/trie/domain_trie.h"
#include "core/component/trie/ipcidr_trie.h"

namespace {
// Signed, so that a difference of two readings may also be negative.
std::atomic<int64_t> g_live_bytes{0};
}  // namespace

// The replacements pair malloc with free themselves; g++ cannot see that
// once they are inlined into each other.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  // Counts the usable size of the block, not the requested n. The delete below can ask for the
  // same figure from the pointer alone, so the sum balances without a stored size.
  g_live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
// Forwards, so that array allocations are counted exactly once.
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
// The size argument is ignored on purpose: it may be smaller than the usable size that was added,
// and subtracting it would leave a remainder in g_live_bytes.
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

using core::trie::DomainSet;
using core::trie::DomainTrie;
using core::trie::IpCidrTrie;

constexpr int kDomains = 100000;
constexpr int kPrefixes = 50000;
// Must stay a power of two: the benchmarks wrap their index with & (kProbes - 1), so 16384 & 16383
// gives 0 again.
constexpr size_t kProbes = 1 << 14;

std::string RandomLabel(std::mt19937& rng, int lo, int hi) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789-";
  int n = std::uniform_int_distribution<int>(lo, hi)(rng);
  std::string s;
  for (int i = 0; i < n; ++i) s += kChars[rng() % 36];  // no '-' at the ends
  return s;
}

// Patterns shaped like a block list: many names under shared second-level
// domains, some "+." and "*." ones.
struct DomainData {
  std::vector<std::string> patterns;
  std::vector<std::string> probes;  // half stored names (or below them), half random
  DomainTrie<std::monostate> trie;
  std::unique_ptr<DomainSet> set;
  double trie_bytes = 0;
  double set_bytes = 0;
};

// Built on the first call, before the caller's timed loop, and never freed. The seed is fixed, so
// runs with the same library work on the same lists.
const DomainData& Domains() {
  static const DomainData* data = [] {
    auto* d = new DomainData();
    std::mt19937 rng(1);
    const char* tlds[] = {"com", "net", "org", "io", "cn", "ru", "de", "uk", "jp", "info"};
    std::vector<std::string> slds;
    // 100,000 names share 20,000 second-level domains, about five names under each.
    for (int i = 0; i < 20000; ++i) slds.push_back(RandomLabel(rng, 4, 12) + "." + tlds[rng() % 10]);
    for (int i = 0; i < kDomains; ++i) {
      std::string name = RandomLabel(rng, 3, 10) + "." + slds[rng() % slds.size()];
      // About one pattern in ten gets "+." and one in ten "*."; the rest stay plain names.
      switch (rng() % 10) {
        case 0: name = "+." + name; break;
        case 1: name = "*." + name; break;
        default: break;
      }
      d->patterns.push_back(name);
    }
    // Read after the patterns exist, so their own strings stay out of the trie's figure.
    // Temporaries freed during the build cancel out.
    int64_t before = g_live_bytes.load();
    for (const auto& p : d->patterns) (void)d->trie.Insert(p, {});
    d->trie.Optimize();
    d->trie_bytes = static_cast<double>(g_live_bytes.load() - before);
    // A new baseline while the trie is still alive, so only what the set adds is counted.
    before = g_live_bytes.load();
    d->set = d->trie.NewDomainSet();
    d->set_bytes = static_cast<double>(g_live_bytes.load() - before);
    for (size_t i = 0; i < kProbes; ++i) {
      std::string p = d->patterns[rng() % d->patterns.size()];
      // Turns a wildcard pattern into a name below it: "+.a1b.xyz.com" loses its first character
      // and becomes "k3f.a1b.xyz.com".
      if (p[0] == '+' || p[0] == '*') p = RandomLabel(rng, 3, 8) + p.substr(1);
      // Odd probes are replaced by a fresh name under a known second-level domain. They are mostly
      // misses, but share their last labels with stored names, so a lookup cannot reject them on
      // the top-level domain alone.
      if (i % 2) p = RandomLabel(rng, 3, 10) + "." + slds[rng() % slds.size()];
      d->probes.push_back(p);
    }
    return d;
  }();
  return *data;
}

void BM_DomainTrieSearch(benchmark::State& state) {
  const auto& d = Domains();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    auto* n = d.trie.Search(d.probes[i++ & (kProbes - 1)]);
    // The count feeds hit_ratio, which shows how the probes divide between found and not found.
    hits += n != nullptr;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
  // Divides by the number of patterns drawn; a name drawn twice counts twice.
  state.counters["bytes_per_entry"] = d.trie_bytes / kDomains;
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DomainTrieSearch);

void BM_DomainSetHas(benchmark::State& state) {
  const auto& d = Domains();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    bool in = d.set->Has(d.probes[i++ & (kProbes - 1)]);
    hits += in;
    benchmark::DoNotOptimize(in);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_entry"] = d.set_bytes / kDomains;
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
  // Above 1 means the set takes less memory than the trie it was built from.
  state.counters["trie_to_set_size"] = d.trie_bytes / d.set_bytes;
}
BENCHMARK(BM_DomainSetHas);

// 80% IPv4 (lengths 12 to 24, so most split), 20% IPv6 (/32 to /48).
struct CidrData {
  IpCidrTrie trie;
  std::vector<core::IPAddr> probes;
  double bytes = 0;
};

// Same scheme as Domains(): built once on first use, from a fixed seed, and kept until exit.
const CidrData& Cidrs() {
  static const CidrData* data = [] {
    auto* d = new CidrData();
    std::mt19937 rng(2);
    std::vector<core::IPPrefix> prefixes;
    for (int i = 0; i < kPrefixes; ++i) {
      // Four of every five are IPv4, which makes 40,000 IPv4 and 10,000 IPv6 prefixes.
      if (i % 5 != 4) {
        // The first octet runs from 1 to 223, which leaves out 0 and the multicast and reserved
        // ranges from 224 up.
        auto ip = core::IPAddr::V4(static_cast<uint8_t>(1 + rng() % 223), rng() & 0xFF, rng() & 0xFF, 0);
        prefixes.emplace_back(ip, 12 + static_cast<int>(rng() % 13));
      } else {
        std::array<uint8_t, 16> b{0x20, 0x01};
        // Bytes 2 to 7 are random, which covers the bits that the longest length, /48, looks at.
        for (int k = 2; k < 8; ++k) b[k] = static_cast<uint8_t>(rng());
        const int lens[] = {32, 36, 40, 44, 48};
        prefixes.emplace_back(core::IPAddr::From16(b), lens[rng() % 5]);
      }
    }
    int64_t before = g_live_bytes.load();
    for (const auto& p : prefixes) (void)d->trie.AddIpCidr(p);
    d->bytes = static_cast<double>(g_live_bytes.load() - before);
    for (size_t i = 0; i < kProbes; ++i) {
      // Half inside a stored prefix, half random.
      const auto& p = prefixes[rng() % prefixes.size()];
      auto b = p.Masked().Addr().Bytes();
      if (p.Addr().Is4()) {
        // No IPv4 prefix is longer than /24, so a random last octet stays inside the prefix.
        b[3] = static_cast<uint8_t>(rng());
        // For odd probes the first two octets change as well, which usually leaves the prefix but
        // can land in another stored one.
        if (i % 2) b[0] = static_cast<uint8_t>(rng()), b[1] = static_cast<uint8_t>(rng());
        d->probes.push_back(core::IPAddr::V4(b[0], b[1], b[2], b[3]));
      } else {
        b[15] = static_cast<uint8_t>(rng());
        // Bytes 2 and 3 are bits 16 to 31, inside even the shortest IPv6 prefix, /32, so changing
        // them leaves the chosen prefix.
        if (i % 2) b[3] = static_cast<uint8_t>(rng()), b[2] = static_cast<uint8_t>(rng());
        d->probes.push_back(core::IPAddr::From16(b));
      }
    }
    return d;
  }();
  return *data;
}

void BM_IpCidrIsContain(benchmark::State& state) {
  const auto& d = Cidrs();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    // The probes are built beforehand, so the loop times the lookup and not the making of
    // addresses.
    bool in = d.trie.IsContain(d.probes[i++ & (kProbes - 1)]);
    hits += in;
    benchmark::DoNotOptimize(in);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_entry"] = d.bytes / kPrefixes;
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IpCidrIsContain);

}  // namespace

BENCHMARK_MAIN();
