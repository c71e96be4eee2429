// bench-deps: core_adapter_outboundgroup core_adapter_provider bench_alloc_count
// Load-balance picks per connection (the public-suffix lookup of the host
// dominates consistent hashing) for 1, 8 and 64 members, and a group's
// member list when no provider changed.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "core/adapter/outbound/direct.h"
#include "core/adapter/outboundgroup/load_balance.h"
#include "core/adapter/outboundgroup/selector.h"
#include "core/adapter/provider/provider.h"
#include "core/adapter/proxy.h"

namespace {

using namespace core;
using namespace core::adapter;

constexpr int kHosts = 1024;

std::vector<constant::ProxyPtr> MakeMembers(int n, const std::string& prefix) {
  std::vector<constant::ProxyPtr> out;
  for (int i = 0; i < n; ++i) {
    outbound::DirectOption o;
    o.Name = prefix + " " + std::to_string(i);
    out.push_back(NewProxy(outbound::NewDirectWithOption(o)));
  }
  return out;
}

constant::provider::ProxyProviderPtr Provider(const std::string& name, std::vector<constant::ProxyPtr> members) {
  auto hc = provider::NewHealthCheck(members, "", 0, true, {});
  return *provider::NewCompatibleProvider(name, std::move(members), hc);
}

const std::vector<constant::Metadata>& Hosts() {
  static const std::vector<constant::Metadata> hosts = [] {
    std::vector<constant::Metadata> out(kHosts);
    for (int i = 0; i < kHosts; ++i) {
      out[static_cast<size_t>(i)].Host = "www.site" + std::to_string(i) + (i % 3 == 0 ? ".example.co.uk" : ".example.com");
      out[static_cast<size_t>(i)].SrcIP = *IPAddr::Parse("192.168.1." + std::to_string(i % 250 + 1));
    }
    return out;
  }();
  return hosts;
}

void Pick(benchmark::State& state, const char* strategy) {
  outboundgroup::LoadBalanceOption o;
  o.base.Name = "balance";
  o.base.providers = {Provider("balance", MakeMembers(static_cast<int>(state.range(0)), "node"))};
  auto lb = *outboundgroup::NewLoadBalance(std::move(o), strategy);
  const auto& hosts = Hosts();
  size_t i = 0;
  const uint64_t allocs = bench::ThreadAllocs();
  for (auto _ : state) {
    constant::ProxyPtr p = lb->Unwrap(hosts[i++ % hosts.size()], true);
    benchmark::DoNotOptimize(p);
  }
  state.counters["allocs/op"] =
      static_cast<double>(bench::ThreadAllocs() - allocs) / static_cast<double>(state.iterations());
}

void BM_PickConsistentHashing(benchmark::State& state) { Pick(state, "consistent-hashing"); }
void BM_PickRoundRobin(benchmark::State& state) { Pick(state, "round-robin"); }
void BM_PickStickySessions(benchmark::State& state) { Pick(state, "sticky-sessions"); }
BENCHMARK(BM_PickConsistentHashing)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_PickRoundRobin)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_PickStickySessions)->Arg(1)->Arg(8)->Arg(64);

// The key alone: the suffix-list lookup.
void BM_GetKey(benchmark::State& state) {
  const auto& hosts = Hosts();
  size_t i = 0;
  for (auto _ : state) {
    std::string k = outboundgroup::getKey(&hosts[i++ % hosts.size()]);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_GetKey);

// A group over two providers with two filters (the costly ordering step):
// unchanged providers cost one compare each.
std::shared_ptr<outboundgroup::Selector> FilteredGroup(int n) {
  outboundgroup::SelectorOption o;
  o.base.Name = "sel";
  o.base.filters = *outboundgroup::CompileFilters("HK`JP", "US", "");
  o.base.providers = {Provider("a", MakeMembers(n / 2, "HK")), Provider("b", MakeMembers(n - n / 2, "JP"))};
  return outboundgroup::NewSelector(std::move(o));
}

void BM_MembersUnchanged(benchmark::State& state) {
  auto g = FilteredGroup(static_cast<int>(state.range(0)));
  const uint64_t allocs = bench::ThreadAllocs();
  for (auto _ : state) benchmark::DoNotOptimize(g->Members(true));
  state.counters["allocs/op"] =
      static_cast<double>(bench::ThreadAllocs() - allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MembersUnchanged)->Arg(2)->Arg(8)->Arg(64);

// The same through the copying interface.
void BM_GetProxiesUnchanged(benchmark::State& state) {
  auto g = FilteredGroup(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(g->GetProxies(true));
}
BENCHMARK(BM_GetProxiesUnchanged)->Arg(2)->Arg(8)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
