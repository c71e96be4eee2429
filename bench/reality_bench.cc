// bench-deps: core_component_tls_reality reality_test_server
// REALITY client handshakes against the in-process test server on loopback:
// handshakes per second (one after another on one connection each), p50 and
// p99 handshake latency, and the client's own CPU per handshake (thread CPU
// of the single io worker that runs the client; the server runs on threads
// of its own). Goal: client CPU under 1 ms per handshake.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/common/net/tcp_conn.h"
#include "core/component/tls/reality/reality.h"
#include "core/component/tls/reality/session_id.h"
#include "tests/reality_server/server.h"

namespace {

using namespace core;
namespace rs = core::test::reality;
using Clock = std::chrono::steady_clock;

double ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

struct Sample {
  double wall_ns = 0, cpu_ns = 0;
  bool ok = false;
};

// Connect, handshake, close; CPU counted only while this coroutine's thread
// runs it (the worker does nothing else).
Task<Sample> OneHandshake(uint16_t port, rs::Key32 key, std::shared_ptr<const tls::Config> config) {
  Sample s;
  auto t0 = Clock::now();
  double cpu0 = ThreadCpuNs();
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return s;
  net::ConnPtr tcp = net::TcpConn::New(std::move(sock));
  auto r = co_await tls::reality::GetRealityConn(Context::Background(), tcp, "chrome", config,
                                                 tls::reality::RealityConfig{key, {}});
  s.cpu_ns = ThreadCpuNs() - cpu0;
  s.wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  s.ok = r.ok();
  (void)tcp->Close();  // teardown
  co_return s;
}

void BM_RealityHandshake(benchmark::State& state) {
  auto keys = rs::NewX25519KeyPair();
  rs::ServerOptions opts;
  opts.private_key = keys.first;
  rs::Server server(opts);
  Runtime rt(1, 1);
  auto config = std::make_shared<tls::Config>();
  config->ServerName = "example.com";
  std::vector<double> wall;
  double cpu = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    Sample s = BlockOn(rt.Worker(0), OneHandshake(server.Port(), keys.second, config));
    if (!s.ok) {
      state.SkipWithError("handshake failed");
      return;
    }
    wall.push_back(s.wall_ns);
    cpu += s.cpu_ns;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(wall.begin(), wall.end());
  state.counters["handshakes/s"] = wall.size() / secs;
  state.counters["p50_us"] = wall[wall.size() / 2] / 1e3;
  state.counters["p99_us"] = wall[wall.size() * 99 / 100] / 1e3;
  state.counters["client_cpu_us"] = cpu / wall.size() / 1e3;
}
// Bounded: at most 3000 handshakes per repetition.
BENCHMARK(BM_RealityHandshake)->Iterations(3000)->Repetitions(3)->Unit(benchmark::kMicrosecond);

// REALITY's own share of the client's work, without I/O: building the
// chrome ClientHello with its key shares (the engine's cost) and sealing it
// (X25519 with the server key, HKDF, AEAD).
void BM_BuildHello(benchmark::State& state) {
  auto spec = tls::uclient::SpecFor(tls::uclient::HelloChrome_106);
  for (auto _ : state) benchmark::DoNotOptimize(tls::uclient::NewHandshakeState(*spec, "example.com"));
}
BENCHMARK(BM_BuildHello)->Unit(benchmark::kMicrosecond);

void BM_BuildAndSealHello(benchmark::State& state) {
  auto spec = tls::uclient::SpecFor(tls::uclient::HelloChrome_106);
  tls::reality::RealityConfig cfg{rs::NewX25519KeyPair().second, {}};
  for (auto _ : state) {
    auto st = tls::uclient::NewHandshakeState(*spec, "example.com");
    benchmark::DoNotOptimize(tls::reality::SealClientHello(*st, cfg, 1704067200));
  }
}
BENCHMARK(BM_BuildAndSealHello)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
