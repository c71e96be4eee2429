// bench-deps: core_transport_shadowsocks_core core_common_net
// Shadowsocks client CPU per GB: a plain local client -> the Shadowsocks
// client -> ss-server -> a loopback sink (upload) or from a loopback source
// (download), for aes-128-gcm and chacha20-ietf-poly1305. Our client (the
// cipher's StreamConn under net::Relay, one thread, counted with
// RUSAGE_THREAD) side by side with ss-local doing the same transfer in the
// same run (its process CPU from /proc/<pid>/stat). Counters: GB/s and
// cpu_s/GB of the client hop, and of ss-server for reference. Run with
// --benchmark_enable_random_interleaving=true on a noisy machine; the
// aggregates give the median of three runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bench/loopback_fds.h"
#include "core/common/net/relay.h"
#include "core/common/net/tcp_conn.h"
#include "core/common/socks5_addr.h"
#include "core/transport/shadowsocks/core/cipher.h"

extern char** environ;

namespace {

using namespace core;
namespace shadowsocks = core::transport::shadowsocks;
namespace socks5 = core::transport::socks5;
using Clock = std::chrono::steady_clock;
constexpr size_t kTransfer = size_t{256} << 20;
constexpr char kPassword[] = "bench-secret";
const char* const kMethods[] = {"aes-128-gcm", "chacha20-ietf-poly1305"};

double ThreadCpu() {
  rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process, in seconds.
double ProcessCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / sysconf(_SC_CLK_TCK);
}

using bench::Connect;
using bench::Listen;

uint16_t FreePort() {
  uint16_t port;
  ::close(Listen(&port));
  return port;
}

// A peer process stopped (by its pid) when this goes away.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The peers log every connection: keep that out of the report.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

bool WaitPort(uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    int fd = Connect(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The far end: a sink that reads to the end (upload) or a source that
// writes kTransfer bytes and closes (download). Returns the bytes moved.
std::thread FarEnd(int listen_fd, bool upload, size_t* moved) {
  return std::thread([=] {
    int fd = ::accept(listen_fd, nullptr, nullptr);
    std::vector<char> buf(1 << 17, 'x');
    if (upload) {
      for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        *moved += static_cast<size_t>(n);
      }
    } else {
      while (*moved < kTransfer) {
        ssize_t n = ::write(fd, buf.data(), std::min(buf.size(), kTransfer - *moved));
        if (n <= 0) break;
        *moved += static_cast<size_t>(n);
      }
    }
    ::close(fd);
  });
}

// The near end on an open connection to the client hop: writes kTransfer
// bytes and half-closes, or reads to the end.
void NearEnd(int fd, bool upload) {
  std::vector<char> buf(1 << 17, 'x');
  if (upload) {
    for (size_t sent = 0; sent < kTransfer;) {
      ssize_t n = ::write(fd, buf.data(), std::min(buf.size(), kTransfer - sent));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  }
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

// A SOCKS5 CONNECT to 127.0.0.1:port without authentication, blocking.
bool Socks5Connect(int fd, uint16_t port) {
  const uint8_t hello[] = {5, 1, 0};
  uint8_t reply[10];
  if (::write(fd, hello, 3) != 3 || ::read(fd, reply, 2) != 2 || reply[1] != 0) return false;
  const uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  if (::write(fd, req, sizeof req) != sizeof req) return false;
  size_t got = 0;
  while (got < 10) {
    ssize_t n = ::read(fd, reply + got, 10 - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return reply[1] == 0;
}

void Report(benchmark::State& state, double secs, double cpu, double server_cpu, size_t moved) {
  state.SetIterationTime(secs);
  state.counters["GB/s"] = moved / 1e9 / secs;
  state.counters["cpu_s/GB"] = cpu / (moved / 1e9);
  state.counters["server_cpu_s/GB"] = server_cpu / (moved / 1e9);
  if (moved != kTransfer) state.SkipWithError("short transfer");
}

// range(0): method index; range(1): 1 upload, 0 download; range(2): 1 ours, 0 ss-local.
void BM_ShadowsocksClient(benchmark::State& state) {
  const std::string method = kMethods[state.range(0)];
  const bool upload = state.range(1) != 0;
  const bool ours = state.range(2) != 0;
  state.SetLabel(method + (upload ? " upload " : " download ") + (ours ? "ours" : "ss-local"));
  for (auto _ : state) {
    const uint16_t server_port = FreePort();
    Child server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(server_port), "-k", kPassword, "-m", method});
    if (server.Pid() < 0 || !WaitPort(server_port)) {
      state.SkipWithError("ss-server did not start (shadowsocks-libev installed?)");
      return;
    }
    uint16_t far_port, near_port;
    int far_listen = Listen(&far_port);
    size_t moved = 0;
    std::thread far = FarEnd(far_listen, upload, &moved);
    double cpu = 0, server_cpu0 = ProcessCpu(server.Pid());
    Clock::time_point t0;
    if (ours) {
      int near_listen = Listen(&near_port);
      Result<shadowsocks::CipherPtr> cipher = shadowsocks::PickCipher(method, {}, kPassword);
      std::thread client([&] {
        asio::io_context ctx;
        asio::ip::tcp::socket in(ctx), out(ctx);
        in.assign(asio::ip::tcp::v4(), ::accept(near_listen, nullptr, nullptr));
        out.assign(asio::ip::tcp::v4(), Connect(server_port));
        const double c0 = ThreadCpu();
        net::ConnPtr left = net::TcpConn::New(std::move(in));
        net::ConnPtr right = (*cipher)->StreamConn(net::TcpConn::New(std::move(out)));
        asio::co_spawn(
            ctx,
            [&]() -> Task<void> {
              const socks5::Addr target = socks5::ParseAddr("127.0.0.1:" + std::to_string(far_port));
              std::vector<uint8_t> header(target.Bytes().begin(), target.Bytes().end());
              IoResult w = co_await right->Write(header);
              if (w.err) co_return;
              co_await net::Relay(left, right, net::RelayOptions{});
            },
            [](std::exception_ptr e) {
              if (e) std::rethrow_exception(e);
            });
        ctx.run();
        cpu = ThreadCpu() - c0;
      });
      t0 = Clock::now();
      NearEnd(Connect(near_port), upload);
      far.join();
      client.join();
      ::close(near_listen);
    } else {
      near_port = FreePort();
      Child local({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(server_port), "-l", std::to_string(near_port),
                   "-b", "127.0.0.1", "-k", kPassword, "-m", method});
      if (local.Pid() < 0 || !WaitPort(near_port)) {
        state.SkipWithError("ss-local did not start");
        far.detach();
        return;
      }
      const double c0 = ProcessCpu(local.Pid());
      t0 = Clock::now();
      int fd = Connect(near_port);
      if (!Socks5Connect(fd, far_port)) state.SkipWithError("SOCKS5 handshake with ss-local failed");
      NearEnd(fd, upload);
      far.join();
      cpu = ProcessCpu(local.Pid()) - c0;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    Report(state, secs, cpu, ProcessCpu(server.Pid()) - server_cpu0, moved);
    ::close(far_listen);
  }
}

BENCHMARK(BM_ShadowsocksClient)
    ->ArgsProduct({{0, 1}, {1, 0}, {1, 0}})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// The cipher alone: sealing 16 KiB chunks through a connection that
// discards them (no syscalls), per method.
void BM_SealChunks(benchmark::State& state) {
  const std::string method = kMethods[state.range(0)];
  state.SetLabel(method);
  Result<shadowsocks::CipherPtr> c = shadowsocks::PickCipher(method, {}, kPassword);
  auto* aead = dynamic_cast<const shadowsocks::AeadCipher*>(c->get());
  std::vector<uint8_t> salt(aead->SaltSize(), 1);
  auto sealer = std::move(aead->Method()->Encrypter(salt)).value();
  std::vector<uint8_t> in(16383, 'x'), out(16383 + 16);
  std::array<uint8_t, 12> nonce{};
  for (auto _ : state) {
    sealer->Seal(nonce.data(), in.data(), in.size(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_SealChunks)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
