// bench-deps: core_tunnel core_tunnel_statistic core_context core_testing
// Per-connection cost of the routing tunnel and the UDP workers' capacity.
//
// BM_TunnelConnection: one connection at a time through the TCP queue: the
// dispatcher's hand-off to the connection's worker, pre-handling, matching
// ten rules (the last one matches) and a statistics tracker made and closed;
// the figure is the wall time per connection, hand-off latency included.
// BM_TunnelConnectionBatch: the same with 150 connections queued at once
// (throughput: time per connection while the queue stays busy).
// BM_TunnelRouteOnly: pre-handling + matching + tracker on one worker, no
// queue: what the hand-off adds is the difference.
// BM_TunnelUDP: datagrams put on the UDP queue by one sender as fast as it
// can, served by the workers (the handling itself is a count and Drop);
// items_per_second counts datagrams served, "dropped" those that found the
// queue full.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/context/conn_context.h"
#include "core/testing/fakes.h"
#include "core/testing/script_conn.h"
#include "core/tunnel/statistic/tracker.h"
#include "core/tunnel/tunnel.h"

namespace core::tunnel {
namespace {

// A domain-suffix rule, as the rule layer will have it.
class SuffixRule final : public constant::Rule {
 public:
  SuffixRule(std::string suffix, std::string target) : suffix_(std::move(suffix)), target_(std::move(target)) {}
  std::string Adapter() const override { return target_; }
  std::pair<bool, std::string> Match(const constant::Metadata& m) const override {
    const std::string host = m.RuleHost();
    bool hit =
        host.size() >= suffix_.size() && host.compare(host.size() - suffix_.size(), suffix_.size(), suffix_) == 0;
    return {hit, target_};
  }
  std::string Payload() const override { return suffix_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainSuffix; }
  bool ShouldFindProcess() const override { return false; }
  bool ShouldResolveIP() const override { return false; }

 private:
  std::string suffix_, target_;
};

// A proxied connection with nothing behind it, for the tracker.
class NullConn final : public constant::Conn {
 public:
  Task<IoResult> Read(std::span<uint8_t>) override { co_return IoResult{0, ErrEOF}; }
  Task<IoResult> Write(std::span<const uint8_t> p) override { co_return IoResult{p.size(), {}}; }
  Error Close() override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return net::Addr::Tcp(*AddrPort::Parse("203.0.113.9:443")); }
  Executor GetExecutor() const override { return {}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"node"}; }
  std::string RemoteDestination() const override { return ""; }
};

void Configure(Tunnel& t) {
  RuleList rules;
  for (int i = 0; i < 9; ++i)
    rules.push_back(std::make_shared<SuffixRule>("miss" + std::to_string(i) + ".example", "p"));
  rules.push_back(std::make_shared<SuffixRule>("example.com", "p"));
  t.UpdateRules(std::move(rules), {}, {});
  t.UpdateProxies({{"DIRECT", std::make_shared<test::FakeProxy>("DIRECT", constant::AdapterType::Vless)},
                   {"p", std::make_shared<test::FakeProxy>("p", constant::AdapterType::Vless)}},
                  {});
  t.SetFindProcessMode("off");
  t.OnRunning();
}

constant::MetadataPtr NewMetadata() {
  auto m = std::make_shared<constant::Metadata>();
  m->Type = constant::Type::HTTPS;
  m->Host = "www.example.com";
  m->DstPort = 443;
  m->SrcIP = IPAddr::V4(127, 0, 0, 1);
  m->SrcPort = 50000;
  return m;
}

// Pre-handling, matching and a tracker: what the TCP handling does before it
// dials and after it relays.
Task<bool> Route(const Tunnel& t, constant::MetadataPtr m, statistic::Manager* manager) {
  if (t.preHandleMetadata(*m)) co_return false;
  auto decide = t.resolveMetadata(m);
  Result<Decision> d = co_await std::move(decide);
  if (!d.ok() || !d->first) co_return false;
  auto tracker = statistic::NewTCPTracker(std::make_shared<NullConn>(), manager, m, d->second, 0, 0, true);
  (void)tracker->Close();  // nothing open below
  co_return true;
}

struct Bench {
  statistic::Manager manager;
  std::atomic<int64_t> handled{0};
  std::unique_ptr<Tunnel> tunnel;

  Bench() {
    Tunnel::Options o;
    o.handleTCPConn = [this](constant::ConnContextPtr ctx) -> Task<void> {
      bool ok = co_await Route(*tunnel, ctx->Metadata(), &manager);
      if (!ok) std::abort();
      handled.fetch_add(1, std::memory_order_release);
    };
    o.handleUDPConn = [this](constant::PacketAdapterPtr p) -> Task<void> {
      p->Drop();
      handled.fetch_add(1, std::memory_order_release);
      co_return;
    };
    tunnel = std::make_unique<Tunnel>(std::move(o));
    Configure(*tunnel);
  }
  ~Bench() {
    BlockOn(tunnel->Close());
    BlockOn(manager.Close());
  }
  void WaitFor(int64_t n) const {
    while (handled.load(std::memory_order_acquire) < n) std::this_thread::yield();
  }
};

// Wall microseconds per item since start.
double UsPer(std::chrono::steady_clock::time_point start, int64_t n) {
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  return n > 0 ? us / static_cast<double>(n) : 0;
}

void BM_TunnelConnection(benchmark::State& state) {
  Bench b;
  Executor ex = NewConnectionExecutor();
  auto conn = test::ScriptConn::New(ex);
  int64_t n = 0;
  for (auto _ : state) {
    auto ctx = context::NewConnContext(conn, NewMetadata());
    BlockOn(ex, b.tunnel->TCPIn()->Send(std::move(ctx)));
    b.WaitFor(++n);
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_TunnelConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TunnelConnectionBatch(benchmark::State& state) {
  constexpr int kBatch = 150;  // below the queue's 200: senders never wait
  Bench b;
  Executor ex = NewConnectionExecutor();
  auto conn = test::ScriptConn::New(ex);
  int64_t n = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    BlockOn(ex, [](Tunnel* t, std::shared_ptr<test::ScriptConn> c) -> Task<void> {
      for (int i = 0; i < kBatch; ++i) {
        auto ctx = context::NewConnContext(c, NewMetadata());
        co_await t->TCPIn()->Send(std::move(ctx));
      }
    }(b.tunnel.get(), conn));
    n += kBatch;
    b.WaitFor(n);
  }
  state.SetItemsProcessed(n);
  state.counters["us_per_conn"] = UsPer(started, n);
}
BENCHMARK(BM_TunnelConnectionBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TunnelRouteOnly(benchmark::State& state) {
  constexpr int kPerRun = 1000;
  Bench b;
  Executor ex = NewConnectionExecutor();
  int64_t n = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    BlockOn(ex, [](Tunnel* t, statistic::Manager* m) -> Task<void> {
      for (int i = 0; i < kPerRun; ++i) {
        bool ok = co_await Route(*t, NewMetadata(), m);
        if (!ok) std::abort();
      }
    }(b.tunnel.get(), &b.manager));
    n += kPerRun;
  }
  state.SetItemsProcessed(n);
  state.counters["us_per_conn"] = UsPer(started, n);
}
BENCHMARK(BM_TunnelRouteOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

class BenchPacket final : public constant::PacketAdapter {
 public:
  explicit BenchPacket(std::atomic<int64_t>* dropped) : dropped_(dropped), md_(NewMetadata()) {
    md_->NetWork = constant::NetWork::UDP;
  }
  std::span<const uint8_t> Data() const override { return {}; }
  void Drop() override {
    if (!served_) dropped_->fetch_add(1, std::memory_order_relaxed);
  }
  net::Addr LocalAddr() const override { return {}; }
  Task<IoResult> WriteBack(std::span<const uint8_t>, net::Addr) override { co_return IoResult{}; }
  std::shared_ptr<constant::Metadata> Metadata() const override {
    served_ = true;  // only the workers ask
    return md_;
  }

 private:
  std::atomic<int64_t>* dropped_;
  std::shared_ptr<constant::Metadata> md_;
  mutable bool served_ = false;
};

void BM_TunnelUDP(benchmark::State& state) {
  constexpr int kPerRun = 20000;
  Bench b;
  std::atomic<int64_t> dropped{0};
  Executor ex = NewConnectionExecutor();
  // Made up front: the figure is the queue and the workers, not allocation.
  std::vector<constant::PacketAdapterPtr> packets;
  int64_t sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    packets.clear();
    for (int i = 0; i < kPerRun; ++i) packets.push_back(std::make_shared<BenchPacket>(&dropped));
    const int64_t base = b.handled.load() + dropped.load();
    state.ResumeTiming();
    BlockOn(ex, [](Tunnel* t, std::vector<constant::PacketAdapterPtr>* ps) -> Task<void> {
      for (auto& p : *ps) co_await t->UDPIn()->Send(p);
    }(b.tunnel.get(), &packets));
    while (b.handled.load() + dropped.load() < base + kPerRun) std::this_thread::yield();
    sent += kPerRun;
  }
  state.SetItemsProcessed(b.handled.load());
  state.counters["dropped"] = static_cast<double>(dropped.load());
  state.counters["sent"] = static_cast<double>(sent);
}
BENCHMARK(BM_TunnelUDP)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace core::tunnel

BENCHMARK_MAIN();
