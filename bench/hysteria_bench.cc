// bench-deps: core_adapter core_transport_hysteria_core hysteria_test_server core_testing core_transport_quic core_component_tls_test_certs yaml-cpp
// TCP upload throughput through the Hysteria client and the test server on
// loopback (client -> QUIC -> server -> TCP sink), over plain UDP and over
// XPlus, side by side in one run with the raw figure of one QUIC stream
// between the same two workers (as bench/quic_bench.cc measures it). The
// ratios hysteria/raw are what to read: goal plain >= 0.9, XPlus >= 0.7.
// BM_HysteriaAdapter runs the same upload through the adapter that a
// "hysteria" proxy entry builds (its own sockets and Brutal at the granted
// rate): adapter/client is the adapter's overhead, goal >= 0.95.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/udp.hpp>
#include <future>

#include <time.h>

#include <yaml-cpp/yaml.h>

#include "core/adapter/parser.h"
#include "core/common/net/udp_conn.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/loopback.h"
#include "core/transport/hysteria/core/client.h"
#include "core/transport/quic/quic.h"
#include "tests/hysteria_server/loopback_dialer.h"
#include "tests/hysteria_server/server.h"

using namespace core;
using namespace std::chrono_literals;
namespace quic = core::transport::quic;
namespace hy = core::transport::hysteria;

namespace {

// 128 << 20 is 134,217,728 bytes, exactly 512 chunks of kChunk. Keep it a multiple of the chunk
// size: Upload writes whole chunks only, so otherwise it would send more than kBytes and the got
// != kBytes checks would fail.
constexpr size_t kBytes = 128 << 20;
constexpr size_t kChunk = 256 * 1024;

// Used for both ends of the raw stream and of BM_Hysteria, so their ratio compares protocols and
// not flow-control windows. The adapter benchmark repeats the two windows in its YAML entry.
quic::Config BenchQuic() {
  quic::Config cfg;
  cfg.InitialStreamReceiveWindow = 8 << 20;
  cfg.InitialConnectionReceiveWindow = 16 << 20;
  cfg.EnableDatagrams = true;
  return cfg;
}

// Port 0 lets the kernel pick a free port, so each call gets a socket of its own. The kernel may
// cap the 8 MiB buffers at its configured limits without an error.
net::PacketConnPtr Udp(const Executor& ex) {
  asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  s.set_option(asio::socket_base::receive_buffer_size(8 << 20));
  s.set_option(asio::socket_base::send_buffer_size(8 << 20));
  return net::UdpConn::New(std::move(s));
}

// Returns the byte count the receiver reports, not the count written, so a full result shows that
// everything arrived. A failed write or a missing answer gives 0, which callers treat as a short
// transfer.
Task<size_t> Upload(std::shared_ptr<net::Conn> c) {
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  for (size_t sent = 0; sent < kBytes; sent += chunk.size()) {
    IoResult w = co_await c->Write(chunk);
    if (w.err) co_return 0;
  }
  (void)c->CloseWrite();  // the end of the upload
  // The peer answers with its total as decimal text and then ends its side. 134217728 has only 9
  // digits, but a stream may deliver them in pieces, so they are collected until Read reports an
  // error, the normal end of stream included.
  std::vector<uint8_t> buf(64);
  std::string answer;
  for (;;) {
    IoResult r = co_await c->Read(buf);
    answer.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) break;
  }
  // std::stoull throws on an empty string, hence the test.
  co_return answer.empty() ? 0 : std::stoull(answer);
}

// CPU seconds of the whole process (both ends, the sink): steadier than
// wall time on a loaded machine.
double ProcessCpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// secs and cpu are sums over all iterations, and so is bytes. Three iterations make 384 MiB or
// 0.375 GiB: 1.5 s give 256 MiB per second, and 0.75 CPU seconds give 2 per GiB.
void Report(benchmark::State& state, double secs, double cpu) {
  double bytes = static_cast<double>(kBytes) * static_cast<double>(state.iterations());
  state.counters["bytes_per_second"] = bytes / secs;
  state.counters["cpu_s_per_GiB"] = cpu / (bytes / (1 << 30));
}

void BM_RawQuicStream(benchmark::State& state) {
  auto pki = tls::test::MakePKI();
  auto stls = std::make_shared<tls::Config>();
  stls->Certificates.push_back(*tls::X509KeyPair(pki.ChainPEM(), pki.leaf.key_pem));
  // The protocol name must match the client's below, or the handshake finds no common one and
  // fails.
  stls->NextProtos = {"bench"};
  auto ctls = std::make_shared<tls::Config>();
  ctls->InsecureSkipVerify = true;
  ctls->NextProtos = {"bench"};
  Executor sex = Runtime::Default().Worker(0), cex = Runtime::Default().Worker(1);
  auto listener = *quic::Listen(Udp(sex), stls, BenchQuic());
  double secs = 0, cpu = 0;
  for (auto _ : state) {
    auto conn = *BlockOn(cex, [](net::Addr to, std::shared_ptr<tls::Config> t, Executor ex)
                                  -> Task<Result<quic::ConnectionPtr>> {
      co_return co_await quic::Dial(Context::Background(), Udp(ex), to, t, BenchQuic());
    }(listener->Addr(), ctls, cex));
    // The server side needs its own thread, as this one blocks in the client's upload. A deferred
    // launch would start only at served.get(), after an upload that waits for the server's answer,
    // and would hang.
    auto served = std::async(std::launch::async, [&] {
      return BlockOn(sex, [](quic::ListenerPtr l) -> Task<size_t> {
        auto c = co_await l->Accept(nullptr);
        if (!c.ok()) co_return 0;
        // QUIC does not announce an opened stream by itself, so this waits until the client's
        // first chunk arrives.
        auto s = co_await (*c)->AcceptStream(nullptr);
        if (!s.ok()) co_return 0;
        std::vector<uint8_t> buf(256 * 1024);
        size_t total = 0;
        for (;;) {
          IoResult r = co_await (*s)->Read(buf);
          // Added before the error is checked, so that bytes returned together with the end of the
          // stream still count.
          total += r.n;
          if (r.err) break;
        }
        std::string n = std::to_string(total);
        IoResult w = co_await (*s)->Write(std::span(reinterpret_cast<const uint8_t*>(n.data()), n.size()));
        (void)w;
        (void)(*s)->CloseWrite();
        auto rest = co_await (*c)->AcceptStream(nullptr);  // held until the client closes
        (void)rest;
        co_return total;
      }(listener));
    });
    // The clocks start after the dial, so the counters from Report leave out the handshake. The
    // benchmark's own time column covers the whole loop body.
    auto t0 = std::chrono::steady_clock::now();
    double c0 = ProcessCpu();
    size_t got = BlockOn(cex, [](quic::ConnectionPtr c) -> Task<size_t> {
      auto s = c->OpenStream();
      if (!s.ok()) co_return 0;
      co_return co_await Upload(*s);
    }(conn));
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += ProcessCpu() - c0;
    // Must come before served.get(): the server coroutine waits in its second AcceptStream until
    // the connection ends.
    conn->CloseWithError(0, "");
    (void)served.get();
    if (got != kBytes) state.SkipWithError("short transfer");
  }
  (void)listener->Close();  // teardown
  Report(state, secs, cpu);
}
// Real time is reported because the transfer runs on other threads, while this one mostly waits.
BENCHMARK(BM_RawQuicStream)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Hysteria(benchmark::State& state) {
  const bool xplus = state.range(0) != 0;
  test::HysteriaServer::Options o;
  o.quic = BenchQuic();
  if (xplus) o.obfs = hy::obfs::NewXPlusObfuscator({'b', 'e', 'n', 'c', 'h'});
  test::HysteriaServer server(o);
  // The sink speaks the answer format Upload expects. It counts behind the server's TCP relay, so
  // a byte lost on either leg shows up as a short transfer.
  test::AcceptServer sink([](net::ConnPtr conn) -> Task<void> {
    std::vector<uint8_t> buf(256 * 1024);
    uint64_t total = 0;
    for (;;) {
      IoResult r = co_await conn->Read(buf);
      total += r.n;
      if (r.err) break;
    }
    std::string n = std::to_string(total);
    IoResult w = co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(n.data()), n.size()));
    (void)w;
    (void)conn->Close();
  });
  Executor cex = Runtime::Default().Worker(1);
  auto tls = std::make_shared<tls::Config>();
  tls->InsecureSkipVerify = true;
  tls->NextProtos = {"hysteria"};
  auto dialer = std::make_shared<test::LoopbackPacketDialer>();
  double secs = 0, cpu = 0;
  for (auto _ : state) {
    // Each iteration builds a new client, and its connection set-up stays outside the measured
    // span.
    auto client = hy::NewClient(hy::transport::ClientTransport{}, "localhost:" + std::to_string(server.Ports()[0]),
                                "", "udp", 1ull << 40, 1ull << 40, {'s', 'e', 'c', 'r', 'e', 't'}, nullptr, o.obfs,
                                tls, BenchQuic(), 10s, false);
    auto conn = BlockOn(cex, client->DialTCP("127.0.0.1:" + std::to_string(sink.Port()), dialer));
    if (!conn.ok()) {
      state.SkipWithError(conn.error().Message().c_str());
      // Leaves the loop instead of returning, so that server.Stop() still runs.
      break;
    }
    auto t0 = std::chrono::steady_clock::now();
    double c0 = ProcessCpu();
    size_t got = BlockOn(cex, Upload(*conn));
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += ProcessCpu() - c0;
    (void)(*conn)->Close();  // done
    (void)BlockOn(cex, client->Close());  // done
    if (got != kBytes) state.SkipWithError("short transfer");
  }
  server.Stop();
  Report(state, secs, cpu);
}
BENCHMARK(BM_Hysteria)->ArgName("xplus")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HysteriaAdapter(benchmark::State& state) {
  test::HysteriaServer::Options o;
  o.quic = BenchQuic();
  // Brutal sends at what the server grants: a rate the loopback path carries.
  o.grant = {256ull << 20, 256ull << 20};
  test::HysteriaServer server(o);
  test::AcceptServer sink([](net::ConnPtr conn) -> Task<void> {
    std::vector<uint8_t> buf(256 * 1024);
    uint64_t total = 0;
    for (;;) {
      IoResult r = co_await conn->Read(buf);
      total += r.n;
      if (r.err) break;
    }
    std::string n = std::to_string(total);
    IoResult w = co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(n.data()), n.size()));
    (void)w;
    (void)conn->Close();
  });
  Executor cex = Runtime::Default().Worker(1);
  // The windows equal those of BenchQuic: 8388608 is 8 << 20 and 16777216 is 16 << 20. Change them
  // together, or adapter and client figures no longer compare.
  const std::string entry = "{name: hy, type: hysteria, server: 127.0.0.1, port: " +
                            std::to_string(server.Ports()[0]) +
                            ", up: 8 Gbps, down: 8 Gbps, auth-str: secret, skip-cert-verify: true,"
                            " recv-window-conn: 8388608, recv-window: 16777216}";
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = IPAddr::V4(127, 0, 0, 1);
  m->DstPort = sink.Port();
  double secs = 0, cpu = 0;
  for (auto _ : state) {
    // Parsed anew each time, so no iteration reuses the previous adapter. Being declared before
    // conn, p is destroyed after it.
    Result<std::shared_ptr<adapter::Proxy>> p = adapter::ParseProxy(cfg::FromYAML(YAML::Load(entry))->AsMap());
    if (!p.ok()) {
      state.SkipWithError(p.error().Message().c_str());
      break;
    }
    auto conn = BlockOn(cex, (*p)->DialContext(Context::Background(), m, {}));
    if (!conn.ok()) {
      state.SkipWithError(conn.error().Message().c_str());
      break;
    }
    auto t0 = std::chrono::steady_clock::now();
    double c0 = ProcessCpu();
    size_t got = BlockOn(cex, Upload(*conn));
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += ProcessCpu() - c0;
    (void)(*conn)->Close();  // done
    if (got != kBytes) state.SkipWithError("short transfer");
  }
  server.Stop();
  Report(state, secs, cpu);
}
BENCHMARK(BM_HysteriaAdapter)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
