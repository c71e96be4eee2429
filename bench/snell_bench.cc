// bench-deps: core_adapter_outbound snell_test_server core_testing
// Short requests through the Snell adapter, 1 KiB each way to a loopback
// echo behind the test Snell server, with obfs-server (http) in front of it:
// version 2 with a warm pool (the stream, its disguise and its keys reused)
// side by side with version 1 (a new TCP connection, disguise and two
// Argon2id derivations per request). The goal: pooled at least 3x the
// requests per second. BM_SnellKDF is the Argon2id cost of one key.
//
// Figures in docs/BUILD.md (Snell client). Behind obfs-server a pooled
// request used to take about 40 ms: obfs-server relays with Nagle on, so the
// server's reply waited for our delayed ACK of the end marker before it
// (the client had nothing to send to carry it). Pooled streams now
// acknowledge every read at once (net::TCPQuickAck).
#include <benchmark/benchmark.h>

#include <string>

#include "core/adapter/outbound/snell.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "tests/snell_server/server.h"

namespace {

using namespace core;
using namespace core::adapter::outbound;
using namespace std::chrono_literals;

constexpr char kBenchPsk[] = "bench-psk";

void RunRequests(benchmark::State& state, int version, bool obfs_http) {
  if (obfs_http && !test::HaveProgram("obfs-server")) {
    state.SkipWithError("obfs-server (simple-obfs) is not installed");
    return;
  }
  test::AcceptServer echo(test::Echo);
  test::snell::Stats stats;
  test::snell::Server server({kBenchPsk, version}, stats);
  test::TempDir dir;
  uint16_t port = server.Port();
  std::unique_ptr<test::Peer> obfs;
  if (obfs_http) {
    port = test::FreeTcpPort();
    obfs = std::make_unique<test::Peer>(
        std::vector<std::string>{"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(port), "--obfs", "http", "-r",
                                 "127.0.0.1:" + std::to_string(server.Port())},
        dir.Path());
    if (!obfs->WaitForTcpPort(port, 5s)) {
      state.SkipWithError("obfs-server did not start");
      return;
    }
  }
  SnellOption o;
  o.Name = "snell";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Psk = kBenchPsk;
  o.Version = version;
  if (obfs_http) o.ObfsOpts["mode"] = cfg::Value("http");
  Result<std::shared_ptr<Snell>> s = NewSnell(std::move(o));
  if (!s.ok()) {
    state.SkipWithError(s.error().Message().c_str());
    return;
  }
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "localhost";
  m->DstPort = echo.Port();
  const std::string msg(1024, 'q');
  auto request = [&]() -> Task<bool> {
    Task<Result<constant::ConnPtr>> dialing = (*s)->DialContext(Context::Background(), m, {});
    Result<constant::ConnPtr> c = co_await std::move(dialing);
    if (!c.ok()) co_return false;
    std::string got = co_await test::RoundTrip(*c, msg);
    (void)(*c)->Close();  // back to the pool for version 2
    if (version == 2) {
      // The stream goes back from a task of its own: wait for it (bounded),
      // so that the next request finds it.
      for (int i = 0; i < 1000 && (*s)->StreamPool()->Idle() == 0; ++i) co_await Sleep(std::chrono::microseconds(20));
    }
    co_return got == msg;
  };
  if (!BlockOn(request())) {  // warms the pool
    state.SkipWithError("the first request failed");
    return;
  }
  for (auto _ : state) {
    if (!BlockOn(request())) {
      state.SkipWithError("a request failed");
      return;
    }
  }
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["connections"] = stats.connections.load();
}

void BM_SnellPooledV2(benchmark::State& state) { RunRequests(state, 2, true); }
void BM_SnellFreshV1(benchmark::State& state) { RunRequests(state, 1, true); }
// The same without the disguise: the server is reached directly.
void BM_SnellPooledV2Plain(benchmark::State& state) { RunRequests(state, 2, false); }
void BM_SnellFreshV1Plain(benchmark::State& state) { RunRequests(state, 1, false); }

void BM_SnellKDF(benchmark::State& state) {
  const std::string psk = kBenchPsk;
  std::array<uint8_t, 16> salt{};
  std::array<uint8_t, 32> key{};
  for (auto _ : state) {
    salt[0]++;
    Error e = transport::snell::snellKDF(std::span(reinterpret_cast<const uint8_t*>(psk.data()), psk.size()), salt, key);
    benchmark::DoNotOptimize(key);
    if (e) state.SkipWithError(e.Message().c_str());
  }
}

BENCHMARK(BM_SnellPooledV2)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SnellFreshV1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SnellPooledV2Plain)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SnellFreshV1Plain)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SnellKDF);

}  // namespace

BENCHMARK_MAIN();
