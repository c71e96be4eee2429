// bench-deps: core_component_dialer
//
// Dial latency to a loopback listener: the full dialer (option record, lookup
// of the IP literal, dual-stack strategy, system socket) against a bare
// asio connect on the same worker, and a blocking connect(2) for reference.
// Each run makes kDials connections and reports p50/p99 in microseconds; the
// client resets each connection (SO_LINGER 0) so no TIME_WAIT piles up.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/component/dialer/dialer.h"

namespace {

using namespace core;
using Clock = std::chrono::steady_clock;
// Sets the sample count behind the percentiles: with 2000 sorted times, Report reads index 1000
// for p50 and index 1980 for p99, leaving 19 slower samples above it.
constexpr int kDials = 2000;

void Reset(int fd) {
  // On with a zero timeout: close() then drops the connection with a RST instead of the FIN
  // exchange, so this must run while the descriptor is still open.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

// Accepts and closes connections until stopped; bounded by the number of
// dials the benchmark makes.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // The kernel completes handshakes into this backlog, so a dial need not wait for the accept
    // thread to be scheduled.
    listen(fd_, 4096);
    socklen_t len = sizeof(a);
    // The bind asked for port 0, so the kernel chose the port and only getsockname can tell it.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because the loop uses fd_ as soon as it runs.
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = accept(fd_, nullptr, nullptr);
        if (c >= 0) close(c);
      }
    });
  }
  // The order matters: stop_ is set first so the loop ends once shutdown wakes the blocked accept,
  // and fd_ is closed only after the join, so the thread never calls accept on a closed or reused
  // descriptor.
  ~Listener() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sorts the caller's vector in place and needs at least one sample.
void Report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_DialerDial(benchmark::State& state) {
  Listener l;
  const std::string addr = "127.0.0.1:" + std::to_string(l.Port());
  for (auto _ : state) {
    // The address is a parameter rather than a capture, so the coroutine frame holds its own copy.
    auto us = BlockOn([](std::string addr) -> Task<std::vector<double>> {
      std::vector<double> out;
      for (int i = 0; i < kDials; ++i) {
        auto t0 = Clock::now();
        auto c = co_await dialer::DialContext(Context::Background(), "tcp", addr);
        // Taken before the reset and close, so teardown is not timed. Failed dials are recorded
        // too, which keeps the vector at kDials entries.
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (c.ok()) {
          Reset((*c)->NativeHandle());
          (void)(*c)->Close();  // teardown
        }
      }
      co_return out;
    }(addr));
    Report(state, us);
  }
}

void BM_BareAsioConnect(benchmark::State& state) {
  Listener l;
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), l.Port());
  for (auto _ : state) {
    auto us = BlockOn([](asio::ip::tcp::endpoint ep) -> Task<std::vector<double>> {
      std::vector<double> out;
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < kDials; ++i) {
        auto t0 = Clock::now();
        // Built inside the timed span, and async_connect opens it, so socket creation counts here
        // as in the other two benchmarks.
        asio::ip::tcp::socket s(ex);
        // as_tuple returns the error as a value, so a failed connect does not throw out of the
        // loop.
        auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        // The socket closes when it leaves scope at the end of this pass, after linger is set.
        if (!ec) Reset(s.native_handle());
      }
      co_return out;
    }(ep));
    Report(state, us);
  }
}

void BM_BlockingConnect(benchmark::State& state) {
  Listener l;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(l.Port());
  for (auto _ : state) {
    std::vector<double> us;
    for (int i = 0; i < kDials; ++i) {
      auto t0 = Clock::now();
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      Reset(fd);
      close(fd);
    }
    Report(state, us);
  }
}

// One iteration already makes kDials dials, and Report overwrites the counters each time; the
// three repetitions give three separate results, 6000 dials in all.
BENCHMARK(BM_DialerDial)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareAsioConnect)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockingConnect)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
