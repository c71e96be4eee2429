// bench-deps: core_common_net bench_alloc_count
// Plain TCP relay throughput and CPU per GB: loopback source -> relay -> loopback
// sink, our Relay (pooled copy and splice) side by side with `socat -b 131072`
// doing the same job. Counters: GB/s over the transfer, the relay's own CPU
// seconds per GB (our relay thread; socat's process from wait4), and our relay
// thread's heap allocations per MiB (counted through alloc_count.h): buffers
// come from the pool, so only setting up allocates.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/common/net/relay.h"
#include "core/common/net/tcp_conn.h"

#include "alloc_count.h"


namespace {

using namespace core;
constexpr size_t kTransfer = size_t{512} << 20;  // bytes per run
using Clock = std::chrono::steady_clock;

double CpuSeconds(const rusage& ru) {
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int Listen(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(fd, 4);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The sink: accepts one connection and reads it to the end.
std::thread Sink(int listen_fd, size_t* got) {
  return std::thread([listen_fd, got] {
    int fd = ::accept(listen_fd, nullptr, nullptr);
    std::vector<char> buf(1 << 17);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      *got += static_cast<size_t>(n);
    }
    ::close(fd);
  });
}

// The source: writes kTransfer bytes, half-closes, waits for the relay to end.
void Source(int fd) {
  std::vector<char> buf(1 << 17, 'x');
  size_t sent = 0;
  while (sent < kTransfer) {
    ssize_t n = ::write(fd, buf.data(), std::min(buf.size(), kTransfer - sent));
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char c;
  while (::read(fd, &c, 1) > 0) {
  }
  ::close(fd);
}

void Report(benchmark::State& state, double secs, double cpu, size_t got) {
  state.SetIterationTime(secs);
  state.counters["GB/s"] = got / 1e9 / secs;
  state.counters["cpu_s/GB"] = cpu / (got / 1e9);
  if (got != kTransfer) state.SkipWithError("sink got a short stream");
}

void BM_Relay(benchmark::State& state) {
  const bool splice = state.range(0) != 0;
  for (auto _ : state) {
    uint16_t sink_port, relay_port;
    int sink_listen = Listen(&sink_port);
    int relay_listen = Listen(&relay_port);
    size_t got = 0;
    std::thread sink = Sink(sink_listen, &got);
    double cpu = 0;
    uint64_t allocs = 0;
    std::thread relay([&] {
      asio::io_context ctx;
      asio::ip::tcp::socket in(ctx), out(ctx);
      in.assign(asio::ip::tcp::v4(), ::accept(relay_listen, nullptr, nullptr));
      out.assign(asio::ip::tcp::v4(), Connect(sink_port));
      auto left = net::TcpConn::New(std::move(in));
      auto right = net::TcpConn::New(std::move(out));
      rusage r0, r1;
      getrusage(RUSAGE_THREAD, &r0);
      const uint64_t a0 = bench::ThreadAllocs();
      asio::co_spawn(ctx, net::Relay(left, right, net::RelayOptions{splice}), asio::detached);
      ctx.run();
      allocs = bench::ThreadAllocs() - a0;
      getrusage(RUSAGE_THREAD, &r1);
      cpu = CpuSeconds(r1) - CpuSeconds(r0);
    });
    auto t0 = Clock::now();
    Source(Connect(relay_port));
    sink.join();
    relay.join();
    Report(state, std::chrono::duration<double>(Clock::now() - t0).count(), cpu, got);
    state.counters["allocs_per_MiB"] = static_cast<double>(allocs) / (kTransfer >> 20);
    state.counters["allocs_total"] = static_cast<double>(allocs);
    ::close(sink_listen);
    ::close(relay_listen);
  }
}

void BM_Socat(benchmark::State& state) {
  for (auto _ : state) {
    uint16_t sink_port, relay_port;
    int sink_listen = Listen(&sink_port);
    // A free port for socat to listen on.
    int probe = Listen(&relay_port);
    ::close(probe);
    size_t got = 0;
    std::thread sink = Sink(sink_listen, &got);
    const std::string listen_arg = "TCP4-LISTEN:" + std::to_string(relay_port) + ",bind=127.0.0.1,reuseaddr";
    const std::string connect_arg = "TCP4:127.0.0.1:" + std::to_string(sink_port);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("socat", "socat", "-b", "131072", listen_arg.c_str(), connect_arg.c_str(), nullptr);
      ::_exit(127);
    }
    int fd = -1;
    for (int i = 0; i < 200 && fd < 0; ++i) {  // up to 2 s for socat to listen
      fd = Connect(relay_port);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::shutdown(sink_listen, SHUT_RDWR);
      sink.join();
      ::close(sink_listen);
      state.SkipWithError("socat did not start");
      break;
    }
    auto t0 = Clock::now();
    Source(fd);
    sink.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    rusage ru{};
    int status = 0;
    ::wait4(pid, &status, 0, &ru);
    Report(state, secs, CpuSeconds(ru), got);
    ::close(sink_listen);
  }
}

BENCHMARK(BM_Relay)->Arg(0)->Arg(1)->ArgName("splice")->UseManualTime()->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Socat)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
