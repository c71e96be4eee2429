// bench-deps: core_component_tun core_testing nlohmann_json::nlohmann_json
//
// The kernel-TCP stack under load, as root, in network namespaces the
// benchmark makes (never the machine's own): iperf3 from A to B through the
// adapter (the stack and a relaying handler splicing over the physical link)
// beside iperf3 over the veth pair directly, at MTU 1500 and 9000; at 1500
// also through the lwIP stack ("gvisor", the relay copies), and this
// process's resident memory per idle TCP flow through either stack. Prints
// throughput, this process's CPU seconds per GB moved through the adapter,
// the connection set-up rate (bounded short request/answer exchanges) and
// UDP datagrams per second (iperf3 -u, unlimited rate, 1200-byte datagrams).
// One run each; the machine is noisy, so read the ratios, not the last digit.
//
//   build-release/tun_stack_bench [seconds per run, default 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "core/common/net/relay.h"
#include "core/component/dialer/dialer.h"
#include "core/component/tun/kernel_stack.h"
#include "core/component/tun/lwip_stack.h"
#include "core/component/tun/tun.h"
#include "core/testing/netns.h"
#include "core/testing/peer.h"

namespace {

using namespace core;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Serves every stack measured here, so the differences between them come from the stack and not
// from the handler. Each flow is one coroutine that lives until its relay ends.
class RelayHandler final : public tun::Handler {
 public:
  Task<Error> NewConnection(ContextPtr ctx, net::ConnPtr conn, tun::Metadata md) override {
    // The destination is the address the client in A asked for. The outgoing connection must not
    // follow the route into the adapter again, which is why main stores va0 as the dialer's
    // default interface.
    auto remote = co_await dialer::DialContext(ctx, "tcp", md.Destination.String());
    if (!remote.ok()) co_return remote.error();
    co_await net::Relay(conn, *remote);
    co_return Error();
  }
  // Relays datagrams both ways between the client's flow and one outgoing socket that isn't tied
  // to a peer, so the target address travels with each datagram.
  Task<Error> NewPacketConnection(ContextPtr ctx, net::PacketConnPtr conn, tun::Metadata) override {
    auto out = co_await dialer::ListenPacket(ctx, "udp", "");
    if (!out.ok()) co_return out.error();
    net::PacketConnPtr remote = *out;
    auto up = [conn, remote]() -> Task<void> {
      for (;;) {
        // The data belongs to r, which therefore has to stay alive until WriteTo has finished.
        // Write errors are ignored: a datagram that can't be sent counts as loss and doesn't end
        // the flow.
        net::WaitReadResult r = co_await conn->WaitReadFrom();
        if (r.err) co_return;
        (void)co_await remote->WriteTo(r.Data(), r.addr);
      }
    };
    auto down = [conn, remote]() -> Task<void> {
      // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
      std::vector<uint8_t> buf(65536);
      for (;;) {
        net::PacketResult r = co_await remote->ReadFrom(buf);
        if (r.err) co_return;
        (void)co_await conn->WriteTo(std::span(buf.data(), r.n), r.addr);
      }
    };
    using namespace asio::experimental::awaitable_operators;
    // Finishes as soon as either direction ends and cancels the other one, which would otherwise
    // wait for a datagram forever. Both sockets are closed only after that, when no loop uses
    // them.
    co_await (up() || down());
    (void)remote->Close();
    (void)conn->Close();
    co_return Error();
  }
  void NewError(ContextPtr, const Error& err) override { std::fprintf(stderr, "stack: %s\n", err.Message().c_str()); }
};

// User plus system time of all threads of this process. Children such as the iperf3 clients are
// not in these two fields, so the difference of two calls gives the cost of the stack and relay
// alone.
double CpuSeconds() {
  std::ifstream f("/proc/self/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The second field is the program name in brackets and may itself contain spaces or brackets.
  // Searching for the last bracket and skipping the space after it lands on field 3, where the
  // count below starts.
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    // Fields 14 and 15 are user and system time in clock ticks. With 100 ticks per second, 150 and
    // 50 ticks give 2.0 seconds.
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// A failed run keeps the zeros and ok = false, and the callers then print a ratio of 0 instead of
// dividing by zero.
struct Iperf {
  double bits_per_second = 0;
  double bytes = 0;
  double datagrams_per_second = 0;  // received, UDP only
  double lost_percent = 0;
  bool ok = false;
};

// The far address is on B's loopback: a server bound to all addresses would
// answer UDP from its veth address, which the client's connected socket
// ignores. So each path has a server bound to the address it is reached at.
Iperf RunIperf(const std::string& target, uint16_t port, int seconds, bool udp) {
  // Bounded: a stalled run must not hang the benchmark.
  std::string cmd = "timeout " + std::to_string(seconds + 20) + " taskset -c 2,3 iperf3 -J -c " + target + " -p " +
                    std::to_string(port) + " -t " + std::to_string(seconds);
  // The 1200 is repeated below where received bytes are computed; change both together.
  if (udp) cmd += " -u -b 0 -l 1200";
  auto r = test::RunCommand(cmd + " 2>&1");
  Iperf out;
  // Parsing without exceptions: broken output, or error text mixed in by 2>&1, gives a discarded
  // value that is handled as a failed run.
  Json j = Json::parse(r.out, nullptr, false);
  // For TCP the receiver's total is used, so data still queued at the sender isn't counted. For
  // UDP the loss is subtracted from the one total below.
  const char* key = udp ? "sum" : "sum_received";
  if (j.is_discarded() || !j.contains("end") || !j["end"].is_object() || !j["end"].contains(key)) {
    std::fprintf(stderr, "iperf3 %s failed (exit %d): %s\n", target.c_str(), r.exit_code, r.out.substr(0, 300).c_str());
    return out;
  }
  const Json& sum = j["end"][key];
  out.bits_per_second = sum.value("bits_per_second", 0.0);
  out.bytes = sum.value("bytes", 0.0);
  if (udp) {
    // With 1,000,000 packets, 250,000 of them lost, over 5 s, this gives 750,000 received, 150,000
    // datagrams per second and 900 MB.
    const double received = sum.value("packets", 0.0) - sum.value("lost_packets", 0.0);
    // The floor of one millisecond avoids a division by zero when the report has no duration.
    const double secs = std::max(sum.value("seconds", 0.0), 1e-3);
    out.datagrams_per_second = received / secs;
    out.lost_percent = sum.value("lost_percent", 0.0);
    // Replaces the reported total with the payload that arrived, so CPU per GB refers to delivered
    // data.
    out.bytes = received * 1200;
  }
  out.ok = true;
  return out;
}

// Short exchanges (connect, one byte each way, close), one after another,
// for at most `limit` time or `count` connections: connections per second.
double SetupRate(const char* ip, uint16_t port, int count, std::chrono::seconds limit) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  const auto start = std::chrono::steady_clock::now();
  int done = 0;
  // The limits are tested only between exchanges, so one that is under way can run past the time
  // limit.
  for (; done < count && std::chrono::steady_clock::now() - start < limit; ++done) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bounds the wait for the answer to five seconds, so a lost reply ends the loop instead of
    // blocking it.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c = 'x';
    // Through the adapter, connect can succeed before the handler has reached B. Only the byte
    // that comes back shows that the whole path was set up.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && write(fd, &c, 1) == 1 &&
              read(fd, &c, 1) == 1;
    close(fd);
    // Leaves before the counter is raised, so only complete exchanges count.
    if (!ok) break;
  }
  // Divides by the time really spent: 3000 connections in 1.5 s give 2000 per second, and 800 when
  // the 10 s run out give 80.
  return done / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// In B: answers one byte per connection and closes.
class ByteServer {
 public:
  // A socket stays in the namespace it was created in. Only the set-up has to run in B; the thread
  // can then accept from wherever it runs. It starts after the set-up because it reads fd_.
  explicit ByteServer(const test::TwoNamespaces& topo) {
    topo.RunInB([&] {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(9100);
      // With -1 the thread keeps idling, since poll skips negative descriptors and just times out.
      if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 1024) != 0) fd_ = -1;
    });
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      while (!stop_) {
        // The 100 ms timeout lets the thread notice stop_ without a connection arriving, so the
        // destructor waits about that long when the server is idle.
        if (poll(&p, 1, 100) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char b;
        // Waits for the client's byte before answering, matching the order in SetupRate.
        if (read(c, &b, 1) == 1) (void)!write(c, &b, 1);
        close(c);
      }
    });
  }
  // The thread is joined before the descriptor is closed, so it can't poll a number that has been
  // reused. At its normal end main leaves through _Exit, so this runs only on main's early
  // returns.
  ~ByteServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// In B: accepts on port 9102 and holds every connection open until the end.
class IdleServer {
 public:
  explicit IdleServer(const test::TwoNamespaces& topo) {
    topo.RunInB([&] {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(9102);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 1024) != 0) fd_ = -1;
    });
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      while (!stop_) {
        if (poll(&p, 1, 100) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Needs no lock: only the thread touches held_ until the destructor has joined it.
        if (c >= 0) held_.push_back(c);
      }
    });
  }
  ~IdleServer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

// Resident memory from the kernel's status file, or 0 if the line is missing. The label has six
// characters, and stod skips the blanks after it and stops at the unit.
double RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

// Opens `count` connections through the adapter to the idle server and
// leaves them idle: this process's resident KiB per flow (stack and relay).
double RssPerIdleFlow(int count) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9102);
  inet_pton(AF_INET, "10.201.0.1", &a.sin_addr);
  const double before = RssKiB();
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    // On Linux the send timeout also bounds connect, so a stack that doesn't answer costs five
    // seconds at most.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      // Stops at the first failure; the average below is then taken over the flows that did
      // connect.
      break;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(1s);  // the relays reach the server
  // Read while all the flows are still open. Growth from 60,000 to 84,000 KiB over 1000 flows
  // gives 24 KiB each.
  const double after = RssKiB();
  const size_t n = fds.size();
  for (int fd : fds) close(fd);
  if (n < size_t(count)) std::fprintf(stderr, "only %zu of %d idle flows connected\n", n, count);
  // Gives the stack and the relays time to take down the closed flows before the next step.
  std::this_thread::sleep_for(500ms);
  return n > 0 ? (after - before) / double(n) : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // This process (stack, relay) on cores 0-1, the iperf3 peers on 2-3.
  cpu_set_t set;
  // Set before this program starts its threads, which inherit it. The iperf3 processes get their
  // own cores through taskset.
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  CPU_SET(1, &set);
  sched_setaffinity(0, sizeof set, &set);
  std::string why;
  auto topo = test::TwoNamespaces::MakeInFreshNamespaces(&why);
  if (!topo) {
    std::fprintf(stderr, "namespaces: %s\n", why.c_str());
    return 1;
  }
  test::TempDir dir;
  test::Peer direct_server(
      {"ip", "netns", "exec", topo->B(), "taskset", "-c", "2,3", "iperf3", "-s", "-B", "10.200.0.2", "-p", "5201"},
      dir.Path());
  test::Peer far_server(
      {"ip", "netns", "exec", topo->B(), "taskset", "-c", "2,3", "iperf3", "-s", "-B", "10.201.0.1", "-p", "5202"},
      dir.Path());
  // Gives both servers time to listen before the first client connects.
  std::this_thread::sleep_for(500ms);
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;  // three sockets per idle flow
  setrlimit(RLIMIT_NOFILE, &nofile);
  ByteServer bytes(*topo);
  IdleServer idle(*topo);
  dialer::DefaultInterface.Store("va0");

  std::printf("%-6s %-26s %12s %12s %10s\n", "mtu", "path", "Gbit/s", "ratio", "CPU s/GB");
  for (int mtu : {1500, 9000}) {
    // Both ends of the pair need the same MTU, so the direct and the relayed path are measured
    // under equal conditions.
    test::RunCommand("ip link set va0 mtu " + std::to_string(mtu));
    test::RunCommand(topo->InB("ip link set vb0 mtu " + std::to_string(mtu)));
    tun::Options o;
    o.Name = "tun-bench";
    o.MTU = uint32_t(mtu);
    o.Inet4Address = {*IPPrefix::Parse("172.19.0.1/30")};
    auto dev = tun::Open(o, NewConnectionExecutor());
    if (!dev.ok()) {
      std::fprintf(stderr, "open: %s\n", dev.error().Message().c_str());
      return 1;
    }
    test::RunCommand("ip route add 10.201.0.0/24 dev tun-bench");
    tun::StackOptions s;
    // A plain pointer: dev keeps ownership and must outlive the stack. That is why the stack is
    // closed and reset before the device further down.
    s.Tun = dev->get();
    s.Name = "tun-bench";
    s.MTU = uint32_t(mtu);
    s.Inet4Address = o.Inet4Address;
    s.Handler = std::make_shared<RelayHandler>();
    auto stack = tun::NewKernelStack(std::move(s));
    if (Error e = stack->Start()) {
      std::fprintf(stderr, "stack: %s\n", e.Message().c_str());
      return 1;
    }

    // The baseline for every TCP ratio at this MTU, including the lwIP and offload rows.
    Iperf direct = RunIperf("10.200.0.2", 5201, seconds, false);
    const double cpu0 = CpuSeconds();
    Iperf through = RunIperf("10.201.0.1", 5202, seconds, false);
    const double cpu = CpuSeconds() - cpu0;
    std::printf("%-6d %-26s %12.2f %12s %10s\n", mtu, "TCP direct (veth)", direct.bits_per_second / 1e9, "", "");
    // CPU per GB divides by the bytes received: 3.0 CPU seconds for 5 GB print as 0.60.
    std::printf("%-6d %-26s %12.2f %12.2f %10.2f\n", mtu, "TCP through the stack", through.bits_per_second / 1e9,
                direct.ok ? through.bits_per_second / direct.bits_per_second : 0.0,
                through.bytes > 0 ? cpu / (through.bytes / 1e9) : 0.0);

    // iperf3 -u unlimited from one socket: datagrams received per second.
    Iperf udp_direct = RunIperf("10.200.0.2", 5201, seconds, true);
    const double ucpu0 = CpuSeconds();
    Iperf udp_through = RunIperf("10.201.0.1", 5202, seconds, true);
    const double ucpu = CpuSeconds() - ucpu0;
    std::printf("%-6d %-26s %12.0f %12s %10s   (lost %.0f%%)\n", mtu, "UDP direct, datagrams/s",
                udp_direct.datagrams_per_second, "", "", udp_direct.lost_percent);
    std::printf("%-6d %-26s %12.0f %12.2f %10.2f   (lost %.0f%%)\n", mtu, "UDP through, datagrams/s",
                udp_through.datagrams_per_second,
                udp_direct.datagrams_per_second > 0 ? udp_through.datagrams_per_second / udp_direct.datagrams_per_second
                                                    : 0.0,
                udp_through.bytes > 0 ? ucpu / (udp_through.bytes / 1e9) : 0.0, udp_through.lost_percent);

    // Each figure ends at 3000 connections or ten seconds, whichever comes first. The direct one
    // is the base for the later rows too.
    const double rate_direct = SetupRate("10.200.0.2", 9100, 3000, 10s);
    const double rate_through = SetupRate("10.201.0.1", 9100, 3000, 10s);
    std::printf("%-6d %-26s %12.0f %12s %10s\n", mtu, "connections/s direct", rate_direct, "", "");
    std::printf("%-6d %-26s %12.0f %12.2f %10s\n", mtu, "connections/s through", rate_through,
                rate_direct > 0 ? rate_through / rate_direct : 0.0, "");

    if (mtu == 1500) {
      // Measured while the kernel stack is still running. It is then closed and destroyed before
      // the lwIP stack starts on the same device, because two stacks would take packets from each
      // other.
      const double rss_kernel = RssPerIdleFlow(1000);
      (void)BlockOn(stack->Close());
      stack.reset();
      tun::StackOptions l;
      l.Tun = dev->get();
      l.Name = "tun-bench";
      l.MTU = uint32_t(mtu);
      l.Inet4Address = o.Inet4Address;
      l.Handler = std::make_shared<RelayHandler>();
      auto lwip = tun::NewLwipStack(std::move(l));
      if (Error e = lwip->Start()) {
        std::fprintf(stderr, "lwip stack: %s\n", e.Message().c_str());
        return 1;
      }
      const double lcpu0 = CpuSeconds();
      Iperf user = RunIperf("10.201.0.1", 5202, seconds, false);
      const double lcpu = CpuSeconds() - lcpu0;
      std::printf("%-6d %-26s %12.2f %12.2f %10.2f\n", mtu, "TCP through gvisor (lwIP)", user.bits_per_second / 1e9,
                  direct.ok ? user.bits_per_second / direct.bits_per_second : 0.0,
                  user.bytes > 0 ? lcpu / (user.bytes / 1e9) : 0.0);
      const double lrate = SetupRate("10.201.0.1", 9100, 3000, 10s);
      std::printf("%-6d %-26s %12.0f %12.2f %10s\n", mtu, "connections/s gvisor", lrate,
                  rate_direct > 0 ? lrate / rate_direct : 0.0, "");
      const double rss_lwip = RssPerIdleFlow(1000);
      std::printf("%-6d %-26s %12.1f %12s %10s\n", mtu, "KiB RSS per idle flow, system", rss_kernel, "", "");
      std::printf("%-6d %-26s %12.1f %12s %10s\n", mtu, "KiB RSS per idle flow, gvisor", rss_lwip, "", "");
      (void)BlockOn(lwip->Close());
    } else {
      (void)BlockOn(stack->Close());
    }
    // Does nothing at MTU 1500, where the stack was already released above.
    stack.reset();
    (void)(*dev)->Close();

    // The same adapter with checksum offload and TSO (as the TUN listener
    // opens it for "system" and "mixed").
    o.Offload = true;
    // The device of the same name was closed just before. Its route went with it, so the route is
    // added again below.
    auto odev = tun::Open(o, NewConnectionExecutor());
    if (!odev.ok()) {
      std::fprintf(stderr, "open with offload: %s\n", odev.error().Message().c_str());
      return 1;
    }
    test::RunCommand("ip route add 10.201.0.0/24 dev tun-bench");
    tun::StackOptions os;
    os.Tun = odev->get();
    os.Name = "tun-bench";
    os.MTU = uint32_t(mtu);
    os.Inet4Address = o.Inet4Address;
    os.Handler = std::make_shared<RelayHandler>();
    auto ostack = tun::NewKernelStack(std::move(os));
    if (Error e = ostack->Start()) {
      std::fprintf(stderr, "stack: %s\n", e.Message().c_str());
      return 1;
    }
    // The offload rows repeat only the runs through the adapter and reuse the direct figures from
    // above, which offload on the adapter doesn't affect.
    const double ocpu0 = CpuSeconds();
    Iperf othrough = RunIperf("10.201.0.1", 5202, seconds, false);
    const double ocpu = CpuSeconds() - ocpu0;
    std::printf("%-6d %-26s %12.2f %12.2f %10.2f\n", mtu, "TCP through, offload", othrough.bits_per_second / 1e9,
                direct.ok ? othrough.bits_per_second / direct.bits_per_second : 0.0,
                othrough.bytes > 0 ? ocpu / (othrough.bytes / 1e9) : 0.0);
    const double oucpu0 = CpuSeconds();
    Iperf oudp = RunIperf("10.201.0.1", 5202, seconds, true);
    const double oucpu = CpuSeconds() - oucpu0;
    std::printf("%-6d %-26s %12.0f %12.2f %10.2f   (lost %.0f%%)\n", mtu, "UDP through, offload",
                oudp.datagrams_per_second,
                udp_direct.datagrams_per_second > 0 ? oudp.datagrams_per_second / udp_direct.datagrams_per_second : 0.0,
                oudp.bytes > 0 ? oucpu / (oudp.bytes / 1e9) : 0.0, oudp.lost_percent);
    const double orate = SetupRate("10.201.0.1", 9100, 3000, 10s);
    std::printf("%-6d %-26s %12.0f %12.2f %10s\n", mtu, "connections/s, offload", orate,
                rate_direct > 0 ? orate / rate_direct : 0.0, "");
    (void)BlockOn(ostack->Close());
    ostack.reset();
    (void)(*odev)->Close();
  }
  dialer::DefaultInterface.Store("");
  // Stopped by hand, since _Exit runs no destructors and the servers are separate processes.
  direct_server.Stop();
  far_server.Stop();
  std::fflush(stdout);
  std::_Exit(0);  // runtime threads may still run: no static destructors
}
