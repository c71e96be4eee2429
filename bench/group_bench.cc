// bench-deps: core_adapter_outboundgroup core_adapter_provider core_component_resource core_testing bench_alloc_count
// Load-balance picks per connection (the public-suffix lookup of the host
// dominates consistent hashing) for 1, 8 and 64 members, the url-test
// group's choice inside its 10 s window and the fallback walk for 8 and 64
// members, a group's member list when no provider changed, and a relay's
// set-up per extra hop against dialing the last hop alone.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "core/adapter/outbound/direct.h"
#include "core/adapter/outboundgroup/fallback.h"
#include "core/adapter/outboundgroup/load_balance.h"
#include "core/adapter/outboundgroup/relay.h"
#include "core/adapter/outboundgroup/selector.h"
#include "core/adapter/outboundgroup/url_test.h"
#include "core/adapter/provider/provider.h"
#include "core/adapter/provider/proxy_set.h"
#include "core/component/resource/vehicle.h"
#include "core/adapter/proxy.h"
#include "core/testing/fakes.h"
#include "core/testing/memory_conn.h"
#include "core/testing/peer.h"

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

// Members whose health is scripted: alive with a delay, or dead.
std::vector<std::shared_ptr<test::ScriptedHealthProxy>> Scripted(int n) {
  std::vector<std::shared_ptr<test::ScriptedHealthProxy>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_shared<test::ScriptedHealthProxy>("node " + std::to_string(i)));
  return out;
}

void CountAllocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] =
      static_cast<double>(bench::ThreadAllocs() - before) / static_cast<double>(state.iterations());
}

// Every connection's choice inside the window: one load and a clock read.
void BM_URLTestFast(benchmark::State& state) {
  auto members = Scripted(static_cast<int>(state.range(0)));
  for (size_t i = 0; i < members.size(); ++i) members[i]->Health(true, static_cast<uint16_t>(500 - i));
  outboundgroup::URLTestOption o;
  o.base.Name = "auto";
  o.base.providers = {Provider("auto", {members.begin(), members.end()})};
  o.URL = "http://probe.test/";
  auto g = outboundgroup::NewURLTest(std::move(o), {outboundgroup::urlTestWithTolerance(50)});
  benchmark::DoNotOptimize(g->fast(true));  // the computation the window serves
  const uint64_t allocs = bench::ThreadAllocs();
  for (auto _ : state) benchmark::DoNotOptimize(g->fast(true));
  CountAllocs(state, allocs);
}
BENCHMARK(BM_URLTestFast)->Arg(8)->Arg(64);

// The walk's worst case: only the last member is alive.
void BM_FallbackWalk(benchmark::State& state) {
  auto members = Scripted(static_cast<int>(state.range(0)));
  for (size_t i = 0; i + 1 < members.size(); ++i) members[i]->Health(false);
  outboundgroup::FallbackOption o;
  o.base.Name = "fb";
  o.base.providers = {Provider("fb", {members.begin(), members.end()})};
  o.URL = "http://probe.test/";
  auto g = outboundgroup::NewFallback(std::move(o));
  const uint64_t allocs = bench::ThreadAllocs();
  for (auto _ : state) benchmark::DoNotOptimize(g->findAliveProxy(true));
  CountAllocs(state, allocs);
}
BENCHMARK(BM_FallbackWalk)->Arg(8)->Arg(64);

// A protocol adapter that connects at once: a plain dial wraps a shared
// in-memory stream, a dial through a dialer first reaches its server through
// that dialer (the hops before it).
class InstantHop final : public test::FakeProxy {
 public:
  InstantHop(std::string name, net::ConnPtr up)
      : FakeProxy(std::move(name), constant::AdapterType::Vmess, true, "127.0.0.1:1000"), up_(std::move(up)) {}
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr, constant::MetadataPtr,
                                              std::vector<dialer::Option>) override {
    co_return constant::ConnPtr(std::make_shared<test::ConnOver>(up_, constant::Chain{Name()}));
  }
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::DialerPtr d,
                                                        constant::MetadataPtr) override {
    auto dial = d->DialContext(ctx, "tcp", Addr());
    Result<net::ConnPtr> c = co_await std::move(dial);
    if (!c.ok()) co_return c.error();
    co_return constant::ConnPtr(std::make_shared<test::ConnOver>(*c, constant::Chain{Name()}));
  }

 private:
  const net::ConnPtr up_;
};

Task<void> DialLoop(benchmark::State& state, std::shared_ptr<outboundgroup::Relay> g, bool* ok) {
  auto m = std::make_shared<constant::Metadata>();
  (void)m->SetRemoteAddress("example.com:443");
  ContextPtr ctx = Context::Background();
  for (auto _ : state) {
    Result<constant::ConnPtr> c = co_await g->DialContext(ctx, m, {});
    if (!c.ok()) {
      *ok = false;
      co_return;
    }
    benchmark::DoNotOptimize(c);
  }
}

// Hops 1: the last hop dialed alone (the relay passes it through); each
// further hop adds a proxy dialer and one nested dial.
void BM_RelayDial(benchmark::State& state) {
  asio::io_context io;
  auto [a, b] = test::MemoryConnPair(io.get_executor());
  std::vector<constant::ProxyPtr> hops;
  for (int i = 0; i < state.range(0); ++i) hops.push_back(std::make_shared<InstantHop>("hop " + std::to_string(i), a));
  outboundgroup::RelayOption o;
  o.base.Name = "relay";
  o.base.providers = {Provider("relay", hops)};
  auto g = outboundgroup::NewRelay(std::move(o));
  bool ok = true;
  asio::co_spawn(io, DialLoop(state, g, &ok), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  if (!ok) state.SkipWithError("relay dial failed");
}
BENCHMARK(BM_RelayDial)->Arg(1)->Arg(2)->Arg(3)->Arg(4);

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

// The same over one proxy-set provider loaded from a file: an unchanged
// provider costs one version compare and no allocation in Members.
std::shared_ptr<outboundgroup::Selector> ProxySetGroup(int n) {
  static test::TempDir* dir = new test::TempDir();
  std::string doc = "proxies:\n";
  for (int i = 0; i < n; ++i) {
    doc += "- {name: " + std::string(i % 2 ? "JP " : "HK ") + std::to_string(i) + ", type: direct}\n";
  }
  const std::string file = dir->Write("set" + std::to_string(n) + ".yaml", doc);
  auto hc = provider::NewHealthCheck({}, "", 0, true, {});
  auto set = *provider::NewProxySetProvider("set", std::chrono::nanoseconds(0), "", "", "", "",
                                            resource::NewFileVehicle(file), hc);
  if (Error err = BlockOn(set->Initial())) std::abort();
  outboundgroup::SelectorOption o;
  o.base.Name = "sel";
  o.base.filters = *outboundgroup::CompileFilters("HK`JP", "US", "");
  o.base.providers = {set};
  return outboundgroup::NewSelector(std::move(o));
}

void BM_MembersUnchangedProxySet(benchmark::State& state) {
  auto g = ProxySetGroup(static_cast<int>(state.range(0)));
  const uint64_t allocs = bench::ThreadAllocs();
  for (auto _ : state) benchmark::DoNotOptimize(g->Members(true));
  state.counters["allocs/op"] =
      static_cast<double>(bench::ThreadAllocs() - allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MembersUnchangedProxySet)->Arg(2)->Arg(8)->Arg(64);

void BM_GetProxiesUnchangedProxySet(benchmark::State& state) {
  auto g = ProxySetGroup(static_cast<int>(state.range(0)));
  const uint64_t allocs = bench::ThreadAllocs();
  for (auto _ : state) benchmark::DoNotOptimize(g->GetProxies(true));
  state.counters["allocs/op"] =
      static_cast<double>(bench::ThreadAllocs() - allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GetProxiesUnchangedProxySet)->Arg(2)->Arg(8)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
