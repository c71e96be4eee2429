// bench-deps: core_transport_trojan core_component_tls core_component_tls_test_certs core_testing
// Bulk upload through Trojan over TLS 1.3 (AES-128-GCM) to trojan-gfw, which
// relays to a loopback sink, side by side with the same upload through a
// plain connection of our TLS engine to a TLS sink of our own. The client
// runs alone on a thread of its own; its CPU seconds per GiB are the figure
// to compare (the goal: Trojan within 5% of plain TLS). Each transfer ends
// when the sink has taken every byte and answered with one byte.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "bench/upload_harness.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/transport/trojan/trojan.h"

namespace {

using namespace core;
using namespace core::transport;
using namespace std::chrono_literals;

using bench::ClientThread;
using bench::Upload;
constexpr size_t kTransfer = bench::kUploadBytes;
constexpr std::string_view kBenchPassword = "bench";

const tls::test::TestPKI& Pki() {
  // One chain and key for both benchmarks, so the certificate work is the same on the two sides of
  // the comparison.
  static const tls::test::TestPKI pki = tls::test::MakePKI();
  return pki;
}

void BM_TrojanToTrojanGfw(benchmark::State& state) {
  // Without the program the benchmark reports an error and returns, and BM_PlainTLS can still run.
  if (!test::HaveProgram("trojan")) {
    state.SkipWithError("trojan (trojan-gfw) is not installed");
    return;
  }
  // Started first, because its port goes into the configuration below. Locals are destroyed in
  // reverse order, so the peer process goes before the directory with its files and before this
  // sink.
  test::AcceptServer sink(bench::UploadSink);
  test::TempDir dir;
  const uint16_t port = test::FreeTcpPort();
  const std::string cert = dir.Write("chain.pem", Pki().ChainPEM());
  const std::string key = dir.Write("key.pem", Pki().leaf.key_pem);
  // remote_addr is where trojan-gfw sends connections that carry no valid Trojan request; valid
  // ones go to the address in their header, which is dest. Both are the sink here. The TLS 1.3
  // cipher is pinned to the one BM_PlainTLS uses, so the ciphers do not differ.
  const std::string config = R"({"run_type": "server", "local_addr": "127.0.0.1", "local_port": )" +
                             std::to_string(port) + R"(, "remote_addr": "127.0.0.1", "remote_port": )" +
                             std::to_string(sink.Port()) + R"(, "password": [")" + std::string(kBenchPassword) +
                             R"("], "log_level": 2, "ssl": {"cert": ")" + cert + R"(", "key": ")" + key +
                             R"(", "cipher_tls13": "TLS_AES_128_GCM_SHA256", "alpn": ["http/1.1"]}})";
  test::Peer peer({"trojan", "-c", dir.Write("config.json", config)}, dir.Path());
  // The log line marks the point from which the server can be dialled; without the wait the first
  // dial could be refused.
  if (!peer.WaitForLogLine("started at", 10s)) {
    state.SkipWithError("trojan-gfw did not start");
    return;
  }
  trojan::Option opt;
  opt.Password = std::string(kBenchPassword);
  opt.ServerName = "localhost";
  opt.SkipCertVerify = true;
  const trojan::Trojan t(opt);
  const socks5::Addr dest = socks5::ParseAddr("127.0.0.1:" + std::to_string(sink.Port()));
  ClientThread client;
  double cpu = 0;
  size_t moved = 0;
  for (auto _ : state) {
    // The result is CPU seconds, or -1 for a failure at some step; a real figure cannot be
    // negative, so one double carries both. Capturing by reference works because BlockOn returns
    // only when the coroutine has finished.
    const double used = BlockOn(client.ctx.get_executor(), [&]() -> Task<double> {
      Result<net::ConnPtr> raw = co_await bench::DialLoopback(port);
      if (!raw.ok()) co_return -1;
      net::ConnPtr tcp_conn = *raw;
      ContextPtr ctx = Context::Background();
      Result<net::ConnPtr> c = co_await t.StreamConn(ctx, tcp_conn);
      if (!c.ok()) {
        (void)tcp_conn->Close();  // failed handshake
        co_return -1;
      }
      net::ConnPtr conn = *c;
      // The header goes out on the TLS connection before any payload, as the server reads the
      // target address from it.
      Error err = co_await t.WriteHeader(*conn, trojan::CommandTCP, dest.Bytes());
      // Stays -1 if the header could not be written, so that path still reaches the Close below
      // and reports the failure.
      double u = -1;
      if (!err) u = co_await Upload(conn);
      (void)conn->Close();  // done
      co_return u;
    }());
    if (used < 0) {
      state.SkipWithError("transfer failed");
      // After SkipWithError a range-for benchmark loop has to be left explicitly.
      break;
    }
    cpu += used;
    // Reached only after a complete transfer, so the full size can be added without counting
    // bytes.
    moved += kTransfer;
  }
  bench::ReportCpuPerGiB(state, cpu, moved);
  state.SetLabel("trojan over TLS 1.3 AES-128-GCM to trojan-gfw");
}

void BM_PlainTLS(benchmark::State& state) {
  auto sc = std::make_shared<tls::Config>();
  sc->Certificates.push_back(*tls::X509KeyPair(Pki().ChainPEM(), Pki().leaf.key_pem));
  // Ends TLS in this process and then runs the same UploadSink that sits behind trojan-gfw in the
  // other benchmark. sc is captured by value, so the handler holds its own reference to the
  // configuration.
  test::AcceptServer sink([sc](net::ConnPtr c) -> Task<void> {
    auto server = tls::Conn::Server(std::move(c), sc);
    Error err = co_await server->Handshake();
    if (err) {
      (void)server->Close();  // failed handshake
      co_return;
    }
    net::ConnPtr s = server;
    co_await bench::UploadSink(s);
  });
  auto cc = std::make_shared<tls::Config>();
  cc->InsecureSkipVerify = true;
  cc->CipherSuites = {0x1301};  // TLS_AES_128_GCM_SHA256
  ClientThread client;
  double cpu = 0;
  size_t moved = 0;
  for (auto _ : state) {
    const double used = BlockOn(client.ctx.get_executor(), [&]() -> Task<double> {
      Result<net::ConnPtr> raw = co_await bench::DialLoopback(sink.Port());
      if (!raw.ok()) co_return -1;
      net::ConnPtr tcp_conn = *raw;
      std::shared_ptr<tls::Conn> tls_conn = tls::Conn::Client(tcp_conn, cc);
      // The same object under its general type: Handshake needs the tls::Conn, while Upload takes
      // a net::ConnPtr.
      net::ConnPtr conn = tls_conn;
      Error err = co_await tls_conn->Handshake();
      double u = -1;
      if (!err) u = co_await Upload(conn);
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
  // After a failed transfer the loop has ended early, and cpu and moved cover the completed
  // transfers only.
  bench::ReportCpuPerGiB(state, cpu, moved);
  state.SetLabel("our TLS engine, TLS 1.3 AES-128-GCM");
}

// Two transfers per repetition and five repetitions, so the library also reports mean, median and
// spread, which a comparison within 5% needs.
BENCHMARK(BM_TrojanToTrojanGfw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(5);
BENCHMARK(BM_PlainTLS)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(5);

}  // namespace
BENCHMARK_MAIN();
