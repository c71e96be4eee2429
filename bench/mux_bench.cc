// bench-deps: core_transport_mux mux_test_server core_testing bench_alloc_count
// Stream multiplexing on loopback. Upload: 16 streams of STREAM_MIB (64)
// MiB each over one session of each protocol (through the mux test server,
// which relays every stream to a counting sink), side by side in the same
// run with 16 separate TCP connections through a plain relay to the same
// sink. The client runs on the benchmark thread (one io_context): counters
// are the aggregate GB/s and the client thread's heap allocations per 32 KiB
// frame, and those of every other thread (the test server's session and
// relay, the sink) per frame. Goals: each protocol >= 0.7x of the separate connections, no
// allocation per frame. Open: the time to open a stream on a warm session
// and get one byte echoed, against a new TCP connection doing the same.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/alloc_count.h"
#include "core/common/net/relay.h"
#include "core/testing/loopback.h"
#include "core/transport/mux/client.h"
#include "tests/mux_server/server.h"

namespace {

using namespace core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace tm = core::transport::mux;

constexpr int kStreams = 16;
const size_t kPerStream =
    size_t{static_cast<size_t>(std::getenv("STREAM_MIB") ? std::atoi(std::getenv("STREAM_MIB")) : 64)} << 20;
constexpr size_t kChunk = 64 * 1024;

// Dials one loopback port whatever it is asked for.
class PortDialer final : public net::Dialer {
 public:
  explicit PortDialer(uint16_t port) : port_(port) {}
  Task<Result<net::ConnPtr>> DialContext(ContextPtr, std::string, std::string) override {
    Result<net::ConnPtr> c = co_await test::DialLoopback(port_);
    if (c.ok()) {
      int one = 1;  // as the core's dialer does
      ::setsockopt((*c)->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    co_return c;
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr, std::string, std::string, AddrPort) override {
    co_return Error::New("no packets");
  }

 private:
  const uint16_t port_;
};

struct Sink {
  std::atomic<size_t> received{0};
  test::AcceptServer server{[this](net::ConnPtr c) -> Task<void> {
    std::vector<uint8_t> buf(256 * 1024);
    for (;;) {
      IoResult r = co_await c->Read(buf);
      received += r.n;
      if (r.err) break;
    }
    (void)c->Close();
  }};
};

// A plain relay to one port: the separate connections' path.
struct Relay {
  explicit Relay(uint16_t to) : to_(to) {}
  uint16_t to_;
  test::AcceptServer server{[this](net::ConnPtr c) -> Task<void> {
    Result<net::ConnPtr> up = co_await test::DialLoopback(to_);
    if (!up.ok()) co_return;
    co_await net::Relay(c, *up);
  }};
};

Task<Error> Upload(net::ConnPtr c, size_t total) {
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  size_t sent = 0;
  while (sent < total) {
    const size_t n = std::min(kChunk, total - sent);
    IoResult w = co_await c->Write(std::span(chunk).first(n));
    if (w.err) co_return w.err;
    sent += n;
  }
  (void)c->CloseWrite();
  co_return Error();
}

// Runs io on this thread until *done.
void RunUntil(asio::io_context& io, const bool* done) {
  while (!*done) io.run_one_for(100ms);
}

template <class F>
void RunTask(asio::io_context& io, F fn) {
  bool done = false;
  asio::co_spawn(io, fn(), [&done](std::exception_ptr) { done = true; });
  RunUntil(io, &done);
}

const char* kNames[] = {"tcp", "smux", "yamux", "h2mux"};

std::shared_ptr<tm::Client> NewClient(int mode, uint16_t port) {
  tm::ClientOptions o;
  o.Protocol = mode == 0 ? "smux" : kNames[mode];  // the tcp runs use no client
  o.MaxConnections = 1;
  o.Dialer = std::make_shared<PortDialer>(port);
  return *tm::Client::New(o);
}

void BM_Upload(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  state.SetLabel(kNames[mode]);
  double allocs_total = 0, others_total = 0, frames_total = 0, bytes_total = 0;
  for (auto _ : state) {
    Sink sink;
    Relay relay(sink.server.Port());
    test::mux::Server mux_server;
    std::shared_ptr<tm::Client> client = NewClient(mode, mux_server.Port());
    asio::io_context io;
    auto keep = asio::make_work_guard(io);  // runs stay possible between tasks
    const transport::socks5::Addr dest =
        transport::socks5::ParseAddr("127.0.0.1:" + std::to_string(sink.server.Port()));
    std::vector<net::ConnPtr> conns;
    Error failed;
    RunTask(io, [&]() -> Task<void> {
      for (int i = 0; i < kStreams; ++i) {
        Result<net::ConnPtr> c = Error::New("unset");
        if (mode == 0) {
          c = co_await test::DialLoopback(relay.server.Port());
        } else {
          Task<Result<net::ConnPtr>> dial = client->DialContext(Context::Background(), "tcp", dest);
          c = co_await std::move(dial);
        }
        if (!c.ok()) {
          failed = c.error();
          co_return;
        }
        conns.push_back(*c);
      }
    });
    const size_t total = kPerStream * kStreams;
    const uint64_t allocs0 = bench::ThreadAllocs();
    const uint64_t process0 = bench::ProcessAllocs();
    const auto t0 = Clock::now();
    int finished = 0;
    bool all_done = failed ? true : false;
    for (const net::ConnPtr& c : conns) {
      asio::co_spawn(io, Upload(c, kPerStream), [&](std::exception_ptr, Error e) {
        if (e && !failed) failed = e;
        if (++finished == kStreams) all_done = true;
      });
    }
    RunUntil(io, &all_done);
    auto received = [&] { return sink.received.load(); };
    while (!failed && received() < total && Clock::now() - t0 < 120s) io.run_one_for(1ms);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const uint64_t mine = bench::ThreadAllocs() - allocs0;
    allocs_total += static_cast<double>(mine);
    others_total += static_cast<double>(bench::ProcessAllocs() - process0 - mine);
    frames_total += static_cast<double>(total) / (32 * 1024);
    bytes_total += static_cast<double>(total);
    state.SetIterationTime(secs);
    if (failed || received() < total) {
      state.SkipWithError(failed ? failed.Message().c_str() : "transfer incomplete");
    }
    for (const net::ConnPtr& c : conns) (void)c->Close();
    conns.clear();
    RunTask(io, [&]() -> Task<void> { co_await client->Reset(); });
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes_total));
  state.counters["allocs_per_frame"] = allocs_total / frames_total;
  state.counters["server_allocs_per_frame"] = others_total / frames_total;
}
BENCHMARK(BM_Upload)->ArgName("tcp0_smux1_yamux2_h2mux3")->DenseRange(0, 3)->UseManualTime()->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Opening a stream on a warm session and one byte there and back, against a
// new TCP connection to the echo server doing the same.
void BM_Open(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  state.SetLabel(kNames[mode]);
  test::AcceptServer echo{test::Echo};
  test::mux::Server mux_server;
  std::shared_ptr<tm::Client> client = NewClient(mode, mux_server.Port());
  asio::io_context io;
  auto keep = asio::make_work_guard(io);
  const transport::socks5::Addr dest = transport::socks5::ParseAddr("127.0.0.1:" + std::to_string(echo.Port()));
  auto once = [&]() -> Task<Error> {
    Result<net::ConnPtr> c = Error::New("unset");
    if (mode == 0) {
      c = co_await test::DialLoopback(echo.Port());
    } else {
      Task<Result<net::ConnPtr>> dial = client->DialContext(Context::Background(), "tcp", dest);
      c = co_await std::move(dial);
    }
    if (!c.ok()) co_return c.error();
    uint8_t b = 'x';
    IoResult r = co_await (*c)->Write(std::span(&b, 1));
    if (!r.err) r = co_await (*c)->Read(std::span(&b, 1));
    (void)(*c)->Close();
    co_return r.err;
  };
  Error failed;
  RunTask(io, [&]() -> Task<void> { failed = co_await once(); });  // warms the session
  for (auto _ : state) {
    const auto t0 = Clock::now();
    RunTask(io, [&]() -> Task<void> { failed = co_await once(); });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (failed) {
      state.SkipWithError(failed.Message().c_str());
      break;
    }
  }
  RunTask(io, [&]() -> Task<void> { co_await client->Reset(); });
}
BENCHMARK(BM_Open)->ArgName("tcp0_smux1_yamux2_h2mux3")->DenseRange(0, 3)->UseManualTime()->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
