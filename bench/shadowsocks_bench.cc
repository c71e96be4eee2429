// bench-deps: core_transport_shadowsocks_core core_common_net core_adapter_outbound core_adapter core_tunnel core_tunnel_statistic core_listener_sing_shadowsocks
// Shadowsocks client CPU per GB: a plain local client -> the Shadowsocks
// client -> ss-server -> a loopback sink (upload) or from a loopback source
// (download), for aes-128-gcm and chacha20-ietf-poly1305. Our client (the
// cipher's StreamConn under net::Relay, one thread, counted with
// RUSAGE_THREAD) side by side with ss-local doing the same transfer in the
// same run (its process CPU from /proc/<pid>/stat); the same transfer
// through the adapter (DialContext, then net::Relay). Counters: GB/s and
// cpu_s/GB of the client hop, and of ss-server for reference. UDP: 1,200-byte
// datagrams to a loopback echo one after another, through the adapter's
// native UDP and through ss-local's SOCKS5 UDP relay: datagrams/s and CPU
// per datagram of the client side. The 2022 method against aes-128-gcm: our
// client's CPU per GB over the same loopback path, the far end sealing or
// discarding the stream itself (no 2022 server is packaged). Run with
// --benchmark_enable_random_interleaving=true on a noisy machine; the
// aggregates give the median of three runs.
//
// Server CPU per GB (BM_ShadowsocksServer): ss-local as the client in front
// of our Shadowsocks listener (with the tunnel to DIRECT behind it, in this
// process) or of ss-server, to a loopback sink or from a source, for
// aes-128-gcm and chacha20-ietf-poly1305; 2022-blake3-aes-128-gcm with our
// own client on a thread of its own. Our server's CPU is this process's
// less the client, sink and source threads (each counted with
// RUSAGE_THREAD).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bench/loopback_fds.h"
#include "core/adapter/outbound/shadowsocks.h"
#include "core/adapter/outbound/direct.h"
#include "core/adapter/proxy.h"
#include "core/common/net/relay.h"
#include "core/common/net/tcp_conn.h"
#include "core/common/socks5_addr.h"
#include "core/transport/shadowsocks/core/cipher.h"
#include "core/transport/shadowsocks/core/method.h"
#include "core/listener/sing_shadowsocks/sing_shadowsocks.h"
#include "core/transport/shadowsocks/shadowaead_2022/shadowaead_2022.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/tunnel.h"

// Measures throughput and CPU time by building a chain of loopback sockets afresh in each pass of
// the TCP and UDP transfer benchmarks. Helpers start peer programs, wait for their ports and run
// the two ends: FarEnd accepts on its own thread while NearEnd drives the client hop from the
// benchmark thread. CPU is the difference of two readings, per thread for code running here and
// from /proc for a child process. The threads share plain locals such as moved and cpu, so those
// are read after the join. Report turns the totals into counters and rejects a short transfer.
extern char** environ;

namespace {

using namespace core;
namespace shadowsocks = core::transport::shadowsocks;
namespace socks5 = core::transport::socks5;
using Clock = std::chrono::steady_clock;
// 256 << 20 is 268,435,456 bytes, about 0.268 GB in the decimal units of the counters. Both ends
// loop on this total and Report compares against it, so they must use the same constant.
constexpr size_t kTransfer = size_t{256} << 20;
constexpr char kPassword[] = "bench-secret";
// The benchmarks' first argument indexes this array, so its order must match the registered
// arguments. The UDP benchmark takes entry 0.
const char* const kMethods[] = {"aes-128-gcm", "chacha20-ietf-poly1305"};
// A 16-byte key in base64, for 2022-blake3-aes-128-gcm.
constexpr char kKey2022[] = "AAECAwQFBgcICQoLDA0ODw==";

// Counts only the calling thread, user plus system time, so both readings of a difference must be
// taken on the thread being measured.
double ThreadCpu() {
  rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process, in seconds.
double ProcessCpu(pid_t pid) {
  // An unreadable file gives an empty string, on which the substr below would throw, so the pid
  // must belong to a live or unreaped process.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses and may itself hold spaces or parentheses.
  // Parsing therefore starts after the last ')' and the space behind it, where field 3 begins.
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // The count starts at 3 to keep the kernel's numbering, in which 14 is utime and 15 is stime.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  // Both fields are in clock ticks: 150 ticks at 100 per second give 1.5 s. Differences over a
  // short run are therefore coarse.
  return ticks / sysconf(_SC_CLK_TCK);
}

using bench::Connect;
using bench::Listen;

// Takes the port that Listen reports, then closes the listener so that a peer started afterwards
// can bind the same number.
uint16_t FreePort() {
  uint16_t port;
  ::close(Listen(&port));
  return port;
}

// A peer process stopped (by its pid) when this goes away.
class Child {
 public:
  // args is taken by value because argv points into its strings, which must be writable and stay
  // alive until the spawn returns. The array has to end in a null pointer.
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The peers log every connection: keep that out of the report.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawnp looks the program up in PATH and returns an error number instead of setting
    // errno. A failed start leaves pid_ at -1, which callers check through Pid() and the
    // destructor skips.
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Waits after the signal, so the process is reaped and its ports are released before the next
  // iteration starts its own peers. A peer that ignored SIGTERM would block here.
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

// Polls by connecting, up to 100 times with 50 ms between tries, so a peer gets about five seconds
// to start listening. The successful probe is closed at once, and the peer sees it as an empty
// connection.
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
  // The lambda copies its arguments, but moved is a pointer: the caller's counter must outlive the
  // thread and be read after the join. Exactly one connection is accepted.
  return std::thread([=] {
    int fd = ::accept(listen_fd, nullptr, nullptr);
    std::vector<char> buf(1 << 17, 'x');
    if (upload) {
      for (;;) {
        // Zero means the upload's half-close has travelled through every hop, and a negative value
        // is an error. Both end the count, and Report then judges the total.
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        *moved += static_cast<size_t>(n);
      }
    } else {
      while (*moved < kTransfer) {
        // write may take less than offered, so the loop advances by what was accepted. The min
        // keeps the last piece from passing kTransfer.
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
  // Runs on the caller's thread and takes over fd, which it closes. After an upload the half-close
  // tells the next hop that the data has ended, while the other direction stays open.
  std::vector<char> buf(1 << 17, 'x');
  if (upload) {
    for (size_t sent = 0; sent < kTransfer;) {
      ssize_t n = ::write(fd, buf.data(), std::min(buf.size(), kTransfer - sent));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  }
  // For a download this loop drains the payload. For an upload it waits for the far side to close,
  // so returning also means that the end of the stream has come back.
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

// A SOCKS5 CONNECT to 127.0.0.1:port without authentication, blocking.
bool Socks5Connect(int fd, uint16_t port) {
  // Version 5, one method offered, method 0 (no authentication). The second byte of the two-byte
  // answer is the chosen method, and anything but 0 is refused.
  const uint8_t hello[] = {5, 1, 0};
  uint8_t reply[10];
  if (::write(fd, hello, 3) != 3 || ::read(fd, reply, 2) != 2 || reply[1] != 0) return false;
  // Version 5, command 1 (CONNECT), a reserved byte, address type 1 (IPv4), the address, then the
  // port high byte first: 8080 is sent as 0x1F, 0x90.
  const uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  if (::write(fd, req, sizeof req) != sizeof req) return false;
  size_t got = 0;
  // The reply with an IPv4 address is 4 + 4 + 2 = 10 bytes and may arrive in pieces. It must be
  // consumed in full, or its tail would be read as payload.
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

// Returns null when the options are rejected; the callers use the result without a check, so
// method must be one the adapter knows. UDP is switched on for the TCP runs too, so both share
// this setup.
std::shared_ptr<adapter::outbound::ShadowSocks> Adapter(const std::string& method, uint16_t server_port) {
  adapter::outbound::ShadowSocksOption o;
  o.Name = "bench";
  o.Server = "127.0.0.1";
  o.Port = server_port;
  o.Password = kPassword;
  o.Cipher = method;
  o.UDP = true;
  Result<std::shared_ptr<adapter::outbound::ShadowSocks>> s = adapter::outbound::NewShadowSocks(std::move(o));
  return s.ok() ? *s : nullptr;
}

constant::MetadataPtr LoopbackDest(constant::NetWork network, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = network;
  m->DstIP = IPAddr::V4(127, 0, 0, 1);
  m->DstPort = port;
  return m;
}

// range(0): method index; range(1): 1 upload, 0 download; range(2): 2 the
// adapter, 1 the cipher layer, 0 ss-local.
void BM_ShadowsocksClient(benchmark::State& state) {
  const std::string method = kMethods[state.range(0)];
  const bool upload = state.range(1) != 0;
  // Both 1 and 2 run in this process and share the accept and timing code below; only 0 starts
  // ss-local.
  const bool ours = state.range(2) != 0;
  const bool through_adapter = state.range(2) == 2;
  state.SetLabel(method + (upload ? " upload " : " download ") +
                 (through_adapter ? "adapter" : ours ? "ours" : "ss-local"));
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
    // Read after WaitPort has succeeded, so the server's start-up cost stays out of the difference
    // reported at the end.
    double cpu = 0, server_cpu0 = ProcessCpu(server.Pid());
    Clock::time_point t0;
    if (ours) {
      int near_listen = Listen(&near_port);
      Result<shadowsocks::CipherPtr> cipher = shadowsocks::PickCipher(method, {}, kPassword);
      // Everything the client needs lives on this thread, including its io_context, so ThreadCpu
      // covers the whole hop. References to the locals outside are good because the thread is
      // joined before they go.
      std::thread client([&] {
        asio::io_context ctx;
        asio::ip::tcp::socket in(ctx), out(ctx);
        // Blocks until NearEnd connects. The listener already exists when the thread starts, so it
        // doesn't matter which side gets there first.
        in.assign(asio::ip::tcp::v4(), ::accept(near_listen, nullptr, nullptr));
        // The cipher layer needs a ready connection to the server, whereas the adapter dials its
        // own inside the coroutine.
        if (!through_adapter) out.assign(asio::ip::tcp::v4(), Connect(server_port));
        // Taken after the accept and the direct connect, so those are left out. The adapter's dial
        // comes later and is part of its figure.
        const double c0 = ThreadCpu();
        net::ConnPtr left = net::TcpConn::New(std::move(in));
        if (through_adapter) {
          auto ss = Adapter(method, server_port);
          asio::co_spawn(
              ctx,
              [&]() -> Task<void> {
                Task<Result<constant::ConnPtr>> dial =
                    ss->DialContext(Context::Background(), LoopbackDest(constant::NetWork::TCP, far_port), {});
                Result<constant::ConnPtr> right = co_await std::move(dial);
                if (!right.ok()) co_return;
                co_await net::Relay(left, *right, net::RelayOptions{});
              },
              [](std::exception_ptr e) {
                // Rethrowing makes an exception leave ctx.run() on this thread instead of being
                // dropped silently.
                if (e) std::rethrow_exception(e);
              });
          // Returns when the coroutine and all pending work are done, which makes the CPU reading
          // after it cover the whole relay.
          ctx.run();
          cpu = ThreadCpu() - c0;
          return;
        }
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
      // Wall time includes opening the near connection and runs until both other threads have
      // finished.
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
      // Taken after the port answers, so ss-local's start-up isn't charged to the transfer. The
      // SOCKS5 handshake that follows is included.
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

// Two methods, two directions and three clients give 12 cases. One iteration per repetition means
// that each repetition starts its own peers and gives one sample to the aggregates.
BENCHMARK(BM_ShadowsocksClient)
    ->ArgsProduct({{0, 1}, {1, 0}, {2, 1, 0}})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

constexpr int kDatagrams = 20000;
constexpr size_t kDatagramSize = 1200;

// Answers every datagram on 127.0.0.1 with itself until stopped.
class UdpEchoThread {
 public:
  UdpEchoThread() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // A 100 ms receive timeout makes the blocked thread wake and look at stop_; without it the
    // destructor's join could wait forever once datagrams cease.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      std::vector<char> buf(65536);
      while (!stop_) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) ::sendto(fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  // The socket is closed only after the join, since the thread uses it until its loop ends.
  ~UdpEchoThread() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// range(0): 1 the adapter's native UDP, 0 ss-local's UDP relay.
void BM_ShadowsocksUdp(benchmark::State& state) {
  const std::string method = kMethods[0];
  const bool ours = state.range(0) != 0;
  state.SetLabel(method + (ours ? " adapter" : " ss-local"));
  for (auto _ : state) {
    const uint16_t server_port = FreePort();
    Child server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(server_port), "-k", kPassword, "-m", method,
                  "-u"});
    if (server.Pid() < 0 || !WaitPort(server_port)) {
      state.SkipWithError("ss-server did not start (shadowsocks-libev installed?)");
      return;
    }
    UdpEchoThread echo;
    int answered = 0;
    double cpu = 0;
    Clock::time_point t0;
    if (ours) {
      auto ss = Adapter(method, server_port);
      std::thread client([&] {
        asio::io_context ctx;
        const double c0 = ThreadCpu();
        asio::co_spawn(
            ctx,
            [&]() -> Task<void> {
              constant::MetadataPtr m = LoopbackDest(constant::NetWork::UDP, echo.Port());
              Task<Result<constant::PacketConnPtr>> listen = ss->ListenPacketContext(Context::Background(), m, {});
              Result<constant::PacketConnPtr> pc = co_await std::move(listen);
              // Leaving early keeps answered at 0, which the loss check at the end reports as an
              // error.
              if (!pc.ok()) co_return;
              const net::Addr to = net::Addr::Udp(AddrPort(IPAddr::V4(127, 0, 0, 1), echo.Port()));
              std::vector<uint8_t> out(kDatagramSize, 'x'), in(2048);
              // The clock starts once the packet connection is ready, while the CPU reading began
              // earlier and includes setting it up. The benchmark thread reads t0 after the join.
              t0 = Clock::now();
              for (int i = 0; i < kDatagrams; ++i) {
                IoResult w = co_await (*pc)->WriteTo(out, to);
                if (w.err) break;
                (void)(*pc)->SetReadDeadline(Clock::now() + std::chrono::milliseconds(200));  // a loss moves on
                net::PacketResult r = co_await (*pc)->ReadFrom(in);
                // Only a full-size reply counts. A timeout or a truncated datagram is treated as
                // lost, and the loop goes on with the next one.
                if (!r.err && r.n == kDatagramSize) ++answered;
              }
              (void)(*pc)->Close();  // done
            },
            [](std::exception_ptr e) {
              if (e) std::rethrow_exception(e);
            });
        ctx.run();
        cpu = ThreadCpu() - c0;
      });
      client.join();
    } else {
      const uint16_t near_port = FreePort();
      Child local({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(server_port), "-l", std::to_string(near_port),
                   "-b", "127.0.0.1", "-k", kPassword, "-m", method, "-u"});
      if (local.Pid() < 0 || !WaitPort(near_port)) {
        state.SkipWithError("ss-local did not start");
        return;
      }
      // UDP ASSOCIATE on a control connection; the relay is ss-local's port.
      int ctl = Connect(near_port);
      const uint8_t hello[] = {5, 1, 0};
      uint8_t reply[10];
      const uint8_t req[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
      if (::write(ctl, hello, 3) != 3 || ::read(ctl, reply, 2) != 2 || ::write(ctl, req, 10) != 10 ||
          ::read(ctl, reply, 10) != 10 || reply[1] != 0) {
        state.SkipWithError("UDP ASSOCIATE with ss-local failed");
        ::close(ctl);
        return;
      }
      // The last two bytes of the 10-byte reply are the relay's port, high byte first: 0x1F and
      // 0x90 give 8080.
      const uint16_t relay_port = static_cast<uint16_t>(reply[8] << 8 | reply[9]);
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in relay{};
      relay.sin_family = AF_INET;
      relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      relay.sin_port = htons(relay_port);
      ::connect(fd, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
      // Waits 200 ms for a lost reply, as the adapter's read deadline does, so that a loss costs
      // both sides the same.
      timeval tv{0, 200000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // Each datagram to the relay carries a 10-byte SOCKS5 header: two reserved bytes, fragment
      // 0, address type 1, the echo's address and its port. The payload makes 1,210 bytes in all.
      std::vector<uint8_t> out = {0, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(echo.Port() >> 8),
                                  static_cast<uint8_t>(echo.Port())};
      out.resize(out.size() + kDatagramSize, 'x');
      std::vector<uint8_t> in(2048);
      const double c0 = ProcessCpu(local.Pid());
      t0 = Clock::now();
      for (int i = 0; i < kDatagrams; ++i) {
        if (::send(fd, out.data(), out.size(), 0) < 0) break;
        ssize_t n = ::recv(fd, in.data(), in.size(), 0);
        // The reply carries a header of the same length for an IPv4 source, so a complete echo is
        // again 1,210 bytes.
        if (n == static_cast<ssize_t>(out.size())) ++answered;
      }
      cpu = ProcessCpu(local.Pid()) - c0;
      ::close(fd);
      ::close(ctl);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    state.counters["datagrams/s"] = answered / secs;
    // CPU is divided by the answered datagrams: 0.2 s for 20,000 is 10 microseconds each. With
    // none answered the counter is 0 rather than a division by zero.
    state.counters["cpu_us/datagram"] = answered ? cpu / answered * 1e6 : 0;
    // The limit is 18,000 of 20,000; a run below it would mostly measure timeouts.
    if (answered < kDatagrams * 9 / 10) state.SkipWithError("more than a tenth of the datagrams were lost");
  }
}

BENCHMARK(BM_ShadowsocksUdp)
    ->Arg(1)
    ->Arg(0)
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
  // Method(), which gives access to the bare AEAD, is reached through AeadCipher, so the method
  // must be an AEAD one for this cast to succeed.
  auto* aead = dynamic_cast<const shadowsocks::AeadCipher*>(c->get());
  std::vector<uint8_t> salt(aead->SaltSize(), 1);
  // The session sealer is made once, outside the loop, so the timing excludes deriving its key
  // from the salt.
  auto sealer = std::move(aead->Method()->Encrypter(salt)).value();
  // 16,383 (0x3FFF) is the largest payload of a Shadowsocks AEAD chunk, and the output needs 16
  // more bytes for the tag.
  std::vector<uint8_t> in(16383, 'x'), out(16383 + 16);
  std::array<uint8_t, 12> nonce{};
  for (auto _ : state) {
    // The nonce stays the same on every pass because the output is thrown away; only the cost of
    // Seal is timed.
    sealer->Seal(nonce.data(), in.data(), in.size(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  // Counts plaintext only, so the 16 tag bytes per chunk don't raise the rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_SealChunks)->Arg(0)->Arg(1);

// The far end of the method comparison: discards the upload; for the
// download reads the client's salt and sends kTransfer bytes sealed in
// 16 KiB chunks (a 2022 response echoes the salt in its header).
std::thread SealingFarEnd(int listen_fd, const std::string& method, bool upload, size_t* moved) {
  // method is captured as a copy, but moved points to the caller's counter, which must live until
  // the join.
  return std::thread([=] {
    namespace s22 = shadowsocks::shadowaead_2022;
    namespace aead = shadowsocks::shadowaead;
    int fd = ::accept(listen_fd, nullptr, nullptr);
    std::vector<uint8_t> buf(1 << 17, 'x');
    const bool is2022 = method.rfind("2022-", 0) == 0;
    if (upload) {
      for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
      }
      *moved = kTransfer;
      ::close(fd);
      return;
    }
    // Both methods compared here use 16-byte salts, and the client's stream begins with one in the
    // clear.
    std::vector<uint8_t> client_salt(16);
    if (::read(fd, client_salt.data(), 16) != 16) return;
    std::vector<uint8_t> salt(16, 0x33), out;
    aead::AEADPtr sealer;
    if (is2022) {
      s22::CipherPtr c = *s22::Cipher::New(method, kKey2022);
      sealer = c->SessionAEAD(salt);
      // out starts with the response header, sized for a 16-byte salt and no first payload. The
      // data chunks are appended behind it and leave in the same first write.
      out.resize(s22::ResponseHeaderSize(16, 0));
      s22::SealResponseHeader(*sealer, salt, c->UnixNow(), client_salt, {}, out.data());
    } else {
      const shadowsocks::CipherPtr cipher = *shadowsocks::PickCipher(method, {}, kPassword);
      auto* c = dynamic_cast<const shadowsocks::AeadCipher*>(cipher.get());
      sealer = std::move(c->Method()->Encrypter(salt)).value();
      // A plain AEAD stream has no response header: the server's salt comes first and the chunks
      // follow directly.
      out = salt;
    }
    std::array<uint8_t, 12> nonce{};
    if (is2022) {
      // The 2022 response header and its first payload chunk, empty here, have used nonces 0 and
      // 1, so the data begins at 2. The receiver counts along, and a wrong start would fail
      // authentication.
      aead::Increment(nonce);
      aead::Increment(nonce);
    }
    const std::vector<uint8_t> plain(16383, 'x');
    while (*moved < kTransfer) {
      // 268,435,456 is 16,385 chunks of 16,383 bytes plus one byte, so the last chunk carries a
      // single byte.
      const size_t n = std::min(plain.size(), kTransfer - *moved);
      const size_t at = out.size();
      // A chunk is the sealed length (2 + 16) followed by the sealed payload (n + 16). A full one
      // takes 16,417 bytes, and its payload starts 18 bytes in.
      out.resize(at + 2 + 16 + n + 16);
      // The length is sent high byte first: 16,383 becomes 0x3F, 0xFF. It and the payload are
      // sealed separately, each under its own nonce, hence the increment after each Seal.
      uint8_t len[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      sealer->Seal(nonce.data(), len, 2, out.data() + at);
      aead::Increment(nonce);
      sealer->Seal(nonce.data(), plain.data(), n, out.data() + at + 18);
      aead::Increment(nonce);
      *moved += n;
      // Chunks are gathered until four full ones are ready, 65,668 bytes, to save system calls.
      // The second condition flushes the short remainder at the end.
      if (out.size() >= 4 * 16417 || *moved == kTransfer) {
        size_t off = 0;
        while (off < out.size()) {
          ssize_t w = ::write(fd, out.data() + off, out.size() - off);
          if (w <= 0) {
            ::close(fd);
            return;
          }
          off += static_cast<size_t>(w);
        }
        // Emptying the vector keeps its capacity, so later batches are built without allocating
        // again.
        out.clear();
      }
    }
    ::close(fd);
  });
}

// range(0): 0 aes-128-gcm, 1 2022-blake3-aes-128-gcm; range(1): 1 upload,
// 0 download. The client is the method's immediate wrap on one thread.
void BM_Method2022VsAead(benchmark::State& state) {
  const std::string method = state.range(0) ? "2022-blake3-aes-128-gcm" : "aes-128-gcm";
  const bool upload = state.range(1) != 0;
  state.SetLabel(method + (upload ? " upload" : " download"));
  // Built once for all iterations. The 2022 method takes a base64 key of a fixed length, while the
  // older one derives its key from a passphrase.
  Result<shadowsocks::MethodPtr> m =
      shadowsocks::CreateMethod(method, state.range(0) ? kKey2022 : kPassword);
  if (!m.ok()) {
    state.SkipWithError(m.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    uint16_t far_port;
    int far_listen = Listen(&far_port);
    size_t moved = 0;
    std::thread far = SealingFarEnd(far_listen, method, upload, &moved);
    double cpu = 0;
    const Clock::time_point t0 = Clock::now();
    std::thread client([&] {
      asio::io_context ctx;
      asio::ip::tcp::socket out(ctx);
      out.assign(asio::ip::tcp::v4(), Connect(far_port));
      const double c0 = ThreadCpu();
      asio::co_spawn(
          ctx,
          [&]() -> Task<void> {
            // Nothing connects to this address: the far end doesn't look at the request, and the
            // target only gives the header its normal size.
            const socks5::Addr target = socks5::ParseAddr("127.0.0.1:9");
            Result<net::ConnPtr> c = co_await (*m)->DialConn(net::TcpConn::New(std::move(out)), target);
            if (!c.ok()) co_return;
            std::vector<uint8_t> buf(1 << 17, 'x');
            size_t done = 0;
            while (done < kTransfer) {
              // One loop serves both directions. Writes are cut to what is left of kTransfer,
              // while reads offer the whole buffer and stop once the total is reached.
              IoResult r = upload ? co_await (*c)->Write(std::span(buf).first(std::min(buf.size(), kTransfer - done)))
                                  : co_await (*c)->Read(buf);
              // Added before the error check, so bytes delivered together with an error still
              // count.
              done += r.n;
              if (r.err) break;
            }
            (void)(*c)->Close();
          },
          [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
          });
      ctx.run();
      cpu = ThreadCpu() - c0;
    });
    client.join();
    far.join();
    ::close(far_listen);
    // The server figure is 0 because the far end is a thread of this process, not a server under
    // test.
    Report(state, std::chrono::duration<double>(Clock::now() - t0).count(), cpu, 0, moved);
  }
}
BENCHMARK(BM_Method2022VsAead)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// The whole process's CPU, in seconds.
double SelfCpu() {
  // RUSAGE_SELF sums all threads of the process, including those that have already ended, so a
  // thread joined before the second reading is still in the difference.
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The routing tunnel to DIRECT that our server hands its connections to;
// made once, lives for the process.
tunnel::Tunnel& DirectTunnel() {
  // Both objects are allocated and never deleted, so they outlive every listener and no destructor
  // runs at exit. The manager is initialised first because the tunnel's options take its pointer.
  static tunnel::statistic::Manager* manager = new tunnel::statistic::Manager();
  static tunnel::Tunnel* t = [] {
    tunnel::Tunnel::Options o;
    o.ownHandlers = true;
    o.manager = manager;
    auto* t = new tunnel::Tunnel(std::move(o));
    // The one proxy is registered before the mode that sends everything to DIRECT is set.
    t->UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())}}, {});
    t->SetMode(tunnel::TunnelMode::Direct);
    t->OnRunning();
    return t;
  }();
  return *t;
}

// range(0): 0 aes-128-gcm, 1 chacha20-ietf-poly1305, 2 2022-blake3-aes-128-gcm;
// range(1): 1 upload, 0 download; range(2): 1 our server, 0 ss-server.
void BM_ShadowsocksServer(benchmark::State& state) {
  const char* const methods[] = {"aes-128-gcm", "chacha20-ietf-poly1305", "2022-blake3-aes-128-gcm"};
  const std::string method = methods[state.range(0)];
  const bool is2022 = state.range(0) == 2;
  const bool upload = state.range(1) != 0;
  const bool ours = state.range(2) != 0;
  // For the 2022 method the password field carries the base64 key, which must match the one given
  // to the client below.
  const std::string password = is2022 ? kKey2022 : kPassword;
  state.SetLabel(method + (upload ? " upload " : " download ") + (ours ? "our server" : "ss-server"));
  for (auto _ : state) {
    const uint16_t server_port = FreePort();
    // Exactly one of these two is set in an iteration, and the code below tells the cases apart by
    // ours or by the pointer.
    std::unique_ptr<Child> peer;
    std::unique_ptr<constant::MultiAddrListener> server;
    if (ours) {
      Result<std::unique_ptr<constant::MultiAddrListener>> l = listener::sing_shadowsocks::New(
          {true, "127.0.0.1:" + std::to_string(server_port), password, method, false}, DirectTunnel().TCPIn(),
          DirectTunnel().UDPIn());
      if (!l.ok()) {
        state.SkipWithError(l.error().Message().c_str());
        return;
      }
      server = std::move(*l);
    } else {
      peer = std::make_unique<Child>(std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p",
                                                              std::to_string(server_port), "-k", password, "-m", method});
      if (peer->Pid() < 0 || !WaitPort(server_port)) {
        state.SkipWithError("ss-server did not start (shadowsocks-libev installed?)");
        return;
      }
    }
    uint16_t far_port;
    int far_listen = Listen(&far_port);
    size_t moved = 0;
    // The sink or source, the near end and (2022) our client: threads whose
    // CPU is not the server's.
    std::atomic<double> side_cpu{0};
    // fn is copied into the thread, so the lambda passed in may be a temporary. The reading is
    // taken inside the thread because ThreadCpu sees only its caller.
    auto counted = [&](auto fn) {
      return std::thread([&, fn] {
        const double c0 = ThreadCpu();
        fn();
        side_cpu = side_cpu + (ThreadCpu() - c0);
      });
    };
    std::thread far = counted([&] { FarEnd(far_listen, upload, &moved).join(); });
    std::unique_ptr<Child> local;
    uint16_t near_port = 0;
    int near_listen = -1;
    std::thread client;
    if (is2022) {
      near_listen = Listen(&near_port);
      client = counted([&] {
        asio::io_context ctx;
        asio::ip::tcp::socket in(ctx), out(ctx);
        in.assign(asio::ip::tcp::v4(), ::accept(near_listen, nullptr, nullptr));
        out.assign(asio::ip::tcp::v4(), Connect(server_port));
        auto cipher = *shadowsocks::shadowaead_2022::Cipher::New(method, kKey2022);
        // The target is handed to the connection itself, so no address header is written by hand
        // before the relay, unlike in the cipher case of the client benchmark.
        net::ConnPtr right = std::make_shared<shadowsocks::shadowaead_2022::ClientConn>(
            net::TcpConn::New(std::move(out)), cipher,
            socks5::ParseAddr("127.0.0.1:" + std::to_string(far_port)), false);
        net::ConnPtr left = net::TcpConn::New(std::move(in));
        asio::co_spawn(
            ctx, [&]() -> Task<void> { co_await net::Relay(left, right, net::RelayOptions{}); },
            [](std::exception_ptr e) {
              if (e) std::rethrow_exception(e);
            });
        ctx.run();
      });
    } else {
      near_port = FreePort();
      local = std::make_unique<Child>(std::vector<std::string>{"ss-local", "-s", "127.0.0.1", "-p",
                                                               std::to_string(server_port), "-l",
                                                               std::to_string(near_port), "-b", "127.0.0.1", "-k",
                                                               password, "-m", method});
      if (local->Pid() < 0 || !WaitPort(near_port)) {
        state.SkipWithError("ss-local did not start");
        far.detach();
        return;
      }
    }
    const double self0 = SelfCpu();
    // peer is null when our own server runs, so the choice also guards the dereference.
    const double server0 = ours ? 0 : ProcessCpu(peer->Pid());
    const double local0 = local ? ProcessCpu(local->Pid()) : 0;
    const Clock::time_point t0 = Clock::now();
    double near_cpu = 0;
    {
      const double c0 = ThreadCpu();
      int fd = Connect(near_port);
      // In the 2022 case the near port belongs to the bare relay above, which already knows its
      // target; SOCKS5 bytes there would be forwarded as payload.
      if (!is2022 && !Socks5Connect(fd, far_port)) state.SkipWithError("SOCKS5 handshake with ss-local failed");
      NearEnd(fd, upload);
      near_cpu = ThreadCpu() - c0;
    }
    far.join();
    // Only the 2022 case has started this thread; joining a default-constructed std::thread would
    // throw.
    if (client.joinable()) client.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double server_cpu =
        ours ? SelfCpu() - self0 - near_cpu - side_cpu.load() : ProcessCpu(peer->Pid()) - server0;
    // Zero in the 2022 case, where no ss-local runs, so that row's cpu_s/GB says nothing about the
    // client.
    const double client_cpu = local ? ProcessCpu(local->Pid()) - local0 : 0;
    Report(state, secs, client_cpu, server_cpu, moved);
    if (server) (void)BlockOn(server->Close());  // the transfer is over: nothing to report
    if (near_listen >= 0) ::close(near_listen);
    ::close(far_listen);
  }
}
// The product gives eight cases, two methods in two directions on two servers. The 2022 method
// adds an upload and a download on our server alone.
BENCHMARK(BM_ShadowsocksServer)
    ->ArgsProduct({{0, 1}, {1, 0}, {1, 0}})
    ->Args({2, 1, 1})
    ->Args({2, 0, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
