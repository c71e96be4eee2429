// bench-deps: core_listener_mixed core_tunnel core_adapter_outbound core_adapter core_testing
// The mixed port against real peers doing the same job on loopback: HTTP
// CONNECT side by side with tinyproxy, SOCKS5 with microsocks and danted.
// Every proxy runs as a process of its own (ours: this binary forked before
// any thread starts, a tunnel routing to DIRECT behind the mixed port), so
// CPU and memory are read the same way for all: utime+stime and VmRSS summed
// over the proxy's process group from /proc. Every run starts its proxy
// afresh.
//
// BM_ConnectThroughput/<proxy>: one connection, 512 MiB client -> sink;
//   GB/s and the proxy's CPU seconds per GB. Also through the whole core
//   started from YAML by the runner (tools/quorl-runner: mixed port, one
//   rule to DIRECT), when built.
// BM_TunnelThroughput/<forwarder>: one connection, 512 MiB client -> sink
//   through a fixed-target forwarder: the runner's `tunnels` entry (routed
//   to DIRECT) against socat -b 131072; GB/s and CPU seconds per GB.
// BM_ConnectSetup/<proxy>: 2,000 sequential connections, each a handshake
//   and a one-byte round trip to the sink; connections per second and the
//   proxy's CPU microseconds per connection.
// BM_IdleRss/<proxy>: 1,000 established connections held idle; the growth
//   of the proxy's resident memory per connection (KiB).
// BM_SetupInstructions/<proxy>: instructions the proxy executes per
//   connection set-up (a handshake and a one-byte round trip), counted by
//   valgrind's callgrind over all its processes: two runs of 100 and 600
//   connections, the difference divided by 500, so start and exit cancel.
//   Unlike CPU time it does not move with the machine's load. Ours is the
//   runner; skipped when valgrind is missing.
// BM_UdpRelayLoss/<relay>/<rate>: a stream of 512-byte datagrams offered at
//   a fixed rate (datagrams per second, for two seconds, at most 200,000)
//   from one socket through the relay to a sink: the share lost and the
//   relay's CPU microseconds per datagram. Ours is the runner's mixed port
//   (SOCKS5 UDP header in front of each datagram, routed by the tunnel to
//   DIRECT), and the runner's `tunnels` UDP entry to the sink (plain
//   datagrams, replies by write-back); the peer is socat relaying plain UDP
//   to the same sink. relay 0: runner SOCKS5, 1: socat, 2: runner tunnel.
// BM_IdleScale/<proxy>: 10,000 concurrent idle relayed connections through
//   SOCKS5 (ours, microsocks), each opened with a one-byte round trip;
//   descriptors and resident KiB the proxy holds per connection, and the
//   share of held connections that still relay a byte each way afterwards.
//   Where the hard descriptor limit cannot hold 10,000 (the proxy needs two
//   descriptors per connection, this process two more), it says so and runs
//   at the largest count that fits.
// Peers that are not installed are skipped with a message.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_fds.h"
#include "core/adapter/outbound/direct.h"
#include "core/adapter/proxy.h"
#include "core/listener/mixed/mixed.h"
#include "core/testing/peer.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/tunnel.h"
#include "test_paths.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kThroughputBytes = size_t{512} << 20;
constexpr int kSetupConns = 2000;
constexpr int kIdleConns = 1000;


// utime+stime in seconds and VmRSS in KiB summed over process group pgid.
struct Usage {
  double cpu = 0;
  long rss_kib = 0;
};
Usage GroupUsage(int pgid) {
  Usage u;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  DIR* d = ::opendir("/proc");
  if (!d) return u;
  while (dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    const size_t rp = line.rfind(')');
    if (rp == std::string::npos) continue;
    std::istringstream rest(line.substr(rp + 2));
    std::string field;
    std::vector<std::string> v;
    while (rest >> field) v.push_back(field);
    // v[0] is the state (field 3): pgrp is field 5, utime 14, stime 15.
    if (v.size() < 13 || std::stoi(v[2]) != pgid) continue;
    u.cpu += (std::stod(v[11]) + std::stod(v[12])) / tick;
    std::ifstream s("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(s, line)) {
      if (line.rfind("VmRSS:", 0) == 0) u.rss_kib += std::atol(line.c_str() + 6);
    }
  }
  ::closedir(d);
  return u;
}

bool ReadExact(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, b, n);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

enum class Kind { kHttpConnect, kSocks5 };

// A connection to the sink through the proxy, or -1.
int Through(Kind kind, uint16_t proxy, uint16_t sink) {
  const int fd = bench::Connect(proxy);
  if (fd < 0) return -1;
  const timeval bound{10, 0};  // a proxy that stalls ends the run instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  if (kind == Kind::kHttpConnect) {
    const std::string req = "CONNECT 127.0.0.1:" + std::to_string(sink) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(sink) + "\r\n\r\n";
    std::string head;
    char ch;
    bool ok = WriteAll(fd, req.data(), req.size());
    while (ok && head.find("\r\n\r\n") == std::string::npos) {
      ok = ReadExact(fd, &ch, 1);
      head.push_back(ch);
    }
    if (!ok || head.find(" 200 ") == std::string::npos) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  const uint8_t greet[] = {5, 1, 0};
  uint8_t method[2], reply[10];
  const uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(sink >> 8), static_cast<uint8_t>(sink)};
  if (!WriteAll(fd, greet, 3) || !ReadExact(fd, method, 2) || !WriteAll(fd, req, sizeof(req)) ||
      !ReadExact(fd, reply, sizeof(reply)) || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts on 127.0.0.1 and serves each connection by `mode` from one thread.
class Sink {
 public:
  enum class Mode { kDrain, kPingClose, kPingHold };
  explicit Sink(Mode mode) : mode_(mode) {
    listen_ = bench::Listen(&port_);
    ::listen(listen_, 1024);
    thread_ = std::thread([this] { Run(); });
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listen_);
  }
  uint16_t Port() const { return port_; }
  size_t Drained() const { return drained_.load(); }
  bool DrainDone() const { return drain_done_.load(); }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (mode_ == Mode::kDrain) {
        std::vector<char> buf(256 << 10);
        for (;;) {
          const ssize_t r = ::read(fd, buf.data(), buf.size());
          if (r <= 0) break;
          drained_ += static_cast<size_t>(r);
        }
        drain_done_ = true;
        ::close(fd);
        continue;
      }
      char ch;
      if (ReadExact(fd, &ch, 1)) (void)WriteAll(fd, &ch, 1);
      if (mode_ == Mode::kPingClose) {
        ::close(fd);
      } else {
        held_.push_back(fd);
      }
    }
  }

  Mode mode_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> drained_{0};
  std::atomic<bool> drain_done_{false};
  std::vector<int> held_;
  std::thread thread_;
};

// A proxy under test: its port and process group, started on demand.
struct ProxyUnderTest {
  uint16_t port = 0;
  int pgid = -1;
  Kind kind = Kind::kSocks5;
  std::unique_ptr<core::test::TempDir> dir;
  std::unique_ptr<core::test::Peer> peer;
  int ours = -1;  // our own child, ended with the run

  ProxyUnderTest() = default;
  ProxyUnderTest(ProxyUnderTest&& o) noexcept
      : port(o.port), pgid(o.pgid), kind(o.kind), dir(std::move(o.dir)), peer(std::move(o.peer)), ours(o.ours) {
    o.ours = -1;
  }
  ProxyUnderTest& operator=(ProxyUnderTest&& o) noexcept {
    std::swap(port, o.port);
    std::swap(pgid, o.pgid);
    std::swap(kind, o.kind);
    std::swap(dir, o.dir);
    std::swap(peer, o.peer);
    std::swap(ours, o.ours);
    return *this;
  }
  ~ProxyUnderTest() {
    if (ours > 0) {
      ::kill(ours, SIGKILL);
      ::waitpid(ours, nullptr, 0);
    }
  }
};

ProxyUnderTest StartOurs();

// The core runner with a configuration of one mixed port and MATCH to DIRECT
// (and `extra`, more configuration text); `wrap` goes in front of its
// command line.
ProxyUnderTest StartRunner(const std::vector<std::string>& wrap = {}, const std::string& extra = "") {
  ProxyUnderTest p;
  p.kind = Kind::kHttpConnect;
#ifdef QUORL_RUNNER
  p.dir = std::make_unique<core::test::TempDir>();
  const uint16_t port = core::test::FreeTcpPort();
  // The GeoIP download at start goes to loopback port 0, which refuses.
  const std::string conf = p.dir->Write(
      "config.yaml", "mixed-port: " + std::to_string(port) +
                         "\nlog-level: warning\ngeox-url: { mmdb: 'http://127.0.0.1:0/Country.mmdb' }\n"
                         "rules: [ 'MATCH,DIRECT' ]\n" + extra);
  std::vector<std::string> argv = wrap;
  argv.insert(argv.end(), {QUORL_RUNNER, "-d", p.dir->Path(), conf});
  p.peer = std::make_unique<core::test::Peer>(argv, p.dir->Path());
  if (!p.peer->WaitForTcpPort(port, wrap.empty() ? 10s : 120s)) return ProxyUnderTest{};
  p.port = port;
  p.pgid = p.peer->Pid();
#endif
  return p;
}

// 0 ours over HTTP CONNECT, 1 tinyproxy, 2 ours over SOCKS5, 3 microsocks,
// 4 danted, 5 the core runner over HTTP CONNECT, 6 the core runner over
// SOCKS5. Empty port: not installed. `wrap` goes in front of the peer's
// command line (ours forked in-process takes none).
ProxyUnderTest Start(int which, const std::vector<std::string>& wrap = {}) {
  ProxyUnderTest p;
  if (which == 5 || which == 6) {
    p = StartRunner(wrap);
    p.kind = which == 5 ? Kind::kHttpConnect : Kind::kSocks5;
    return p;
  }
  p.kind = which <= 1 ? Kind::kHttpConnect : Kind::kSocks5;
  if (which == 0 || which == 2) {
    ProxyUnderTest o = StartOurs();
    o.kind = p.kind;
    return o;
  }
  const char* prog = which == 1 ? "tinyproxy" : which == 3 ? "microsocks" : "danted";
  if (!core::test::HaveProgram(prog)) return p;
  p.dir = std::make_unique<core::test::TempDir>();
  const uint16_t port = core::test::FreeTcpPort();
  const std::string d = p.dir->Path();
  std::vector<std::string> argv;
  if (which == 1) {
    const std::string conf = p.dir->Write("tinyproxy.conf", "Port " + std::to_string(port) +
                                                                "\nListen 127.0.0.1\nTimeout 600\nMaxClients 4000\n"
                                                                "Allow 127.0.0.1\nLogLevel Critical\n");
    argv = {"tinyproxy", "-d", "-c", conf};
  } else if (which == 3) {
    argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
  } else {
    const std::string conf = p.dir->Write(
        "danted.conf", "logoutput: " + d + "/danted.log\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                           "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                           "user.privileged: root\nuser.unprivileged: nobody\n"
                           "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                           "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n");
    argv = {"danted", "-f", conf, "-p", d + "/danted.pid"};
  }
  argv.insert(argv.begin(), wrap.begin(), wrap.end());
  p.peer = std::make_unique<core::test::Peer>(argv, d);
  if (!p.peer->WaitForTcpPort(port, wrap.empty() ? 10s : 120s)) return ProxyUnderTest{};
  p.port = port;
  p.pgid = p.peer->Pid();
  return p;
}

const char* const kNames[] = {"ours-http-connect", "tinyproxy", "ours-socks5", "microsocks", "danted",
                              "runner-http-connect", "runner-socks5"};

// Starts the proxy the benchmark's argument names and labels the run with it;
// a port of 0 means it could not start and the run is marked skipped.
ProxyUnderTest StartFor(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  state.SetLabel(kNames[which]);
  ProxyUnderTest p = Start(which);
  if (p.port == 0) state.SkipWithError("peer not installed");
  return p;
}

void BM_ConnectThroughput(benchmark::State& state) {
  ProxyUnderTest p = StartFor(state);
  if (p.port == 0) return;
  for (auto _ : state) {
    Sink sink(Sink::Mode::kDrain);
    const int fd = Through(p.kind, p.port, sink.Port());
    if (fd < 0) {
      state.SkipWithError("handshake failed");
      return;
    }
    std::vector<char> chunk(128 << 10, 'x');
    const Usage before = GroupUsage(p.pgid);
    const auto start = Clock::now();
    size_t sent = 0;
    while (sent < kThroughputBytes && WriteAll(fd, chunk.data(), chunk.size())) sent += chunk.size();
    ::shutdown(fd, SHUT_WR);
    const auto deadline = start + 120s;
    while (!sink.DrainDone() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const Usage after = GroupUsage(p.pgid);
    ::close(fd);
    const double gb = static_cast<double>(sink.Drained()) / 1e9;
    state.counters["GB/s"] = gb / secs;
    state.counters["cpu_s_per_GB"] = (after.cpu - before.cpu) / gb;
    state.counters["intact"] = sink.Drained() == sent ? 1 : 0;
  }
}
BENCHMARK(BM_ConnectThroughput)->DenseRange(0, 5)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A fixed-target TCP forwarder on 127.0.0.1 in front of the sink: the
// runner's `tunnels` entry (which 0, routed to DIRECT), or socat -b 131072
// (which 1). Port 0: could not start.
ProxyUnderTest StartForwarder(int which, uint16_t sink) {
  ProxyUnderTest p;
  const uint16_t port = core::test::FreeTcpPort();
  const std::string target = "127.0.0.1:" + std::to_string(sink);
  if (which == 0) {
    p = StartRunner({}, "tunnels: [ 'tcp,127.0.0.1:" + std::to_string(port) + "," + target + "' ]\n");
    if (p.port == 0) return ProxyUnderTest{};
  } else {
    if (!core::test::HaveProgram("socat")) return p;
    p.dir = std::make_unique<core::test::TempDir>();
    p.peer = std::make_unique<core::test::Peer>(
        std::vector<std::string>{"socat", "-b", "131072",
                                 "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                                 "TCP4:" + target},
        p.dir->Path());
    p.pgid = p.peer->Pid();
  }
  if (!p.peer->WaitForTcpPort(port, 10s)) return ProxyUnderTest{};
  p.port = port;
  return p;
}

// BM_TunnelThroughput/<forwarder>: one connection, 512 MiB client -> sink
// through a fixed-target forwarder (no handshake); GB/s and the forwarder's
// CPU seconds per GB.
void BM_TunnelThroughput(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  state.SetLabel(which == 0 ? "runner-tunnel" : "socat");
  Sink sink(Sink::Mode::kDrain);
  ProxyUnderTest p = StartForwarder(which, sink.Port());
  if (p.port == 0) {
    state.SkipWithError(which == 0 ? "runner not built" : "socat not installed");
    return;
  }
  for (auto _ : state) {
    const int fd = bench::Connect(p.port);
    if (fd < 0) {
      state.SkipWithError("connect failed");
      return;
    }
    std::vector<char> chunk(128 << 10, 'x');
    const size_t drained_before = sink.Drained();
    const Usage before = GroupUsage(p.pgid);
    const auto start = Clock::now();
    size_t sent = 0;
    while (sent < kThroughputBytes && WriteAll(fd, chunk.data(), chunk.size())) sent += chunk.size();
    ::shutdown(fd, SHUT_WR);
    const auto deadline = start + 120s;
    while (sink.Drained() - drained_before < sent && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const Usage after = GroupUsage(p.pgid);
    ::close(fd);
    const size_t got = sink.Drained() - drained_before;
    const double gb = static_cast<double>(got) / 1e9;
    state.counters["GB/s"] = gb / secs;
    state.counters["cpu_s_per_GB"] = (after.cpu - before.cpu) / gb;
    state.counters["intact"] = got == sent ? 1 : 0;
  }
}
BENCHMARK(BM_TunnelThroughput)->DenseRange(0, 1)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ConnectSetup(benchmark::State& state) {
  ProxyUnderTest p = StartFor(state);
  if (p.port == 0) return;
  for (auto _ : state) {
    Sink sink(Sink::Mode::kPingClose);
    const Usage before = GroupUsage(p.pgid);
    const auto start = Clock::now();
    int done = 0;
    for (int i = 0; i < kSetupConns; i++) {
      const int fd = Through(p.kind, p.port, sink.Port());
      if (fd < 0) break;
      char ch = 'p';
      if (WriteAll(fd, &ch, 1) && ReadExact(fd, &ch, 1)) done++;
      ::close(fd);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const Usage after = GroupUsage(p.pgid);
    state.counters["conns_per_s"] = done / secs;
    state.counters["cpu_us_per_conn"] = done ? (after.cpu - before.cpu) * 1e6 / done : 0;
    state.counters["completed"] = done;
  }
}
BENCHMARK(BM_ConnectSetup)->DenseRange(0, 4)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_IdleRss(benchmark::State& state) {
  ProxyUnderTest p = StartFor(state);
  if (p.port == 0) return;
  for (auto _ : state) {
    Sink sink(Sink::Mode::kPingHold);
    // Warm up once so lazily made state (workers, pools) is not counted.
    const int warm = Through(p.kind, p.port, sink.Port());
    char ch = 'p';
    if (warm >= 0 && WriteAll(warm, &ch, 1)) (void)ReadExact(warm, &ch, 1);
    std::this_thread::sleep_for(200ms);
    const Usage before = GroupUsage(p.pgid);
    std::vector<int> fds;
    for (int i = 0; i < kIdleConns; i++) {
      const int fd = Through(p.kind, p.port, sink.Port());
      if (fd < 0) break;
      if (!WriteAll(fd, &ch, 1) || !ReadExact(fd, &ch, 1)) {
        ::close(fd);
        break;
      }
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    const Usage after = GroupUsage(p.pgid);
    state.counters["held"] = static_cast<double>(fds.size());
    state.counters["KiB_per_conn"] =
        fds.empty() ? 0 : static_cast<double>(after.rss_kib - before.rss_kib) / static_cast<double>(fds.size());
    for (int fd : fds) ::close(fd);
    if (warm >= 0) ::close(warm);
    std::this_thread::sleep_for(500ms);  // let the proxy close its ends
  }
}
BENCHMARK(BM_IdleRss)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Instructions the proxy `which` executed in a run serving n set-ups, summed
// over its processes from callgrind's totals; -1 when it failed.
double CountedRun(int which, int n) {
  core::test::TempDir out;
  // danted's children run as nobody and write their counts here too.
  ::chmod(out.Path().c_str(), 01777);
  const std::vector<std::string> wrap = {"valgrind", "--tool=callgrind", "--trace-children=yes",
                                         "--callgrind-out-file=" + out.Path() + "/cg.%p"};
  ProxyUnderTest p = Start(which, wrap);
  if (p.port == 0) return -1;
  int done = 0;
  {
    Sink sink(Sink::Mode::kPingClose);
    for (int i = 0; i < n; i++) {
      const int fd = Through(p.kind, p.port, sink.Port());
      if (fd < 0) break;
      char ch = 'p';
      if (WriteAll(fd, &ch, 1) && ReadExact(fd, &ch, 1)) done++;
      ::close(fd);
    }
  }
  // Every process of the group ends by SIGTERM, so each writes its counts;
  // the main one is reaped last.
  std::this_thread::sleep_for(500ms);  // the last connections' ends close
  ::kill(-p.pgid, SIGTERM);
  const auto until = Clock::now() + 60s;
  while (Clock::now() < until && GroupUsage(p.pgid).rss_kib > 0) {  // exited ones show no RSS
    (void)p.peer->Running();  // reaps the main process once it exits
    std::this_thread::sleep_for(50ms);
  }
  (void)p.peer->Terminate(60s);
  p.peer->Stop();
  if (done != n) return -1;
  double total = 0;
  DIR* d = ::opendir(out.Path().c_str());
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, "cg.", 3) != 0) continue;
    std::ifstream f(out.Path() + "/" + e->d_name);
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("totals:", 0) == 0) total += std::stod(line.substr(7));
    }
  }
  ::closedir(d);
  return total;
}

void BM_SetupInstructions(benchmark::State& state) {
  constexpr int kBase = 100, kMore = 600;
  const int which = static_cast<int>(state.range(0));
  state.SetLabel(kNames[which]);
  if (!core::test::HaveProgram("valgrind")) {
    state.SkipWithError("valgrind not installed");
    return;
  }
  for (auto _ : state) {
    const double base = CountedRun(which, kBase);
    const double more = base < 0 ? -1 : CountedRun(which, kMore);
    if (more < 0) {
      state.SkipWithError("peer not installed or a set-up failed");
      return;
    }
    state.counters["instr_per_conn"] = (more - base) / (kMore - kBase);
  }
}
BENCHMARK(BM_SetupInstructions)->Arg(5)->Arg(6)->Arg(3)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A UDP socket on 127.0.0.1 with a free port (stored in *port) and a receive
// buffer of `rcvbuf` bytes.
int UdpSocket(uint16_t* port, int rcvbuf) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

void BM_UdpRelayLoss(benchmark::State& state) {
  constexpr size_t kPayload = 512;
  const bool socat = state.range(0) == 1;
  const bool tunnel = state.range(0) == 2;
  const int64_t rate = state.range(1);
  const int64_t n = std::min<int64_t>(200000, rate * 2);
  state.SetLabel(socat ? "socat" : tunnel ? "runner-tunnel-udp" : "runner-socks5-udp");
  // The sink's buffer is large so that what is lost is lost in the relay.
  uint16_t sink_port = 0;
  const int sink = UdpSocket(&sink_port, 8 << 20);
  ProxyUnderTest p;
  uint16_t relay_port = 0;
  if (socat) {
    if (!core::test::HaveProgram("socat")) {
      ::close(sink);
      state.SkipWithError("socat not installed");
      return;
    }
    p.dir = std::make_unique<core::test::TempDir>();
    relay_port = core::test::FreeUdpTcpPort();
    p.peer = std::make_unique<core::test::Peer>(
        std::vector<std::string>{"socat", "-b", "131072", "UDP4-LISTEN:" + std::to_string(relay_port) + ",bind=127.0.0.1",
                                 "UDP4-SENDTO:127.0.0.1:" + std::to_string(sink_port)},
        p.dir->Path());
    p.pgid = p.peer->Pid();
    std::this_thread::sleep_for(300ms);  // no port to poll for a UDP listener
  } else if (tunnel) {
    // A `tunnels` entry to the sink: plain datagrams, no header.
    relay_port = core::test::FreeUdpTcpPort();
    p = StartRunner({}, "tunnels: [ 'udp,127.0.0.1:" + std::to_string(relay_port) + ",127.0.0.1:" +
                            std::to_string(sink_port) + "' ]\n");
    if (p.port == 0) relay_port = 0;
  } else {
    p = Start(6);
    relay_port = p.port;
  }
  if (relay_port == 0) {
    ::close(sink);
    state.SkipWithError("relay did not start");
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(relay_port);
  std::vector<uint8_t> dgram(kPayload, 0x5a);
  if (!socat && !tunnel) {  // SOCKS5 UDP header: to 127.0.0.1:sink
    const uint8_t head[] = {0, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(sink_port >> 8),
                            static_cast<uint8_t>(sink_port)};
    dgram.insert(dgram.begin(), head, head + sizeof(head));
  }
  uint16_t src_port = 0;
  const int src = UdpSocket(&src_port, 1 << 20);
  for (auto _ : state) {
    std::atomic<bool> sending{true};
    std::atomic<int64_t> got{0};
    std::thread counter([&] {
      std::vector<char> buf(2048);
      auto quiet_since = Clock::now();
      for (;;) {
        pollfd pf{sink, POLLIN, 0};
        if (::poll(&pf, 1, 50) > 0) {
          while (::recv(sink, buf.data(), buf.size(), MSG_DONTWAIT) > 0) got++;
          quiet_since = Clock::now();
        } else if (!sending && Clock::now() - quiet_since > 1s) {
          break;  // a second without datagrams after the last was sent
        }
      }
    });
    const Usage before = GroupUsage(p.pgid);
    const auto start = Clock::now();
    int64_t sent = 0;
    while (sent < n && Clock::now() - start < 30s) {
      // Due now: everything up to the elapsed time at the offered rate.
      const double secs = std::chrono::duration<double>(Clock::now() - start).count();
      const int64_t due = std::min<int64_t>(n, static_cast<int64_t>(secs * static_cast<double>(rate)) + 1);
      for (; sent < due; sent++) {
        (void)::sendto(src, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      }
      std::this_thread::sleep_for(200us);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    sending = false;
    counter.join();
    const Usage after = GroupUsage(p.pgid);
    state.counters["offered_per_s"] = static_cast<double>(sent) / secs;
    state.counters["loss_pct"] = 100.0 * static_cast<double>(sent - got) / static_cast<double>(sent);
    state.counters["cpu_us_per_dgram"] = got ? (after.cpu - before.cpu) * 1e6 / static_cast<double>(got) : 0;
  }
  ::close(src);
  ::close(sink);
}
BENCHMARK(BM_UdpRelayLoss)
    ->ArgNames({"relay", "rate"})
    ->ArgsProduct({{0, 1, 2}, {5000, 10000, 20000, 40000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The descriptors the processes of group pgid hold.
long GroupDescriptors(int pgid) {
  long n = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0 || ::getpgid(pid) != pgid) continue;
    DIR* fds = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] != '.') ++n;
    }
    ::closedir(fds);
  }
  ::closedir(d);
  return n;
}

// Accepts on 127.0.0.1 and echoes every byte on every connection it holds,
// from one thread (epoll), until destroyed.
class EchoHoldSink {
 public:
  EchoHoldSink() {
    listen_ = bench::Listen(&port_);
    ::listen(listen_, 4096);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{EPOLLIN, {.fd = listen_}};
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, listen_, &ev);
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoHoldSink() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(ep_);
    ::close(listen_);
  }
  uint16_t Port() const { return port_; }

 private:
  void Run() {
    epoll_event evs[256];
    char buf[4096];
    while (!stop_) {
      const int n = ::epoll_wait(ep_, evs, 256, 100);
      for (int i = 0; i < n; ++i) {
        const int fd = evs[i].data.fd;
        if (fd == listen_) {
          const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c < 0) continue;
          epoll_event ev{EPOLLIN, {.fd = c}};
          ::epoll_ctl(ep_, EPOLL_CTL_ADD, c, &ev);
          held_.push_back(c);
          continue;
        }
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
          (void)WriteAll(fd, buf, static_cast<size_t>(r));
        } else {
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);  // closed: kept until the end
        }
      }
    }
  }

  int listen_ = -1, ep_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

// A read of one byte that gives up after timeout_ms.
bool ReadByteWithin(int fd, char* ch, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && ::read(fd, ch, 1) == 1;
}

constexpr int kScaleConns = 10000;

// The connection count that both this process and the proxy can hold
// within the hard descriptor limit (each needs two per connection).
int ScaleCount() {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  constexpr long kMargin = 400;  // listeners, pooled pipes, the runtime's own
  const long fits = (static_cast<long>(l.rlim_cur) - kMargin) / 2;
  if (fits >= kScaleConns) return kScaleConns;
  static bool said = false;
  if (!said) {
    said = true;
    std::printf("hard descriptor limit %ld is below what %d connections need (about %ld per process): "
                "running at %ld\n",
                static_cast<long>(l.rlim_max), kScaleConns, 2L * kScaleConns + kMargin, fits);
    std::fflush(stdout);  // before a proxy is forked with a copy of the buffer
  }
  return static_cast<int>(std::max(0L, fits));
}

void BM_IdleScale(benchmark::State& state) {
  ProxyUnderTest p = StartFor(state);
  if (p.port == 0) return;
  const int want = ScaleCount();
  for (auto _ : state) {
    EchoHoldSink sink;
    // Warm up once so lazily made state (workers, pools) is not counted.
    char ch = 'w';
    const int warm = Through(p.kind, p.port, sink.Port());
    if (warm >= 0 && WriteAll(warm, &ch, 1)) (void)ReadByteWithin(warm, &ch, 5000);
    std::this_thread::sleep_for(300ms);
    const Usage before = GroupUsage(p.pgid);
    const long fds_before = GroupDescriptors(p.pgid);
    std::vector<int> fds;
    fds.reserve(static_cast<size_t>(want));
    const auto open_until = Clock::now() + 120s;
    for (int i = 0; i < want && Clock::now() < open_until; i++) {
      const int fd = Through(p.kind, p.port, sink.Port());
      if (fd < 0) break;
      ch = 'p';
      if (!WriteAll(fd, &ch, 1) || !ReadByteWithin(fd, &ch, 5000)) {
        ::close(fd);
        break;
      }
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(1s);
    const Usage after = GroupUsage(p.pgid);
    const long fds_after = GroupDescriptors(p.pgid);
    // Every held connection still relays: a byte out and back on each.
    int relayed = 0;
    for (int fd : fds) {
      ch = 'q';
      if (!WriteAll(fd, &ch, 1)) continue;
    }
    for (int fd : fds) {
      if (ReadByteWithin(fd, &ch, 5000) && ch == 'q') ++relayed;
    }
    const double n = static_cast<double>(fds.size());
    state.counters["wanted"] = want;
    state.counters["held"] = n;
    state.counters["fds_per_conn"] = fds.empty() ? 0 : static_cast<double>(fds_after - fds_before) / n;
    state.counters["KiB_per_conn"] = fds.empty() ? 0 : static_cast<double>(after.rss_kib - before.rss_kib) / n;
    state.counters["relayed_after"] = fds.empty() ? 0 : relayed / n;
    for (int fd : fds) ::close(fd);
    if (warm >= 0) ::close(warm);
    std::this_thread::sleep_for(1s);  // let the proxy close its ends
  }
}
BENCHMARK(BM_IdleScale)->DenseRange(2, 3)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The mixed port in a fresh process of its own for every run, forked while
// this process runs no other thread (sinks start after it).
ProxyUnderTest StartOurs() {
  ProxyUnderTest p;
  int pipefd[2];
  if (::pipe(pipefd) != 0) return p;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::close(pipefd[0]);
    using namespace core;
    tunnel::statistic::Manager manager;
    tunnel::Tunnel::Options o;
    o.ownHandlers = true;
    o.manager = &manager;
    tunnel::Tunnel t(std::move(o));
    t.UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())}}, {});
    t.SetMode(tunnel::TunnelMode::Direct);
    t.OnRunning();
    auto l = listener::mixed::Listener::New("127.0.0.1:0", t.TCPIn());
    uint16_t port = 0;
    if (l.ok()) {
      const std::string a = (*l)->Address();
      port = static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
    }
    (void)!::write(pipefd[1], &port, sizeof(port));
    for (;;) ::pause();  // ended by SIGKILL from the parent
  }
  ::close(pipefd[1]);
  ::setpgid(pid, pid);
  uint16_t port = 0;
  p.ours = pid;
  if (ReadExact(pipefd[0], &port, sizeof(port))) {
    p.pgid = pid;
    p.port = port;
  }
  ::close(pipefd[0]);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  // As many descriptors as allowed, in every process, ours and the peers
  // alike (they inherit it).
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
