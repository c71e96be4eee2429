// bench-deps: core_transport_trojan core_component_tls core_component_tls_test_certs core_testing
// Bulk upload through Trojan over TLS 1.3 (AES-128-GCM) to trojan-gfw, which
// relays to a loopback sink, side by side with the same upload through a
// plain connection of our TLS engine to a TLS sink of our own. The client
// runs alone on a thread of its own; its CPU seconds per GiB are the figure
// to compare (the goal: Trojan within 5% of plain TLS). Each transfer ends
// when the sink has taken every byte and answered with one byte.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/net/tcp_conn.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/transport/trojan/trojan.h"

namespace {

using namespace core;
using namespace core::transport;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

constexpr size_t kTransfer = size_t{256} << 20;
constexpr size_t kChunk = 65536;
constexpr std::string_view kBenchPassword = "bench";

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

const tls::test::TestPKI& Pki() {
  static const tls::test::TestPKI pki = tls::test::MakePKI();
  return pki;
}

// Reads kTransfer bytes, then answers one byte.
Task<void> Sink(net::ConnPtr c) {
  std::vector<uint8_t> buf(kChunk);
  size_t got = 0;
  while (got < kTransfer) {
    IoResult r = co_await c->Read(buf);
    got += r.n;
    if (r.err) break;
  }
  const uint8_t done = 1;
  if (got == kTransfer) (void)co_await c->Write(std::span<const uint8_t>(&done, 1));
  (void)c->Close();  // the client closes too
}

// The client's own thread: nothing else runs on it.
struct ClientThread {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::thread thread{[this] { ctx.run(); }};
  ~ClientThread() {
    guard.reset();
    ctx.stop();
    thread.join();
  }
};

Task<Result<net::ConnPtr>> BenchDial(uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::FromCode(ec);
  net::ConnPtr c = net::TcpConn::New(std::move(s));
  co_return c;
}

// Uploads kTransfer bytes on c and waits for the sink's byte: the client
// thread's CPU seconds for it, or a negative number on failure.
Task<double> Upload(net::ConnPtr c) {
  std::vector<uint8_t> buf(kChunk, 0x5A);
  const double cpu0 = ThreadCpuSeconds();
  for (size_t sent = 0; sent < kTransfer; sent += kChunk) {
    IoResult r = co_await c->Write(buf);
    if (r.err) co_return -1;
  }
  uint8_t ack = 0;
  IoResult r = co_await c->Read(std::span<uint8_t>(&ack, 1));
  const double cpu = ThreadCpuSeconds() - cpu0;
  co_return r.n == 1 ? cpu : -1;
}

void Report(benchmark::State& state, double cpu, size_t moved) {
  state.SetBytesProcessed(static_cast<int64_t>(moved));
  const double gib = static_cast<double>(moved) / static_cast<double>(size_t{1} << 30);
  state.counters["client_cpu_s_per_GiB"] = gib > 0 ? cpu / gib : 0;
}

void BM_TrojanToTrojanGfw(benchmark::State& state) {
  if (!test::HaveProgram("trojan")) {
    state.SkipWithError("trojan (trojan-gfw) is not installed");
    return;
  }
  test::AcceptServer sink(Sink);
  test::TempDir dir;
  const uint16_t port = test::FreeTcpPort();
  const std::string cert = dir.Write("chain.pem", Pki().ChainPEM());
  const std::string key = dir.Write("key.pem", Pki().leaf.key_pem);
  const std::string config = R"({"run_type": "server", "local_addr": "127.0.0.1", "local_port": )" +
                             std::to_string(port) + R"(, "remote_addr": "127.0.0.1", "remote_port": )" +
                             std::to_string(sink.Port()) + R"(, "password": [")" + std::string(kBenchPassword) +
                             R"("], "log_level": 2, "ssl": {"cert": ")" + cert + R"(", "key": ")" + key +
                             R"(", "cipher_tls13": "TLS_AES_128_GCM_SHA256", "alpn": ["http/1.1"]}})";
  test::Peer peer({"trojan", "-c", dir.Write("config.json", config)}, dir.Path());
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
    const double used = BlockOn(client.ctx.get_executor(), [&]() -> Task<double> {
      Result<net::ConnPtr> raw = co_await BenchDial(port);
      if (!raw.ok()) co_return -1;
      net::ConnPtr tcp_conn = *raw;
      ContextPtr ctx = Context::Background();
      Result<net::ConnPtr> c = co_await t.StreamConn(ctx, tcp_conn);
      if (!c.ok()) {
        (void)tcp_conn->Close();  // failed handshake
        co_return -1;
      }
      net::ConnPtr conn = *c;
      Error err = co_await t.WriteHeader(*conn, trojan::CommandTCP, dest.Bytes());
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
  Report(state, cpu, moved);
  state.SetLabel("trojan over TLS 1.3 AES-128-GCM to trojan-gfw");
}

void BM_PlainTLS(benchmark::State& state) {
  auto sc = std::make_shared<tls::Config>();
  sc->Certificates.push_back(*tls::X509KeyPair(Pki().ChainPEM(), Pki().leaf.key_pem));
  test::AcceptServer sink([sc](net::ConnPtr c) -> Task<void> {
    auto server = tls::Conn::Server(std::move(c), sc);
    Error err = co_await server->Handshake();
    if (err) {
      (void)server->Close();  // failed handshake
      co_return;
    }
    net::ConnPtr s = server;
    co_await Sink(s);
  });
  auto cc = std::make_shared<tls::Config>();
  cc->InsecureSkipVerify = true;
  cc->CipherSuites = {0x1301};  // TLS_AES_128_GCM_SHA256
  ClientThread client;
  double cpu = 0;
  size_t moved = 0;
  for (auto _ : state) {
    const double used = BlockOn(client.ctx.get_executor(), [&]() -> Task<double> {
      Result<net::ConnPtr> raw = co_await BenchDial(sink.Port());
      if (!raw.ok()) co_return -1;
      net::ConnPtr tcp_conn = *raw;
      std::shared_ptr<tls::Conn> tls_conn = tls::Conn::Client(tcp_conn, cc);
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
  Report(state, cpu, moved);
  state.SetLabel("our TLS engine, TLS 1.3 AES-128-GCM");
}

BENCHMARK(BM_TrojanToTrojanGfw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(5);
BENCHMARK(BM_PlainTLS)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(5);

}  // namespace
BENCHMARK_MAIN();
