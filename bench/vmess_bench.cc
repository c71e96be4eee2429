// bench-deps: core_transport_vmess core_testing
// 256 MiB uploaded through v2ray's VMess inbound (tcp, alterId 0) to a
// loopback sink, by our VMess client and by v2ray's own VMess client (a
// second v2ray with a dokodemo-door inbound that our uploader feeds in
// plain TCP), for aes-128-gcm (arg 0) and chacha20-poly1305 (arg 1). Ours
// runs alone on a thread of its own and its CPU seconds per GiB are that
// thread's; v2ray's are its client process's (/proc/<pid>/stat). The goal:
// ours at most 0.8 of v2ray's. Each transfer ends when the sink has taken
// every byte and answered with one byte.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/upload_harness.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/transport/vmess/client.h"

namespace {

using namespace core;
using namespace std::chrono_literals;
namespace vm = core::transport::vmess;

using bench::ClientThread;
using bench::Upload;
constexpr size_t kTransfer = bench::kUploadBytes;
constexpr std::string_view kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kCiphers[] = {"aes-128-gcm", "chacha20-poly1305"};

struct V2Ray {
  test::TempDir dir;
  uint16_t port = test::FreeTcpPort();
  std::unique_ptr<test::Peer> peer;
  // A VMess server (target empty) or a client feeding `target` through the
  // server at server_port with the given security.
  V2Ray(uint16_t server_port = 0, std::string security = "", uint16_t target = 0) {
    std::string config;
    if (server_port == 0) {
      config = R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
               std::to_string(port) + R"(, "protocol": "vmess", "settings": {"clients": [{"id": ")" +
               std::string(kUser) + R"(", "alterId": 0}]}}], "outbounds": [{"protocol": "freedom"}]})";
    } else {
      config = R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
               std::to_string(port) + R"(, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1", "port": )" +
               std::to_string(target) + R"(, "network": "tcp"}}], "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": )" +
               std::to_string(server_port) + R"(, "users": [{"id": ")" + std::string(kUser) +
               R"(", "alterId": 0, "security": ")" + security + R"("}]}]}}]})";
    }
    peer = std::make_unique<test::Peer>(std::vector<std::string>{"v2ray", "-config", dir.Write("config.json", config)},
                                        dir.Path());
  }
  bool Ready() { return peer->WaitForTcpPort(port, 10s); }
};

void Report(benchmark::State& state, double cpu, size_t moved, const std::string& label) {
  bench::ReportCpuPerGiB(state, cpu, moved);
  state.SetLabel(label);
}

void BM_OurVmessClient(benchmark::State& state) {
  if (!test::HaveProgram("v2ray")) {
    state.SkipWithError("v2ray is not installed");
    return;
  }
  const std::string cipher = kCiphers[state.range(0)];
  test::AcceptServer sink(bench::UploadSink);
  V2Ray server;
  if (!server.Ready()) {
    state.SkipWithError("v2ray did not start");
    return;
  }
  auto client = *vm::Client::NewClient(kUser, cipher, 0);
  ClientThread thread;
  double cpu = 0;
  size_t moved = 0;
  for (auto _ : state) {
    const double used = BlockOn(thread.ctx.get_executor(), [&]() -> Task<double> {
      Result<net::ConnPtr> raw = co_await bench::DialLoopback(server.port);
      if (!raw.ok()) co_return -1;
      Result<std::shared_ptr<vm::Conn>> c =
          co_await client->DialConn(*raw, vm::Destination::FromHostPort("127.0.0.1", sink.Port()), true);
      if (!c.ok()) {
        (void)(*raw)->Close();  // failed
        co_return -1;
      }
      net::ConnPtr conn = *c;
      const double u = co_await Upload(conn);
      (void)conn->Close();  // done
      co_return u;
    }());
    if (used < 0) {
      state.SkipWithError("transfer failed");
      break;
    }
    cpu += used;
    moved += kTransfer;
  }
  Report(state, cpu, moved, "our VMess client, " + cipher);
}

void BM_V2RayVmessClient(benchmark::State& state) {
  if (!test::HaveProgram("v2ray")) {
    state.SkipWithError("v2ray is not installed");
    return;
  }
  const std::string cipher = kCiphers[state.range(0)];
  test::AcceptServer sink(bench::UploadSink);
  V2Ray server;
  if (!server.Ready()) {
    state.SkipWithError("v2ray did not start");
    return;
  }
  V2Ray v2client(server.port, cipher, sink.Port());
  if (!v2client.Ready()) {
    state.SkipWithError("v2ray client did not start");
    return;
  }
  ClientThread thread;
  double cpu = 0;
  size_t moved = 0;
  for (auto _ : state) {
    const double before = bench::ProcessCpuSeconds(v2client.peer->Pid());
    const double used = BlockOn(thread.ctx.get_executor(), [&]() -> Task<double> {
      Result<net::ConnPtr> raw = co_await bench::DialLoopback(v2client.port);
      if (!raw.ok()) co_return -1;
      const double u = co_await Upload(*raw);
      (void)(*raw)->Close();  // done
      co_return u;
    }());
    if (used < 0) {
      state.SkipWithError("transfer failed");
      break;
    }
    cpu += bench::ProcessCpuSeconds(v2client.peer->Pid()) - before;
    moved += kTransfer;
  }
  Report(state, cpu, moved, "v2ray's VMess client, " + cipher);
}

BENCHMARK(BM_OurVmessClient)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(3);
BENCHMARK(BM_V2RayVmessClient)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(3);

}  // namespace
BENCHMARK_MAIN();
