// bench-deps: core_adapter_outbound shadowtls_test_server core_component_tls_test_certs bench_alloc_count core_testing
// Shadowsocks over ShadowTLS version 3 on loopback, side by side with
// Shadowsocks over plain TCP in the same run (BM_ShadowTLSEcho): 64 MiB
// both ways through the adapter to a loopback echo behind ss-server; the
// ShadowTLS case goes through the test server of tests/shadowtls_server
// (in this process) with nginx (TLS 1.3) as the handshake server. Counter:
// MB/s of echoed bytes. BM_ShadowTLSRecords: the version 3 record layer
// alone on this thread, writing and reading tagged 16 KiB records over a
// connection that costs nothing; counters: allocations per record (the goal
// is none) and MB/s.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <map>
#include <string>

#include "bench/alloc_count.h"
#include "core/adapter/outbound/shadowsocks.h"
#include "core/component/tls/config.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/loopback.h"
#include "core/testing/nginx.h"
#include "core/testing/peer.h"
#include "core/transport/shadowtls/conn.h"
#include "tests/shadowtls_server/server.h"

namespace {

using namespace core;
using namespace core::adapter::outbound;
using namespace std::chrono_literals;
namespace st = core::transport::shadowtls;

constexpr char kMethod[] = "aes-128-gcm";
constexpr char kSsPassword[] = "bench-ss";
constexpr char kPassword[] = "bench-shadowtls";
constexpr size_t kTransfer = size_t{64} << 20;

void BM_ShadowTLSEcho(benchmark::State& state) {
  const bool shadowtls = state.range(0) != 0;
  if (!test::HaveProgram("ss-server") || !test::HaveProgram("nginx")) {
    state.SkipWithError("ss-server (shadowsocks-libev) and nginx are needed");
    return;
  }
  test::TempDir dir;
  tls::test::TestPKI pki = tls::test::MakePKI();
  const uint16_t tls_port = test::FreeTcpPort(), ss_port = test::FreeTcpPort();
  auto nginx = test::StartTlsNginx(
      dir, tls_port, {dir.Write("chain.pem", pki.ChainPEM()), dir.Write("key.pem", pki.leaf.key_pem), "TLSv1.3"});
  test::Peer ss({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", kSsPassword, "-m", kMethod},
                dir.Path());
  if (!nginx->WaitForTcpPort(tls_port, 5s) || !ss.WaitForTcpPort(ss_port, 5s)) {
    state.SkipWithError("nginx or ss-server did not start");
    return;
  }
  test::AcceptServer echo(test::Echo);
  test::shadowtls::Stats stats;
  test::shadowtls::Server server({3, kPassword, tls_port, ss_port}, stats);

  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = shadowtls ? server.Port() : ss_port;
  o.Password = kSsPassword;
  o.Cipher = kMethod;
  if (shadowtls) {
    o.Plugin = "shadow-tls";
    o.PluginOpts = {{"password", kPassword}, {"host", "localhost"}, {"version", 3}, {"skip-cert-verify", true}};
  }
  Result<std::shared_ptr<ShadowSocks>> a = NewShadowSocks(o);
  if (!a.ok()) {
    state.SkipWithError(a.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    Error err = BlockOn([&]() -> Task<Error> {
      auto m = std::make_shared<constant::Metadata>();
      m->DstIP = IPAddr::V4(127, 0, 0, 1);
      m->DstPort = echo.Port();
      Result<constant::ConnPtr> c = co_await (*a)->DialContext(Context::Background(), m, {});
      if (!c.ok()) co_return c.error();
      (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 120s);  // a stall ends the run with an error
      Error e = co_await test::EchoBothWays(*c, kTransfer);
      (void)(*c)->Close();
      co_return e;
    }());
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(kTransfer) * static_cast<double>(state.iterations()) / 1e6,
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ShadowTLSEcho)->ArgName("shadowtls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A connection that takes every write and serves reads from a fixed stream
// of records, round and round.
class LoopConn final : public net::Conn {
 public:
  LoopConn(Executor ex, std::vector<uint8_t> in) : ex_(std::move(ex)), in_(std::move(in)) {}
  Task<IoResult> Read(std::span<uint8_t> p) override {
    const size_t n = std::min(p.size(), in_.size() - pos_);
    std::copy_n(in_.begin() + static_cast<ptrdiff_t>(pos_), n, p.begin());
    pos_ = (pos_ + n) % in_.size();
    co_return IoResult{n, Error()};
  }
  Task<IoResult> Write(std::span<const uint8_t> p) override { co_return IoResult{p.size(), Error()}; }
  Error Close() override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Executor GetExecutor() const override { return ex_; }

 private:
  Executor ex_;
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
};

void BM_ShadowTLSRecords(benchmark::State& state) {
  constexpr size_t kRecord = st::kMaxWritePayload;
  constexpr int kRecords = 64;  // the stream the reader goes round
  const std::array<uint8_t, 32> random{1, 2, 3};
  auto tagger = [&](std::string_view suffix) {
    st::HmacSha1 h(std::string_view{kPassword});
    h.Write(random);
    h.Write(suffix);
    return h;
  };
  // A reader's state must follow the stream, so the records carry the tags
  // of one long run of the "S" state; the reader starts at its beginning
  // each iteration.
  std::vector<uint8_t> stream;
  std::vector<uint8_t> data(kRecord, 0x5a);
  st::HmacSha1 s = tagger("S");
  for (int i = 0; i < kRecords; i++) {
    st::PutHeader(stream, st::kApplicationData, st::kTagSize + kRecord);
    std::array<uint8_t, st::kTagSize> tag = st::NextTag(s, data);
    stream.insert(stream.end(), tag.begin(), tag.end());
    stream.insert(stream.end(), data.begin(), data.end());
  }
  asio::io_context io;
  std::vector<uint8_t> buf(4 * kRecord);
  uint64_t allocs = 0, records = 0;
  for (auto _ : state) {
    auto loop = std::make_shared<LoopConn>(io.get_executor(), stream);
    auto conn = std::make_shared<st::DataConn>(loop, tagger("C"), tagger("S"), tagger(""), st::FrameReader());
    asio::co_spawn(io, [&]() -> Task<void> {
      // Warm-up: the record buffers reach their size.
      (void)co_await conn->Write(std::span(buf));
      (void)co_await conn->Read(std::span(buf));
      const uint64_t a0 = bench::ThreadAllocs();
      size_t read = buf.size() / kRecord * kRecord;
      for (int i = 0; i < kRecords / 4 - 1; i++) {
        IoResult w = co_await conn->Write(std::span(buf));
        IoResult r = co_await conn->Read(std::span(buf));
        if (w.err || r.err) std::abort();
        read += r.n;
      }
      allocs += bench::ThreadAllocs() - a0;
      records += 2 * (kRecords / 4 - 1) * 4;
      benchmark::DoNotOptimize(read);
    }, [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
    io.restart();
  }
  state.counters["allocs/record"] = static_cast<double>(allocs) / static_cast<double>(records);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(records * kRecord) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ShadowTLSRecords)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
