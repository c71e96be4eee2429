// bench-deps: core_common_net bench_alloc_count
// Plain TCP relay throughput and CPU per GB: loopback source -> relay -> loopback
// sink, our Relay (pooled copy and splice) side by side with `socat -b 131072`
// doing the same job. Counters: GB/s over the transfer, the relay's own CPU
// seconds per GB (our relay thread; socat's process from wait4), and our relay
// thread's heap allocations per MiB (counted through alloc_count.h): buffers
// come from the pool, so only setting up allocates. BM_Relay runs with and
// without three byte counters per direction; for a side-by-side under load
// add --benchmark_enable_random_interleaving=true.
// BM_RelayIdle: what 1,000 idle relayed connections hold, per connection
// (pooled buffers, resident and heap memory), measured in a fresh process.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bench/loopback_fds.h"
#include "core/common/net/relay.h"
#include "core/common/net/tcp_conn.h"
#include "core/common/pool/pool.h"

#include "alloc_count.h"


namespace {

using namespace core;
constexpr size_t kTransfer = size_t{512} << 20;  // bytes per run
using Clock = std::chrono::steady_clock;

double CpuSeconds(const rusage& ru) {
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

using bench::Connect;
using bench::Listen;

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
  const bool counted = state.range(1) != 0;
  for (auto _ : state) {
    // Three totals per direction, as a connection's own count and the
    // process's second and overall counts.
    std::atomic<int64_t> up[3] = {0, 0, 0}, down[3] = {0, 0, 0};
    net::RelayOptions options{splice};
    if (counted) {
      options.to_right = {&up[0], &up[1], &up[2]};
      options.to_left = {&down[0], &down[1], &down[2]};
    }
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
      // A failure of the relay surfaces from run() instead of vanishing.
      asio::co_spawn(ctx, net::Relay(left, right, options), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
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
    if (counted && (up[0] != static_cast<int64_t>(got) || up[2] != static_cast<int64_t>(got) || down[0] != 0)) {
      state.SkipWithError("the counters do not match the bytes moved");
    }
    ::close(sink_listen);
    ::close(relay_listen);
  }
}

// Resident set size of this process in bytes.
double RssBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// What 1,000 relayed connections that carry nothing hold, per connection.
struct IdleFigures {
  double pool_buffers = 0;  // pooled buffers outstanding
  double rss_kib = 0;       // resident memory added
  double heap_kib = 0;      // heap bytes in use added (malloc's own count)
  int arrived = 0;          // bytes that came through afterwards (of 2 per connection)
  int left_running = 0;     // relays still running after their peers closed
};
constexpr int kIdleConns = 1000;

// Runs in a fresh process (see main), so that resident memory freed by an
// earlier run cannot hide what these connections take.
IdleFigures MeasureIdle(bool splice) {
  IdleFigures fig;
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  uint16_t sink_port, relay_port;
  int sink_listen = Listen(&sink_port);
  int relay_listen = Listen(&relay_port);
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);  // run_for must not stop when idle
  auto settle = [&ctx] {  // runs until nothing is ready any more (bounded)
    for (int quiet = 0, i = 0; quiet < 3 && i < 10'000; ++i) quiet = ctx.poll() == 0 ? quiet + 1 : 0;
  };
  settle();
  const double rss0 = RssBytes();
  const double heap0 = static_cast<double>(mallinfo2().uordblks);
  const int64_t out0 = pool::DefaultAllocator().Outstanding();
  std::vector<int> clients, servers;
  int running = 0;
  for (int i = 0; i < kIdleConns; ++i) {
    int c = Connect(relay_port);
    int in_fd = ::accept(relay_listen, nullptr, nullptr);
    int out_fd = Connect(sink_port);
    int s = ::accept(sink_listen, nullptr, nullptr);
    if (c < 0 || in_fd < 0 || out_fd < 0 || s < 0) return fig;
    clients.push_back(c);
    servers.push_back(s);
    asio::ip::tcp::socket in(ctx), out(ctx);
    in.assign(asio::ip::tcp::v4(), in_fd);
    out.assign(asio::ip::tcp::v4(), out_fd);
    ++running;
    asio::co_spawn(ctx,
                   net::Relay(net::TcpConn::New(std::move(in)), net::TcpConn::New(std::move(out)),
                              net::RelayOptions{splice}),
                   [&running](std::exception_ptr) { --running; });
  }
  settle();  // every relay waits now
  fig.rss_kib = (RssBytes() - rss0) / 1024 / kIdleConns;
  fig.heap_kib = (static_cast<double>(mallinfo2().uordblks) - heap0) / 1024 / kIdleConns;
  fig.pool_buffers = static_cast<double>(pool::DefaultAllocator().Outstanding() - out0) / kIdleConns;

  // One byte each way on every connection, bounded to 10 s.
  const char x = 'x';
  for (int i = 0; i < kIdleConns; ++i) {
    (void)!::write(clients[i], &x, 1);
    (void)!::write(servers[i], &x, 1);
  }
  const auto until = Clock::now() + std::chrono::seconds(10);
  std::vector<bool> got(2 * kIdleConns, false);
  while (fig.arrived < 2 * kIdleConns && Clock::now() < until) {
    ctx.run_for(std::chrono::milliseconds(5));
    for (int i = 0; i < 2 * kIdleConns; ++i) {
      if (got[i]) continue;
      pollfd p{i < kIdleConns ? servers[i] : clients[i - kIdleConns], POLLIN, 0};
      char c;
      if (::poll(&p, 1, 0) == 1 && ::read(p.fd, &c, 1) == 1 && c == x) {
        got[i] = true;
        ++fig.arrived;
      }
    }
  }
  for (int fd : clients) ::close(fd);
  for (int fd : servers) ::close(fd);
  const auto close_until = Clock::now() + std::chrono::seconds(10);
  while (running > 0 && Clock::now() < close_until) ctx.run_for(std::chrono::milliseconds(5));
  fig.left_running = running;
  ::close(sink_listen);
  ::close(relay_listen);
  return fig;
}

constexpr const char* kIdleChildFlag = "--relay-idle-child";

void BM_RelayIdle(benchmark::State& state) {
  const bool splice = state.range(0) != 0;
  for (auto _ : state) {
    // popen runs a shell: name this program by its path, not /proc/self/exe.
    char self[4096];
    const ssize_t len = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (len <= 0) {
      state.SkipWithError("cannot find this program");
      break;
    }
    const std::string cmd = "'" + std::string(self, static_cast<size_t>(len)) + "' " + kIdleChildFlag + (splice ? " 1" : " 0");
    IdleFigures fig;
    int fields = 0;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      fields = std::fscanf(f, "%lf %lf %lf %d %d", &fig.pool_buffers, &fig.rss_kib, &fig.heap_kib, &fig.arrived,
                           &fig.left_running);
      ::pclose(f);
    }
    state.counters["pool_buffers_per_conn"] = fig.pool_buffers;
    state.counters["rss_KiB_per_conn"] = fig.rss_kib;
    state.counters["heap_KiB_per_conn"] = fig.heap_kib;
    if (fields != 5) {
      state.SkipWithError("the measuring process failed");
    } else if (fig.arrived != 2 * kIdleConns) {
      state.SkipWithError("bytes did not come through every idle relay");
    } else if (fig.left_running != 0) {
      state.SkipWithError("relays did not end after their peers closed");
    }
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

// One chunk's counting with three totals: what a counted relay pays per
// read-write (copy) or per splice return.
void BM_ByteCountersAdd(benchmark::State& state) {
  std::atomic<int64_t> a{0}, b{0}, c{0};
  const net::ByteCounters counters{&a, &b, &c};
  size_t n = 65536;
  for (auto _ : state) {
    counters.Add(n);
    benchmark::DoNotOptimize(n);
  }
  benchmark::DoNotOptimize(a.load());
}

BENCHMARK(BM_ByteCountersAdd);
BENCHMARK(BM_Relay)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"splice", "counted"})->UseManualTime()->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayIdle)->Arg(0)->Arg(1)->ArgName("splice")->Iterations(1)->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Socat)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == kIdleChildFlag) {
    const IdleFigures f = MeasureIdle(std::string(argv[2]) == "1");
    std::printf("%f %f %f %d %d\n", f.pool_buffers, f.rss_kib, f.heap_kib, f.arrived, f.left_running);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
