// bench-deps: core_common_net core_common_net_deadline core_component_nat bench_alloc_count
// UDP datagrams per second through the path every proxied reply takes:
// WaitReadFrom on a loopback socket (bare, or behind the read-deadline
// wrapper with a fresh read deadline before every read, as the tunnel's UDP
// path sets one), a NAT table lookup of the sender, and the write-back to the
// sender through the flow's reply proxy. The server runs on a thread of its
// own; a client keeps a window of datagrams in flight and counts replies.
//
// Counters: dgrams/s (items_per_second) and allocs/dgram, the heap
// allocations made on the server thread per datagram in steady state
// (counted by alloc_count.h, which replaces operator new).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/common/net/deadline/net_packet_conn.h"
#include "core/common/net/udp_conn.h"
#include "core/component/nat/nat.h"

#include "alloc_count.h"


namespace {

using namespace core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWindow = 32;      // datagrams in flight
constexpr int kBatch = 20000;    // datagrams per benchmark iteration
constexpr auto kStall = 2s;      // a batch that stalls this long fails

std::atomic<uint64_t> g_server_allocs{0};
std::atomic<uint64_t> g_server_dgrams{0};

std::shared_ptr<net::UdpConn> LoopbackUdp(asio::io_context& ctx) {
  return net::UdpConn::New(asio::ip::udp::socket(ctx, {asio::ip::make_address("127.0.0.1"), 0}));
}

// Reads datagrams, finds (or on first sight makes) the sender's flow, and
// writes each datagram back through the flow's reply proxy.
Task<void> Serve(std::shared_ptr<net::UdpConn> udp, bool with_deadline) {
  net::PacketConnPtr conn = udp;
  if (with_deadline) conn = net::deadline::NewEnhancePacketConn(udp);
  std::shared_ptr<nat::Table> table = nat::New();
  for (;;) {
    if (with_deadline) (void)conn->SetReadDeadline(Clock::now() + 60s);  // a live socket takes any deadline
    net::WaitReadResult r = co_await conn->WaitReadFrom();
    if (r.err) break;
    const std::string key = r.addr.String();
    constant::WriteBackProxyPtr wb = table->Get(key).second;
    if (!wb) {
      wb = nat::NewWriteBackProxy([udp, client = r.addr](std::span<const uint8_t> b, net::Addr) {
        return udp->WriteTo(b, client);
      });
      table->Set(key, nullptr, wb);
    }
    (void)co_await wb->WriteBack(r.Data(), r.addr);  // a lost reply shows as a stalled client batch
    g_server_allocs.store(bench::ThreadAllocs(), std::memory_order_relaxed);
    g_server_dgrams.fetch_add(1, std::memory_order_relaxed);
  }
}

// Sends n datagrams with kWindow in flight; false when replies stop coming.
Task<bool> ClientBatch(std::shared_ptr<net::UdpConn> c, net::Addr server, size_t size, int n) {
  std::vector<uint8_t> out(size, 0x5a), in(2048);
  int sent = 0, got = 0;
  (void)c->SetReadDeadline(Clock::now() + kStall);  // a live socket takes any deadline
  // A lost datagram shows as a missing reply.
  for (; sent < kWindow && sent < n; ++sent) (void)co_await c->WriteTo(out, server);
  while (got < n) {
    net::PacketResult r = co_await c->ReadFrom(in);
    if (r.err) co_return false;
    ++got;
    if (sent < n) {
      (void)co_await c->WriteTo(out, server);  // a lost datagram shows as a missing reply
      ++sent;
    }
  }
  co_return true;
}

void BM_UdpNatWriteBack(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool with_deadline = state.range(1) != 0;

  asio::io_context server_ctx;
  auto server = LoopbackUdp(server_ctx);
  const net::Addr server_addr = server->LocalAddr();
  // A failure of the server surfaces from run() instead of vanishing.
  asio::co_spawn(server_ctx, Serve(server, with_deadline), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  std::thread server_thread([&] { server_ctx.run(); });

  asio::io_context client_ctx;
  auto client = LoopbackUdp(client_ctx);
  auto batch = [&](int n) {
    bool ok = false;
    client_ctx.restart();
    asio::co_spawn(client_ctx, ClientBatch(client, server_addr, size, n), [&](std::exception_ptr e, bool r) {
      ok = !e && r;
      client_ctx.stop();  // the client's read deadline timer would keep run() going
    });
    client_ctx.run();
    return ok;
  };

  bool ok = batch(kBatch);  // warm-up: the flow, pool caches and frame caches settle
  uint64_t allocs = 0, dgrams = 0;
  for (auto _ : state) {
    if (!ok) break;
    const uint64_t a0 = g_server_allocs.load(), d0 = g_server_dgrams.load();
    ok = batch(kBatch);
    allocs += g_server_allocs.load() - a0;
    dgrams += g_server_dgrams.load() - d0;
  }
  if (!ok) state.SkipWithError("replies stopped (datagrams lost on loopback?)");
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["allocs/dgram"] = dgrams ? static_cast<double>(allocs) / static_cast<double>(dgrams) : 0.0;

  (void)server->Close();  // ends the server's loop; nothing to report
  server_thread.join();
}

BENCHMARK(BM_UdpNatWriteBack)
    ->ArgNames({"payload", "deadline"})
    ->Args({64, 0})
    ->Args({64, 1})
    ->Args({1200, 0})
    ->Args({1200, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
