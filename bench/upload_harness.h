// The harness of the bulk-upload benchmarks: a client thread of its own,
// CPU clocks of that thread and of peer processes, a sink that takes the
// upload and answers one byte, and the upload itself.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/net/tcp_conn.h"

namespace bench {

inline constexpr size_t kUploadBytes = size_t{256} << 20;
inline constexpr size_t kUploadChunk = 65536;

inline double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// utime + stime of one process.
inline double ProcessCpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The client's own thread: nothing else runs on it.
struct ClientThread {
  core::asio::io_context ctx;
  core::asio::executor_work_guard<core::asio::io_context::executor_type> guard{ctx.get_executor()};
  std::thread thread{[this] { ctx.run(); }};
  ~ClientThread() {
    guard.reset();
    ctx.stop();
    thread.join();
  }
};

// Reads kUploadBytes, then answers one byte.
inline core::Task<void> UploadSink(core::net::ConnPtr c) {
  std::vector<uint8_t> buf(kUploadChunk);
  size_t got = 0;
  while (got < kUploadBytes) {
    core::IoResult r = co_await c->Read(buf);
    got += r.n;
    if (r.err) break;
  }
  const uint8_t done = 1;
  if (got == kUploadBytes) (void)co_await c->Write(std::span<const uint8_t>(&done, 1));
  (void)c->Close();  // the client closes too
}

// A plain TCP connection to 127.0.0.1:port.
inline core::Task<core::Result<core::net::ConnPtr>> DialLoopback(uint16_t port) {
  core::asio::ip::tcp::socket s(co_await core::asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({core::asio::ip::make_address("127.0.0.1"), port},
                                       core::asio::as_tuple(core::asio::use_awaitable));
  if (ec) co_return core::Error::FromCode(ec);
  core::net::ConnPtr c = core::net::TcpConn::New(std::move(s));
  co_return c;
}

// Uploads kUploadBytes on c and waits for the sink's byte: the calling
// thread's CPU seconds for it, or a negative number on failure.
inline core::Task<double> Upload(core::net::ConnPtr c) {
  std::vector<uint8_t> buf(kUploadChunk, 0x5A);
  const double cpu0 = ThreadCpuSeconds();
  for (size_t sent = 0; sent < kUploadBytes; sent += kUploadChunk) {
    core::IoResult r = co_await c->Write(buf);
    if (r.err) co_return -1;
  }
  uint8_t ack = 0;
  core::IoResult r = co_await c->Read(std::span<uint8_t>(&ack, 1));
  const double cpu = ThreadCpuSeconds() - cpu0;
  co_return r.n == 1 ? cpu : -1;
}

// Bytes moved and the client's CPU seconds per GiB of them.
inline void ReportCpuPerGiB(benchmark::State& state, double cpu, size_t moved) {
  state.SetBytesProcessed(static_cast<int64_t>(moved));
  const double gib = static_cast<double>(moved) / static_cast<double>(size_t{1} << 30);
  state.counters["client_cpu_s_per_GiB"] = gib > 0 ? cpu / gib : 0;
}

}  // namespace bench
