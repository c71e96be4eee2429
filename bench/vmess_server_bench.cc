// bench-deps: core_transport_vmess core_testing
// Our VMess server against v2ray's VMess inbound doing the same job in the
// same run, both fed by the same v2ray client (a dokodemo-door inbound that
// the uploader feeds in plain TCP, a VMess outbound with alterId 0 to the
// server under test). Ours is the whole core started from YAML by the runner
// (tools/quorl-runner: one vmess listener, MATCH to DIRECT); v2ray's server
// has a freedom outbound. Each server is a process of its own, and its CPU is
// read from /proc/<pid>/stat around the transfers.
//
// BM_VmessServerUpload/<server>/<security>: 256 MiB uploaded to a loopback
//   sink per iteration; the server's CPU seconds per GiB. Server 0 ours,
//   1 v2ray; security 0 aes-128-gcm, 1 chacha20-poly1305. The goal: ours no
//   higher than v2ray's.
// BM_VmessServerSetup/<server>/<mux>: 500 sequential connections through
//   the client, each a one-byte round trip to an echo server; connections per
//   second and the server's CPU microseconds per connection (aes-128-gcm).
//   Mux 0: one VMess connection per request; 1: the client's multiplexer on
//   (Mux.Cool, 8 sub-connections per connection), so each request is a new
//   sub-connection on a connection already open.
// Skipped when v2ray or the runner is missing.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/upload_harness.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "test_paths.h"

namespace {

using namespace core;
using namespace std::chrono_literals;

constexpr std::string_view kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kCiphers[] = {"aes-128-gcm", "chacha20-poly1305"};
constexpr int kSetupConns = 500;

// The server under test on a free port: ours (the runner) or v2ray.
struct Server {
  test::TempDir dir;
  uint16_t port = test::FreeTcpPort();
  std::unique_ptr<test::Peer> peer;
  std::string name;

  explicit Server(bool ours) : name(ours ? "ours" : "v2ray") {
    if (ours) {
#ifdef QUORL_RUNNER
      // The GeoIP download at start goes to loopback port 0, which refuses.
      const std::string conf = dir.Write(
          "config.yaml", "log-level: warning\ngeox-url: { mmdb: 'http://127.0.0.1:0/Country.mmdb' }\n"
                         "listeners:\n  - {name: vm, type: vmess, listen: 127.0.0.1, port: " +
                             std::to_string(port) + ", users: [{username: u, uuid: " + std::string(kUser) +
                             ", alterId: 0}]}\nrules: [ 'MATCH,DIRECT' ]\n");
      peer = std::make_unique<test::Peer>(std::vector<std::string>{QUORL_RUNNER, "-d", dir.Path(), conf}, dir.Path());
#endif
      return;
    }
    const std::string config = R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
                               std::to_string(port) + R"(, "protocol": "vmess", "settings": {"clients": [{"id": ")" +
                               std::string(kUser) + R"(", "alterId": 0}]}}], "outbounds": [{"protocol": "freedom"}]})";
    peer = std::make_unique<test::Peer>(std::vector<std::string>{"v2ray", "-config", dir.Write("config.json", config)},
                                        dir.Path());
  }
  bool Ready() { return peer && peer->WaitForTcpPort(port, 20s); }
  double Cpu() const { return bench::ProcessCpuSeconds(peer->Pid()); }
};

// v2ray feeding `target` through the server at server_port.
struct Client {
  test::TempDir dir;
  uint16_t port = test::FreeTcpPort();
  std::unique_ptr<test::Peer> peer;
  Client(uint16_t server_port, const std::string& security, uint16_t target, bool mux = false) {
    const std::string config =
        R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) +
        R"(, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1", "port": )" + std::to_string(target) +
        R"(, "network": "tcp"}}], "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": )" +
        std::to_string(server_port) + R"(, "users": [{"id": ")" + std::string(kUser) +
        R"(", "alterId": 0, "security": ")" + security + R"("}]}]})" +
        (mux ? R"(, "mux": {"enabled": true, "concurrency": 8})" : "") + "}]}";
    peer = std::make_unique<test::Peer>(std::vector<std::string>{"v2ray", "-config", dir.Write("config.json", config)},
                                        dir.Path());
  }
  bool Ready() { return peer->WaitForTcpPort(port, 10s); }
};

bool Usable(benchmark::State& state) {
  if (!test::HaveProgram("v2ray")) {
    state.SkipWithError("v2ray is not installed");
    return false;
  }
#ifndef QUORL_RUNNER
  state.SkipWithError("the runner is not built");
  return false;
#else
  return true;
#endif
}

void BM_VmessServerUpload(benchmark::State& state) {
  if (!Usable(state)) return;
  const std::string cipher = kCiphers[state.range(1)];
  test::AcceptServer sink(bench::UploadSink);
  Server server(state.range(0) == 0);
  if (!server.Ready()) {
    state.SkipWithError("the server did not start");
    return;
  }
  Client client(server.port, cipher, sink.Port());
  if (!client.Ready()) {
    state.SkipWithError("the v2ray client did not start");
    return;
  }
  bench::ClientThread thread;
  double cpu = 0;
  size_t moved = 0;
  for (auto _ : state) {
    const double before = server.Cpu();
    const double used = BlockOn(thread.ctx.get_executor(), [&]() -> Task<double> {
      Result<net::ConnPtr> raw = co_await bench::DialLoopback(client.port);
      if (!raw.ok()) co_return -1;
      const double u = co_await bench::Upload(*raw);
      (void)(*raw)->Close();  // done
      co_return u;
    }());
    if (used < 0) {
      state.SkipWithError("transfer failed");
      break;
    }
    cpu += server.Cpu() - before;
    moved += bench::kUploadBytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(moved));
  const double gib = static_cast<double>(moved) / static_cast<double>(size_t{1} << 30);
  state.counters["server_cpu_s_per_GiB"] = gib > 0 ? cpu / gib : 0;
  state.SetLabel(server.name + " server, " + cipher);
}

void BM_VmessServerSetup(benchmark::State& state) {
  if (!Usable(state)) return;
  test::AcceptServer echo(test::Echo);
  Server server(state.range(0) == 0);
  if (!server.Ready()) {
    state.SkipWithError("the server did not start");
    return;
  }
  const bool mux = state.range(1) != 0;
  Client client(server.port, "aes-128-gcm", echo.Port(), mux);
  if (!client.Ready()) {
    state.SkipWithError("the v2ray client did not start");
    return;
  }
  bench::ClientThread thread;
  double cpu = 0, seconds = 0;
  int64_t conns = 0;
  for (auto _ : state) {
    const double before = server.Cpu();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = BlockOn(thread.ctx.get_executor(), [&]() -> Task<bool> {
      for (int i = 0; i < kSetupConns; ++i) {
        Result<net::ConnPtr> c = co_await bench::DialLoopback(client.port);
        if (!c.ok()) co_return false;
        uint8_t b = 7;
        if ((co_await (*c)->Write(std::span<const uint8_t>(&b, 1))).err) co_return false;
        IoResult r = co_await (*c)->Read(std::span<uint8_t>(&b, 1));
        (void)(*c)->Close();  // done
        if (r.n != 1) co_return false;
      }
      co_return true;
    }());
    if (!ok) {
      state.SkipWithError("a connection failed");
      break;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += server.Cpu() - before;
    conns += kSetupConns;
  }
  if (conns > 0) {
    state.counters["conn_per_s"] = static_cast<double>(conns) / seconds;
    state.counters["server_cpu_us_per_conn"] = cpu * 1e6 / static_cast<double>(conns);
  }
  state.SetLabel(server.name + " server" + (mux ? ", multiplexed" : ""));
}

BENCHMARK(BM_VmessServerUpload)
    ->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(3);
BENCHMARK(BM_VmessServerSetup)
    ->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace
BENCHMARK_MAIN();
