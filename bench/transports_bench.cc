// bench-deps: core_transport_vmess core_transport_gun core_testing bench_alloc_count
// 256 MiB uploaded over the WebSocket transport and over the gRPC transport
// on loopback, side by side with the same upload over plain TCP. The client
// writes 64 KiB pooled buffers with the transport's front room (headers
// built in place) on one io thread; the sinks run on threads of their own
// and only count. Counters: GB/s, the client thread's CPU seconds per GB
// (framing, masking, the HTTP/2 session included) and its heap allocations
// per frame. Goals: ws >= 0.8x and gun >= 0.6x of plain, no allocation per
// frame. TRANSFER_MIB overrides the size. Every socket here sets TCP_NODELAY
// (the HTTP/2 peers exchange small frames).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bench/alloc_count.h"
#include "bench/loopback_fds.h"
#include "core/common/net/tcp_conn.h"
#include "core/testing/loopback.h"
#include "core/transport/gun/gun.h"
#include "core/transport/vmess/websocket.h"
#include "tests/gun_server/gun_server.h"

namespace {

using namespace core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const size_t kTransfer = size_t{static_cast<size_t>(std::getenv("TRANSFER_MIB") ? std::atoi(std::getenv("TRANSFER_MIB")) : 256)} << 20;
constexpr size_t kChunk = 64 * 1024 - 64;  // payload per buffer: the buffer stays in the 64 KiB class

double CpuSeconds(const rusage& ru) {
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A sink on a thread: plain bytes, or WebSocket frames after answering the
// opening handshake (payload bytes counted).
std::thread Sink(int listen_fd, bool websocket, std::atomic<size_t>* received) {
  return std::thread([listen_fd, websocket, received] {
    int fd = ::accept(listen_fd, nullptr, nullptr);
    std::vector<uint8_t> buf(1 << 18);
    size_t start = 0, end = 0;
    if (websocket) {
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) return;
        head.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
      }
      const size_t k = head.find("Sec-Websocket-Key: ") + 19;
      const std::string key = head.substr(k, head.find("\r\n", k) - k);
      const std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " + transport::vmess::WebsocketAccept(key) + "\r\n\r\n";
      (void)!::write(fd, resp.data(), resp.size());
      const size_t past = head.find("\r\n\r\n") + 4;
      end = head.size() - past;
      std::memcpy(buf.data(), head.data() + past, end);
    }
    uint64_t left = 0;  // payload bytes of the current frame
    for (;;) {
      if (!websocket) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        *received += static_cast<size_t>(n);
        continue;
      }
      while (start < end) {
        if (left > 0) {
          const size_t n = std::min<uint64_t>(left, end - start);
          start += n;
          left -= n;
          *received += n;
          continue;
        }
        transport::vmess::WebsocketHeaderParse h =
            transport::vmess::ParseWebsocketFrameHeader(std::span(buf).subspan(start, end - start));
        if (h.need > end - start) break;
        start += h.need;
        left = h.header.length;
      }
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
      ssize_t n = ::read(fd, buf.data() + end, buf.size() - end);
      if (n <= 0) break;
      end += static_cast<size_t>(n);
    }
    ::close(fd);
  });
}

Task<Result<net::ConnPtr>> DialLoopback(uint16_t port) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::FromCode(ec);
  s.set_option(asio::ip::tcp::no_delay(true));
  net::ConnPtr c = net::TcpConn::New(std::move(s));
  co_return c;
}

// Writes kTransfer bytes in pooled buffers and waits until the sink has them.
Task<Error> Upload(net::ConnPtr c, const std::atomic<size_t>* received, size_t* frames) {
  const size_t room = c->FrontHeadroom();
  for (size_t sent = 0; sent < kTransfer; sent += kChunk) {
    pool::Buffer b = pool::Buffer::New(room + kChunk, room);
    b.Extend(std::min(kChunk, kTransfer - sent));
    Error e = co_await c->WriteBuffer(std::move(b));
    if (e) co_return e;
    ++*frames;
  }
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (auto deadline = Clock::now() + 60s; received->load() < kTransfer && Clock::now() < deadline;) {
    t.expires_after(200us);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return Error{};
}

enum Mode { kPlain = 0, kWebsocket = 1, kGun = 2 };

void BM_Upload(benchmark::State& state) {
  const Mode mode = static_cast<Mode>(state.range(0));
  double cpu_total = 0, bytes_total = 0, allocs_total = 0, frames_total = 0;
  for (auto _ : state) {
    std::atomic<size_t> received{0};
    uint16_t port = 0;
    int lfd = -1;
    std::thread sink;
    std::unique_ptr<test::gun::GunServer> gun_server;
    if (mode == kGun) {
      gun_server = std::make_unique<test::gun::GunServer>();
      gun_server->discard = true;
      port = gun_server->server.Port();
    } else {
      lfd = bench::Listen(&port);
      sink = Sink(lfd, mode == kWebsocket, &received);
    }
    const std::atomic<size_t>* counter = mode == kGun ? &gun_server->received : &received;
    asio::io_context io;
    Error err;
    size_t frames = 0;
    double cpu = 0;
    uint64_t allocs = 0;
    auto t0 = Clock::now();
    test::RunOn(io, [&]() -> Task<void> {
      Result<net::ConnPtr> raw = co_await DialLoopback(port);
      if (!raw.ok()) {
        err = raw.error();
        co_return;
      }
      net::ConnPtr c = *raw;
      transport::gun::TransportWrapPtr gun_transport;
      if (mode == kWebsocket) {
        transport::vmess::WebsocketConfig cfg;
        cfg.Host = "127.0.0.1";
        cfg.Port = std::to_string(port);
        cfg.Path = "/";
        Result<net::ConnPtr> ws = co_await transport::vmess::StreamWebsocketConn(Context::Background(), c, cfg);
        if (!ws.ok()) {
          err = ws.error();
          co_return;
        }
        c = *ws;
      } else if (mode == kGun) {
        transport::gun::DialFunc dial = [c](ContextPtr, std::string, std::string) -> Task<Result<net::ConnPtr>> {
          co_return c;
        };
        gun_transport = transport::gun::NewHTTP2Client(std::move(dial), nullptr, "", std::nullopt);
        transport::gun::Config cfg;
        cfg.Host = "bench";
        c = transport::gun::StreamGunWithTransport(gun_transport, cfg);
      }
      rusage r0{}, r1{};
      getrusage(RUSAGE_THREAD, &r0);
      const uint64_t a0 = bench::ThreadAllocs();
      t0 = Clock::now();
      err = co_await Upload(c, counter, &frames);
      allocs = bench::ThreadAllocs() - a0;
      getrusage(RUSAGE_THREAD, &r1);
      cpu = CpuSeconds(r1) - CpuSeconds(r0);
      (void)c->Close();
      if (gun_transport) gun_transport->Close();
    }());
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (sink.joinable()) sink.join();
    if (lfd >= 0) ::close(lfd);
    if (err || counter->load() < kTransfer) {
      fprintf(stderr, "received %zu of %zu, frames %zu\n", counter->load(), kTransfer, frames);
      state.SkipWithError(err ? err.Message().c_str() : "transfer incomplete");
      return;
    }
    state.SetIterationTime(secs);
    cpu_total += cpu;
    bytes_total += static_cast<double>(kTransfer);
    allocs_total += static_cast<double>(allocs);
    frames_total += static_cast<double>(frames);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes_total));
  state.counters["cpu_s_per_GB"] = cpu_total / (bytes_total / 1e9);
  state.counters["allocs_per_frame"] = allocs_total / frames_total;
}

BENCHMARK(BM_Upload)->ArgName("plain0_ws1_gun2")->Arg(kPlain)->Arg(kWebsocket)->Arg(kGun)->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
