// bench-deps: core_adapter_outbound ssr_test_server core_testing
// ShadowsocksR client CPU per GB: an upload of 64 MiB through the adapter
// (DialContext, then writes of 64 KiB) with auth_aes128_sha1 and with
// auth_chain_a, both over aes-128-cfb behind tls1.2_ticket_auth, side by
// side in the same run with the bare aes-128-cfb stream cipher connection
// (shadowstream::Conn on a plain socket). The far end is the test
// ShadowsocksR server in this process, reading and dropping; no packaged
// server speaks these protocols. The client runs on a thread of its own,
// counted with RUSAGE_THREAD. Counters: GB/s of the transfer and the client's
// cpu_s/GB. Goal: each protocol at most 2x the bare cipher's CPU per GB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>

#include "core/adapter/outbound/shadowsocksr.h"
#include "core/testing/loopback.h"
#include "core/transport/shadowsocks/core/cipher.h"
#include "core/transport/shadowsocks/shadowstream/shadowstream.h"
#include "tests/ssr_server/protocol_server.h"

namespace {

using namespace core;
using namespace core::adapter::outbound;
using Clock = std::chrono::steady_clock;
namespace ss = core::transport::shadowsocks;

constexpr size_t kSsrTransfer = size_t{64} << 20;
constexpr size_t kSsrChunk = 64 << 10;
constexpr char kSsrPassword[] = "bench-secret";

double SsrThreadCpu() {
  rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Writes the transfer while a reader runs beside it, as in a relay: the
// TLS imitation sends its finish (and what waits behind it) from the read
// side.
Task<void> SsrWriteAll(net::ConnPtr c) {
  const auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [c]() -> Task<void> {
        std::vector<uint8_t> buf(4096);
        for (;;) {
          IoResult r = co_await c->Read(buf);
          if (r.err) break;
        }
      },
      asio::detached);
  std::vector<uint8_t> chunk(kSsrChunk, 0x5a);
  for (size_t sent = 0; sent < kSsrTransfer; sent += chunk.size()) {
    IoResult w = co_await c->Write(chunk);
    if (w.err) break;
  }
  (void)c->Close();
}

// The bare cipher's server half: takes the IV, reads to the end.
Task<void> SsrBareSink(net::ConnPtr raw, std::shared_ptr<test::ssr::SSRServerSeen> seen) {
  Result<ss::CipherPtr> cipher = ss::PickCipher("aes-128-cfb", {}, kSsrPassword);
  net::ConnPtr c = (*cipher)->StreamConn(raw);
  std::vector<uint8_t> buf(65536);
  for (;;) {
    IoResult r = co_await c->Read(buf);
    seen->received += r.n;
    if (r.err) break;
  }
  (void)c->Close();
}

// Arg: 0 the bare cipher, 1 auth_aes128_sha1, 2 auth_chain_a.
void BM_SsrClient(benchmark::State& state) {
  const int variant = static_cast<int>(state.range(0));
  const test::ssr::SSRServerConfig cfg{"aes-128-cfb", kSsrPassword, "tls1.2_ticket_auth",
                                       variant == 1 ? "auth_aes128_sha1" : "auth_chain_a", "", false};
  for (auto _ : state) {
    auto seen = std::make_shared<test::ssr::SSRServerSeen>();
    test::AcceptServer server([&cfg, seen, variant](net::ConnPtr c) -> Task<void> {
      if (variant == 0) return SsrBareSink(c, seen);
      return test::ssr::ServeSSRStream(c, cfg, seen);
    });
    std::shared_ptr<ShadowSocksR> adapter;
    if (variant != 0) {
      ShadowSocksROption o;
      o.Name = "ssr";
      o.Server = "127.0.0.1";
      o.Port = server.Port();
      o.Password = kSsrPassword;
      o.Cipher = cfg.cipher;
      o.Obfs = cfg.obfs;
      o.Protocol = cfg.protocol;
      Result<std::shared_ptr<ShadowSocksR>> a = NewShadowSocksR(o);
      if (!a.ok()) {
        state.SkipWithError(a.error().Message().c_str());
        return;
      }
      adapter = *a;
    }
    double cpu = 0;
    const Clock::time_point t0 = Clock::now();
    std::thread client([&] {
      asio::io_context ctx;
      const double c0 = SsrThreadCpu();
      asio::co_spawn(
          ctx,
          [&]() -> Task<void> {
            if (variant == 0) {
              Result<net::ConnPtr> raw = co_await test::DialLoopback(server.Port());
              if (!raw.ok()) co_return;
              Result<ss::CipherPtr> cipher = ss::PickCipher("aes-128-cfb", {}, kSsrPassword);
              const net::ConnPtr c = (*cipher)->StreamConn(*raw);
              Task<void> write = SsrWriteAll(c);
              co_await std::move(write);
              co_return;
            }
            auto m = std::make_shared<constant::Metadata>();
            m->NetWork = constant::NetWork::TCP;
            m->DstIP = IPAddr::ParseOrUnset("127.0.0.1");
            m->DstPort = 9;
            Task<Result<constant::ConnPtr>> dial = adapter->DialContext(Context::Background(), m, {});
            Result<constant::ConnPtr> c = co_await std::move(dial);
            if (!c.ok()) co_return;
            const net::ConnPtr conn = *c;
            Task<void> write = SsrWriteAll(conn);
            co_await std::move(write);
          },
          [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
          });
      ctx.run();
      cpu = SsrThreadCpu() - c0;
    });
    client.join();
    // The server's last reads, bounded.
    for (int i = 0; i < 1000 && seen->received < kSsrTransfer; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (seen->received < kSsrTransfer) {
      state.SkipWithError("the server did not receive everything");
      return;
    }
    const double gb = static_cast<double>(kSsrTransfer) / 1e9;
    state.counters["GB/s"] = gb / secs;
    state.counters["cpu_s/GB"] = cpu / gb;
  }
}

BENCHMARK(BM_SsrClient)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
