// bench-deps: core_transport_quic core_component_tls_test_certs core_common_net core_testing
// Bulk QUIC throughput on loopback over one stream, client -> server: our
// client and server (two io workers of this process) side by side with
// Debian's ngtcp2 examples (gtlsclient fetching a file from gtlsserver, both
// built on the same ngtcp2 and GnuTLS). Counters: bytes/s and the CPU seconds
// per GiB of both ends together (this process, or the two peer processes
// from /proc). Ours runs with UDP segmentation offload (/1, the default) and
// with it switched off by QUORL_QUIC_DISABLE_GSO (/0: sendmmsg of single
// packets). For TLS over TCP through our TLS engine see tls_bench.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "core/common/net/udp_conn.h"
#include "core/common/task_group.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/peer.h"
#include "core/transport/quic/quic.h"

using namespace core;
using namespace std::chrono_literals;
namespace quic = core::transport::quic;

namespace {

constexpr size_t kBytes = 256 << 20;

double SelfCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double ProcCpu(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

net::PacketConnPtr Udp(const Executor& ex) {
  asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  s.set_option(asio::socket_base::receive_buffer_size(8 << 20));
  s.set_option(asio::socket_base::send_buffer_size(8 << 20));
  return net::UdpConn::New(std::move(s));
}

void BM_QuicOurs(benchmark::State& state) {
  // Endpoints read the switch when they are made.
  if (state.range(0)) {
    ::unsetenv(quic::kDisableGSOEnv);
  } else {
    ::setenv(quic::kDisableGSOEnv, "1", 1);
  }
  auto pki = tls::test::MakePKI();
  auto stls = std::make_shared<tls::Config>();
  stls->Certificates.push_back(*tls::X509KeyPair(pki.ChainPEM(), pki.leaf.key_pem));
  stls->NextProtos = {"bench"};
  auto ctls = std::make_shared<tls::Config>();
  ctls->InsecureSkipVerify = true;
  ctls->NextProtos = {"bench"};
  quic::Config cfg;
  cfg.InitialStreamReceiveWindow = 8 << 20;
  cfg.InitialConnectionReceiveWindow = 16 << 20;
  Executor sex = Runtime::Default().Worker(0), cex = Runtime::Default().Worker(1);
  auto listener = *quic::Listen(Udp(sex), stls, cfg);
  double cpu = 0, secs = 0;
  for (auto _ : state) {
    auto conn = *BlockOn(cex, [](net::Addr to, std::shared_ptr<tls::Config> t, quic::Config c,
                                 Executor ex) -> Task<Result<quic::ConnectionPtr>> {
      co_return co_await quic::Dial(Context::Background(), Udp(ex), to, t, c);
    }(listener->Addr(), ctls, cfg, cex));
    // The server drains one stream to its end.
    auto served = std::async(std::launch::async, [&] {
      return BlockOn(sex, [](quic::ListenerPtr l) -> Task<size_t> {
        auto c = co_await l->Accept(nullptr);
        if (!c.ok()) co_return 0;
        auto s = co_await (*c)->AcceptStream(nullptr);
        if (!s.ok()) co_return 0;
        std::vector<uint8_t> buf(256 * 1024);
        size_t total = 0;
        for (;;) {
          IoResult r = co_await (*s)->Read(buf);
          total += r.n;
          if (r.err) break;
        }
        (*c)->CloseWithError(0, "");
        co_return total;
      }(listener));
    });
    double cpu0 = SelfCpu();
    auto t0 = std::chrono::steady_clock::now();
    BlockOn(cex, [](quic::ConnectionPtr c) -> Task<void> {
      auto s = c->OpenStream();
      std::vector<uint8_t> chunk(256 * 1024, 0x5a);
      for (size_t sent = 0; sent < kBytes; sent += chunk.size()) {
        IoResult w = co_await (*s)->Write(chunk);
        if (w.err) co_return;
      }
      (void)(*s)->CloseWrite();  // the end of the upload
    }(conn));
    size_t got = served.get();
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += SelfCpu() - cpu0;
    if (got != kBytes) state.SkipWithError("short transfer");
  }
  (void)listener->Close();  // teardown
  ::unsetenv(quic::kDisableGSOEnv);
  double bytes = static_cast<double>(kBytes) * static_cast<double>(state.iterations());
  state.counters["bytes_per_second"] = bytes / secs;
  state.counters["cpu_s_per_GiB"] = cpu / (bytes / (1 << 30));
}
BENCHMARK(BM_QuicOurs)->ArgName("gso")->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuicNgtcp2Examples(benchmark::State& state) {
  if (!test::HaveProgram("gtlsserver") || !test::HaveProgram("gtlsclient")) {
    state.SkipWithError("gtlsserver/gtlsclient not installed");
    return;
  }
  test::TempDir dir;
  auto pki = tls::test::MakePKI();
  std::string chain = dir.Write("chain.pem", pki.ChainPEM()), key = dir.Write("key.pem", pki.leaf.key_pem);
  std::filesystem::create_directory(dir.Path() + "/htdocs");
  std::filesystem::create_directory(dir.Path() + "/dl");
  {
    std::ofstream out(dir.Path() + "/htdocs/big", std::ios::binary);
    std::vector<char> chunk(1 << 20, 'z');
    for (size_t i = 0; i < kBytes / chunk.size(); i++) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  uint16_t port = test::FreeUdpPort();
  test::Peer server({"gtlsserver", "-q", "-d", dir.Path() + "/htdocs", "127.0.0.1", std::to_string(port), key, chain},
                    dir.Path());
  std::this_thread::sleep_for(300ms);
  double cpu = 0, secs = 0;
  for (auto _ : state) {
    double s0 = ProcCpu(server.Pid());
    auto t0 = std::chrono::steady_clock::now();
    test::Peer client({"gtlsclient", "-q", "--exit-on-all-streams-close", "--download=" + dir.Path() + "/dl",
                       "127.0.0.1", std::to_string(port), "https://127.0.0.1:" + std::to_string(port) + "/big"},
                      dir.Path());
    double c = 0;
    while (client.Running() && std::chrono::steady_clock::now() - t0 < 120s) {
      c = ProcCpu(client.Pid());
      std::this_thread::sleep_for(5ms);
    }
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += c + ProcCpu(server.Pid()) - s0;
    if (std::filesystem::file_size(dir.Path() + "/dl/big") != kBytes) state.SkipWithError("short transfer");
  }
  double bytes = static_cast<double>(kBytes) * static_cast<double>(state.iterations());
  state.counters["bytes_per_second"] = bytes / secs;
  state.counters["cpu_s_per_GiB"] = cpu / (bytes / (1 << 30));
}
BENCHMARK(BM_QuicNgtcp2Examples)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Connection loops and endpoint read loops may still be winding down:
  // they end before the static objects they use do.
  return BlockOn(EndProcessTasks(std::chrono::seconds(10))) ? 0 : 1;
}
