// bench-deps: core_transport_quic core_component_tls_test_certs core_common_net core_testing core_transport_tuic
// Bulk QUIC throughput on loopback over one stream, client -> server: our
// client and server (two io workers of this process) side by side with
// Debian's ngtcp2 examples (gtlsclient fetching a file from gtlsserver, both
// built on the same ngtcp2 and GnuTLS). Counters: bytes/s and the CPU seconds
// per GiB of both ends together (this process, or the two peer processes
// from /proc). Ours runs with UDP segmentation offload (/1, the default) and
// with it switched off by QUORL_QUIC_DISABLE_GSO (/0: sendmmsg of single
// packets). For TLS over TCP through our TLS engine see tls_bench.
//
// TUIC version 5 beside them: the same upload relayed through our TUIC
// client and server (1 and 16 streams sharing the bytes), to compare with
// the raw stream figure; and unreliable datagrams of 1,200 bytes, raw QUIC
// datagrams against TUIC packets in NATIVE mode, counted where they arrive
// (datagrams_per_second).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "core/common/net/udp_conn.h"
#include "core/common/task_group.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/peer.h"
#include "core/transport/quic/quic.h"
#include "core/transport/tuic/server.h"
#include "core/transport/tuic/v5/client.h"

using namespace core;
using namespace std::chrono_literals;
namespace quic = core::transport::quic;
namespace tuic = core::transport::tuic;

namespace {

// A quarter of a GiB per iteration, and 1,024 whole chunks of 256 KiB, so BM_QuicOurs can send
// full chunks and still land exactly on this total.
constexpr size_t kBytes = 256 << 20;

// User plus system time of all threads in the process so far. The value is cumulative, so callers
// subtract two readings, and the difference covers both endpoints because both run here.
double SelfCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds used so far by another process, or 0 when its stat file cannot be read. With 100
// clock ticks per second, a utime of 150 and an stime of 50 give 2.0.
double ProcCpu(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The second field is the program name in parentheses and may itself hold spaces or parentheses,
  // so splitting on blanks works only after the last closing one. Skipping two characters then
  // lands on field 3, where the loop starts counting.
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A loopback UDP socket on a port the kernel picks, so several can exist at once; callers learn
// the server's port from the listener's Addr(). The 8 MiB buffers absorb bursts while the other
// worker is busy, though the kernel may cap the size.
net::PacketConnPtr Udp(const Executor& ex) {
  asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  s.set_option(asio::socket_base::receive_buffer_size(8 << 20));
  s.set_option(asio::socket_base::send_buffer_size(8 << 20));
  return net::UdpConn::New(std::move(s));
}

void BM_QuicOurs(benchmark::State& state) {
  // Endpoints read the switch when they are made.
  if (state.range(0)) {
    ::unsetenv(quic::kDisableGSOEnv);
  } else {
    ::setenv(quic::kDisableGSOEnv, "1", 1);
  }
  // Both sides must offer the same ALPN name for the handshake to agree. The client is given no
  // root for the freshly generated chain, so it skips verification.
  auto pki = tls::test::MakePKI();
  auto stls = std::make_shared<tls::Config>();
  stls->Certificates.push_back(*tls::X509KeyPair(pki.ChainPEM(), pki.leaf.key_pem));
  stls->NextProtos = {"bench"};
  auto ctls = std::make_shared<tls::Config>();
  ctls->InsecureSkipVerify = true;
  ctls->NextProtos = {"bench"};
  quic::Config cfg;
  // Windows start at 8 and 16 MiB so that a single stream is not held back by flow control while a
  // small window grows.
  cfg.InitialStreamReceiveWindow = 8 << 20;
  cfg.InitialConnectionReceiveWindow = 16 << 20;
  Executor sex = Runtime::Default().Worker(0), cex = Runtime::Default().Worker(1);
  auto listener = *quic::Listen(Udp(sex), stls, cfg);
  double cpu = 0, secs = 0;
  for (auto _ : state) {
    // Dialing ends before the clock starts, so the handshake is not in the counters. The lambda
    // takes its values as parameters, which a coroutine copies into its own frame.
    auto conn = *BlockOn(cex, [](net::Addr to, std::shared_ptr<tls::Config> t, quic::Config c,
                                 Executor ex) -> Task<Result<quic::ConnectionPtr>> {
      co_return co_await quic::Dial(Context::Background(), Udp(ex), to, t, c);
    }(listener->Addr(), ctls, cfg, cex));
    // The server drains one stream to its end.
    auto served = std::async(std::launch::async, [&] {
      // This blocks a thread of its own because the benchmark thread is about to block on the
      // upload. The async launch policy starts it now; a deferred one would not read until get().
      return BlockOn(sex, [](quic::ListenerPtr l) -> Task<size_t> {
        auto c = co_await l->Accept(nullptr);
        if (!c.ok()) co_return 0;
        auto s = co_await (*c)->AcceptStream(nullptr);
        if (!s.ok()) co_return 0;
        std::vector<uint8_t> buf(256 * 1024);
        size_t total = 0;
        for (;;) {
          IoResult r = co_await (*s)->Read(buf);
          // Added before the error check, since the read that reports the end may also carry
          // bytes. The end of the stream arrives as an error too, so this is the normal way out.
          total += r.n;
          if (r.err) break;
        }
        (*c)->CloseWithError(0, "");
        co_return total;
      }(listener));
    });
    // Read after the handshake and just before the upload, so setup costs stay out of both
    // counters.
    double cpu0 = SelfCpu();
    auto t0 = std::chrono::steady_clock::now();
    BlockOn(cex, [](quic::ConnectionPtr c) -> Task<void> {
      auto s = c->OpenStream();
      std::vector<uint8_t> chunk(256 * 1024, 0x5a);
      // Steps in whole chunks with no shorter last write, which is right only while kBytes is a
      // multiple of the chunk size.
      for (size_t sent = 0; sent < kBytes; sent += chunk.size()) {
        IoResult w = co_await (*s)->Write(chunk);
        if (w.err) co_return;
      }
      (void)(*s)->CloseWrite();  // the end of the upload
    }(conn));
    // Waiting for the server's count before reading the clock makes the time run until the last
    // byte is read, not merely until the client has handed its data over.
    size_t got = served.get();
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += SelfCpu() - cpu0;
    if (got != kBytes) state.SkipWithError("short transfer");
  }
  (void)listener->Close();  // teardown
  ::unsetenv(quic::kDisableGSOEnv);
  // Worked out from the hand-measured sums, not from the library's timing, which also includes
  // dialing. Three iterations make 0.75 GiB, so 1.5 CPU seconds in total are reported as 2 per
  // GiB.
  double bytes = static_cast<double>(kBytes) * static_cast<double>(state.iterations());
  state.counters["bytes_per_second"] = bytes / secs;
  state.counters["cpu_s_per_GiB"] = cpu / (bytes / (1 << 30));
}
// Real time is used because the benchmark thread mostly waits while the workers do the transfer;
// its own CPU time would say little.
BENCHMARK(BM_QuicOurs)->ArgName("gso")->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuicNgtcp2Examples(benchmark::State& state) {
  if (!test::HaveProgram("gtlsserver") || !test::HaveProgram("gtlsclient")) {
    state.SkipWithError("gtlsserver/gtlsclient not installed");
    return;
  }
  // Holds the key material, the served file and the download directory, and is declared before the
  // server so that it outlives that process.
  test::TempDir dir;
  auto pki = tls::test::MakePKI();
  std::string chain = dir.Write("chain.pem", pki.ChainPEM()), key = dir.Write("key.pem", pki.leaf.key_pem);
  std::filesystem::create_directory(dir.Path() + "/htdocs");
  std::filesystem::create_directory(dir.Path() + "/dl");
  {
    // The inner scope closes the stream, which flushes the last bytes to disk before any client
    // can ask for the file.
    std::ofstream out(dir.Path() + "/htdocs/big", std::ios::binary);
    std::vector<char> chunk(1 << 20, 'z');
    for (size_t i = 0; i < kBytes / chunk.size(); i++) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  uint16_t port = test::FreeUdpPort();
  // One server process serves all iterations, so its CPU time has to be taken as a difference,
  // while a new client is started for each transfer.
  test::Peer server({"gtlsserver", "-q", "-d", dir.Path() + "/htdocs", "127.0.0.1", std::to_string(port), key, chain},
                    dir.Path());
  // Gives the server time to bind its port, as nothing here signals that it is ready.
  std::this_thread::sleep_for(300ms);
  double cpu = 0, secs = 0;
  for (auto _ : state) {
    // The server's total before this transfer; it is subtracted below so that earlier iterations
    // are not counted again.
    double s0 = ProcCpu(server.Pid());
    auto t0 = std::chrono::steady_clock::now();
    test::Peer client({"gtlsclient", "-q", "--exit-on-all-streams-close", "--download=" + dir.Path() + "/dl",
                       "127.0.0.1", std::to_string(port), "https://127.0.0.1:" + std::to_string(port) + "/big"},
                      dir.Path());
    // Keeps the latest sample of the client's CPU time. It must be taken while the process runs,
    // because its /proc entry disappears once it has been reaped; work done after the last sample,
    // up to about 5 ms, is missed.
    double c = 0;
    while (client.Running() && std::chrono::steady_clock::now() - t0 < 120s) {
      c = ProcCpu(client.Pid());
      std::this_thread::sleep_for(5ms);
    }
    // Covers process start and handshake as well as the transfer, unlike BM_QuicOurs, and is
    // rounded up by the 5 ms polling.
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += c + ProcCpu(server.Pid()) - s0;
    if (std::filesystem::file_size(dir.Path() + "/dl/big") != kBytes) state.SkipWithError("short transfer");
  }
  double bytes = static_cast<double>(kBytes) * static_cast<double>(state.iterations());
  state.counters["bytes_per_second"] = bytes / secs;
  state.counters["cpu_s_per_GiB"] = cpu / (bytes / (1 << 30));
}
BENCHMARK(BM_QuicNgtcp2Examples)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A matching pair of TLS settings around one generated certificate, shared by the benchmarks below
// so that they differ in the protocol and not in the handshake.
struct BenchTls {
  std::shared_ptr<tls::Config> server = std::make_shared<tls::Config>();
  std::shared_ptr<tls::Config> client = std::make_shared<tls::Config>();
  BenchTls() {
    auto pki = tls::test::MakePKI();
    server->Certificates.push_back(*tls::X509KeyPair(pki.ChainPEM(), pki.leaf.key_pem));
    server->NextProtos = {"bench"};
    client->InsecureSkipVerify = true;
    client->NextProtos = {"bench"};
  }
};

// Used for both ends, which matters for datagrams: a QUIC endpoint may send them only if its peer
// has announced support. With 16 streams the stream windows add up to 128 MiB, more than the
// connection window's 64 MiB ceiling, so there the connection window is the tighter limit.
quic::Config BenchQuic() {
  quic::Config cfg;
  cfg.InitialStreamReceiveWindow = 8 << 20;
  cfg.InitialConnectionReceiveWindow = 16 << 20;
  cfg.MaxConnectionReceiveWindow = 64 << 20;
  cfg.EnableDatagrams = true;
  return cfg;
}

// Names the one user the server knows; the client has to present the same value together with that
// user's password.
const std::array<uint8_t, 16> kBenchUuid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A TUIC server whose listener side drains every relay and counts packets.
struct TuicSink {
  // The executors come first because the socket members below are built from them, and members are
  // initialized in order of declaration.
  Executor sex = Runtime::Default().Worker(0);
  Executor cex = Runtime::Default().Worker(1);
  BenchTls tls;
  // Both counters are raised by coroutines on the workers and read by the benchmark thread, hence
  // atomic. They are not reset between iterations, so readers compare against a running total or
  // an earlier reading.
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> packets{0};
  TaskGroup tasks{"tuic bench sink"};
  net::PacketConnPtr pc = Udp(sex);
  std::shared_ptr<tuic::Server> server;
  // The client's single UDP socket; Dial() hands out this same transport on every call.
  quic::TransportPtr client_transport = *quic::NewTransport(Udp(cex));
  std::shared_ptr<tuic::Client> client;

  // The udp flag goes straight to the client: BM_TuicRelay passes false and BM_TuicNativeDatagrams
  // true.
  explicit TuicSink(tuic::UdpRelayMode mode, bool udp) {
    auto so = std::make_shared<tuic::ServerOption>();
    so->TlsConfig = tls.server;
    so->QuicConfig = BenchQuic();
    so->Users[kBenchUuid] = "bench";
    so->AuthenticationTimeout = 10s;
    // The handler returns at once and leaves the reading to a task on the connection's own
    // executor. The task holds conn by value, which keeps it alive after the handler is done. The
    // target address is ignored, so nothing is dialed onward.
    so->HandleTcpFn = [this](net::ConnPtr conn, transport::socks5::Addr,
                             adapter::inbound::Additions) -> Task<Error> {
      tasks.SpawnFn(conn->GetExecutor(), [this, conn]() -> Task<void> {
        std::vector<uint8_t> buf(256 * 1024);
        for (;;) {
          IoResult r = co_await conn->Read(buf);
          bytes += r.n;
          if (r.err) break;
        }
        (void)conn->Close();
      });
      co_return Error();
    };
    // Counts the packet where it arrives and sends nothing back, so the benchmark measures one
    // direction.
    so->HandleUdpFn = [this](transport::socks5::Addr, std::shared_ptr<constant::UDPPacket> p,
                             adapter::inbound::Additions) -> Task<Error> {
      packets++;
      p->Drop();
      co_return Error();
    };
    server = *tuic::NewServer(so, pc);
    // Serve runs as a task for the life of the sink. The captured pointer keeps the server alive
    // for it, and the destructor closes the server before it waits for the group.
    tasks.SpawnFn(sex, [s = server]() -> Task<void> { (void)co_await s->Serve(); });
    auto co = std::make_shared<tuic::v5::ClientOption>();
    co->TlsConfig = tls.client;
    co->QuicConfig = BenchQuic();
    co->Uuid = kBenchUuid;
    // Must equal the value stored in Users for kBenchUuid above, or the client does not
    // authenticate.
    co->Password = "bench";
    co->UdpRelayMode = mode;
    // The same number as kDatagramSize, which is the payload BM_TuicNativeDatagrams writes.
    co->MaxUdpRelayPacketSize = 1200;
    co->MaxOpenStreams = 1000;
    client = tuic::v5::NewClient(co, udp, nullptr);
  }
  ~TuicSink() {
    // Teardown goes from the users down to what they use: the client, then the server, then the
    // tasks, and the sockets last. It blocks on a worker, so it has to run on another thread, here
    // the benchmark's.
    client.reset();
    BlockOn(sex, [](TuicSink* s) -> Task<void> {
      (void)co_await s->server->Close();
      // The drain tasks add to bytes through this, so the group is closed before the members are
      // destroyed.
      co_await s->tasks.Close();
    }(this));
    (void)client_transport->Close();
    (void)pc->Close();
  }
  // Stands in for a real dialer: it ignores the context and the dialer passed in and returns the
  // shared transport with the server's address. The function holds this, so it must not outlive
  // the sink.
  tuic::DialFunc Dial() {
    return [this](ContextPtr, constant::DialerPtr) -> Task<Result<std::pair<quic::TransportPtr, net::Addr>>> {
      co_return std::make_pair(client_transport, server->Addr());
    };
  }
};

void BM_TuicRelay(benchmark::State& state) {
  const size_t streams = static_cast<size_t>(state.range(0));
  TuicSink sink(tuic::UdpRelayMode::NATIVE, false);
  tuic::DialFunc dial = sink.Dial();
  double cpu = 0, secs = 0;
  uint64_t want = 0;
  for (auto _ : state) {
    // Starts before anything is dialed, so opening the relays is part of the time, whereas
    // BM_RawQuicStreams connects before its clock starts.
    double cpu0 = SelfCpu();
    auto t0 = std::chrono::steady_clock::now();
    // Grows with each iteration because sink.bytes does too. Dividing first matches what the
    // writers really send: 16 streams give the full 268,435,456 bytes, while 3 would give
    // 268,435,455, and waiting for the missing byte would run into the timeout.
    want += kBytes / streams * streams;
    BlockOn(sink.cex, [](TuicSink* sink, tuic::DialFunc* dial, size_t streams) -> Task<void> {
      Executor ex = co_await asio::this_coro::executor;
      TaskGroup writers;
      for (size_t i = 0; i < streams; i++) {
        writers.SpawnFn(ex, [sink, dial, streams]() -> Task<void> {
          auto m = std::make_shared<constant::Metadata>();
          // Only a placeholder target, since the server's handler never looks at the address.
          m->Host = "sink.example";
          m->DstPort = 9;
          ContextPtr none;
          constant::DialerPtr no_dialer;
          tuic::DialFunc f = *dial;
          auto c = co_await sink->client->DialContextWithDialer(none, m, no_dialer, f);
          if (!c.ok()) co_return;
          std::vector<uint8_t> chunk(256 * 1024, 0x5a);
          for (size_t sent = 0; sent < kBytes / streams; sent += chunk.size()) {
            // Cuts the last chunk to what is left of this stream's share. One of 3 streams would
            // send 341 full chunks and then 87,381 bytes.
            size_t n = std::min(chunk.size(), kBytes / streams - sent);
            IoResult w = co_await (*c)->Write(std::span(chunk).first(n));
            // Ends this writer alone. The shortfall shows up later, when the wait for the sink's
            // count runs out after 120 s and the run is marked as short.
            if (w.err) co_return;
          }
          (void)(*c)->CloseWrite();
        });
      }
      // Returns once the writers have handed over their data, which may still be in flight; the
      // polling loop below waits for it to arrive.
      co_await writers.Join();
    }(&sink, &dial, streams));
    while (sink.bytes < want && std::chrono::steady_clock::now() - t0 < 120s) std::this_thread::sleep_for(1ms);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += SelfCpu() - cpu0;
    if (sink.bytes < want) state.SkipWithError("short transfer");
  }
  double bytes = static_cast<double>(want);
  state.counters["bytes_per_second"] = bytes / secs;
  state.counters["cpu_s_per_GiB"] = cpu / (bytes / (1 << 30));
}
BENCHMARK(BM_TuicRelay)->ArgName("streams")->Arg(1)->Arg(16)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The raw figure beside BM_TuicRelay: the same upload on 1 or 16 streams of
// one QUIC connection with the same settings, the server draining every
// stream it accepts.
void BM_RawQuicStreams(benchmark::State& state) {
  const size_t streams = static_cast<size_t>(state.range(0));
  BenchTls tls;
  Executor sex = Runtime::Default().Worker(0), cex = Runtime::Default().Worker(1);
  auto listener = *quic::Listen(Udp(sex), tls.server, BenchQuic());
  std::atomic<uint64_t> bytes{0};
  // Holds three levels of tasks: one accept loop, one loop per connection and one reader per
  // stream. They refer to bytes and to the group itself, so the group has to be closed before this
  // function returns.
  TaskGroup tasks{"raw streams bench sink"};
  tasks.SpawnFn(sex, [&bytes, &tasks, listener, sex]() -> Task<void> {
    for (;;) {
      auto c = co_await listener->Accept(nullptr);
      if (!c.ok()) co_return;
      quic::ConnectionPtr conn = *c;
      tasks.SpawnFn(sex, [&bytes, &tasks, conn, sex]() -> Task<void> {
        for (;;) {
          auto s = co_await conn->AcceptStream(nullptr);
          // Reached when the connection is closed at the end of an iteration, which ends this loop
          // while the listener goes on accepting.
          if (!s.ok()) co_return;
          quic::StreamPtr stream = *s;
          tasks.SpawnFn(sex, [&bytes, stream]() -> Task<void> {
            std::vector<uint8_t> buf(256 * 1024);
            for (;;) {
              IoResult r = co_await stream->Read(buf);
              bytes += r.n;
              if (r.err) break;
            }
          });
        }
      });
    }
  });
  double cpu = 0, secs = 0;
  uint64_t want = 0;
  for (auto _ : state) {
    auto conn = *BlockOn(cex, [](net::Addr to, std::shared_ptr<tls::Config> t, Executor ex)
                                  -> Task<Result<quic::ConnectionPtr>> {
      co_return co_await quic::Dial(Context::Background(), Udp(ex), to, t, BenchQuic());
    }(listener->Addr(), tls.client, cex));
    double cpu0 = SelfCpu();
    auto t0 = std::chrono::steady_clock::now();
    // Like the byte count it is compared with, this runs on over all iterations.
    want += kBytes / streams * streams;
    BlockOn(cex, [](quic::ConnectionPtr c, size_t streams) -> Task<void> {
      Executor ex = co_await asio::this_coro::executor;
      TaskGroup writers;
      for (size_t i = 0; i < streams; i++) {
        writers.SpawnFn(ex, [c, streams]() -> Task<void> {
          auto s = co_await c->OpenStreamSync(nullptr);
          if (!s.ok()) co_return;
          std::vector<uint8_t> chunk(256 * 1024, 0x5a);
          for (size_t sent = 0; sent < kBytes / streams; sent += chunk.size()) {
            size_t n = std::min(chunk.size(), kBytes / streams - sent);
            IoResult w = co_await (*s)->Write(std::span(chunk).first(n));
            if (w.err) co_return;
          }
          (void)(*s)->CloseWrite();
        });
      }
      co_await writers.Join();
    }(conn, streams));
    while (bytes < want && std::chrono::steady_clock::now() - t0 < 120s) std::this_thread::sleep_for(1ms);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += SelfCpu() - cpu0;
    // Comes after the counters are read and lets the server's loop for this connection finish; the
    // next iteration dials a new one.
    conn->CloseWithError(0, "");
    if (bytes < want) state.SkipWithError("short transfer");
  }
  (void)listener->Close();  // teardown
  // The listener is closed first so that the accept loop can end; then the group is closed on the
  // server's worker while the locals its tasks refer to still exist.
  BlockOn(sex, [](TaskGroup* t) -> Task<void> { co_await t->Close(); }(&tasks));
  double total = static_cast<double>(want);
  state.counters["bytes_per_second"] = total / secs;
  state.counters["cpu_s_per_GiB"] = cpu / (total / (1 << 30));
}
BENCHMARK(BM_RawQuicStreams)->ArgName("streams")->Arg(1)->Arg(16)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr size_t kDatagrams = 100000;
// QUIC starts from packets of 1,200 bytes, and headers take part of that, so a payload this large
// fits only after the path MTU has been raised. That is why SendBurst expects refusals at first.
constexpr size_t kDatagramSize = 1200;

// Sends kDatagrams through send (false: refused for size, retried after a
// moment while path MTU discovery grows the path), yielding now and then so
// the connection's send loop runs. Gives up after 2 s of refusals in a row.
Task<void> SendBurst(std::function<Task<bool>()> send) {
  Executor ex = co_await asio::this_coro::executor;
  // Counts refusals in a row and goes back to 0 on success. At one wait of 1 ms each, more than
  // 2,000 of them make the limit of about 2 s.
  int refused = 0;
  for (size_t i = 0; i < kDatagrams; i++) {
    bool ok = co_await send();
    refused = ok ? 0 : refused + 1;
    if (refused > 2000) co_return;
    if (!ok) {
      asio::steady_timer t(ex, 1ms);
      co_await t.async_wait(asio::use_awaitable);
      // Cancels the loop's increment so that the same datagram is tried again. At i = 0 the
      // unsigned value wraps around and the increment brings it back to 0.
      i--;
      continue;
    }
    // Runs after the 16th, 32nd and so on, 6,250 times per burst. A send that completes without
    // suspending would otherwise keep the executor to itself.
    if (i % 16 == 15) co_await asio::post(ex, asio::use_awaitable);
  }
}

void BM_QuicDatagrams(benchmark::State& state) {
  BenchTls tls;
  Executor sex = Runtime::Default().Worker(0), cex = Runtime::Default().Worker(1);
  auto listener = *quic::Listen(Udp(sex), tls.server, BenchQuic());
  std::atomic<uint64_t> got{0};
  double secs = 0;
  uint64_t received = 0;
  for (auto _ : state) {
    auto conn = *BlockOn(cex, [](net::Addr to, std::shared_ptr<tls::Config> t, Executor ex) -> Task<Result<quic::ConnectionPtr>> {
      net::PacketConnPtr pc = Udp(ex);
      quic::Config c = BenchQuic();
      ContextPtr bg = Context::Background();
      co_return co_await quic::Dial(bg, pc, to, t, c);
    }(listener->Addr(), tls.client, cex));
    // Reset before the receiver of this iteration starts, so got covers one connection and
    // received adds them up.
    got = 0;
    auto counted = std::async(std::launch::async, [&] {
      BlockOn(sex, [](quic::ListenerPtr l, std::atomic<uint64_t>* got) -> Task<void> {
        ContextPtr none;
        auto c = co_await l->Accept(none);
        if (!c.ok()) co_return;
        for (;;) {
          auto d = co_await (*c)->ReceiveDatagram(none);
          // The receive loop has no count to stop at; it ends when the connection closes.
          if (!d.ok()) break;
          (*got)++;
        }
      }(listener, &got));
    });
    auto t0 = std::chrono::steady_clock::now();
    BlockOn(cex, [](quic::ConnectionPtr c) -> Task<void> {
      std::vector<uint8_t> payload(kDatagramSize, 0x5a);
      std::function<Task<bool>()> send = [c, &payload]() -> Task<bool> {
        // Only a refusal for size is retried. Other errors count as sent and merely lower
        // delivered_share. The payload is held by reference, which works because the enclosing
        // coroutine waits for the burst to end.
        co_return !c->SendDatagram(payload).Is(quic::ErrDatagramTooLarge);
      };
      co_await SendBurst(send);
    }(conn));
    // Covers the sending alone; the pause that follows is left out of the rate, though datagrams
    // arriving during it are counted.
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(200ms);  // the last ones arrive
    received += got;
    // Has to come before counted.get(): closing is what ends the receiver's loop, and waiting
    // first would block forever.
    conn->CloseWithError(0, "");
    counted.get();
  }
  (void)listener->Close();
  state.counters["datagrams_per_second"] = static_cast<double>(received) / secs;
  // The share of what was meant to be sent: 270,000 arrivals over three iterations of 100,000 give
  // 0.9. A burst that gives up early lowers it as well.
  state.counters["delivered_share"] = static_cast<double>(received) / static_cast<double>(kDatagrams * state.iterations());
}
BENCHMARK(BM_QuicDatagrams)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TuicNativeDatagrams(benchmark::State& state) {
  TuicSink sink(tuic::UdpRelayMode::NATIVE, true);
  tuic::DialFunc dial = sink.Dial();
  double secs = 0;
  uint64_t before = 0, received = 0;
  for (auto _ : state) {
    // The sink's packet count runs on between iterations, so this one's share is the difference
    // from here.
    before = sink.packets;
    auto t0 = std::chrono::steady_clock::now();
    BlockOn(sink.cex, [](TuicSink* sink, tuic::DialFunc* dial) -> Task<void> {
      auto m = std::make_shared<constant::Metadata>();
      ContextPtr none;
      constant::DialerPtr no_dialer;
      tuic::DialFunc f = *dial;
      auto pc = co_await sink->client->ListenPacketWithDialer(none, m, no_dialer, f);
      if (!pc.ok()) co_return;
      net::PacketConnPtr conn = *pc;
      std::vector<uint8_t> payload(kDatagramSize, 0x5a);
      // The destination travels with each packet, but the sink drops packets without looking at
      // it, so nothing needs to listen there.
      net::Addr to = net::Addr::Udp(AddrPort(IPAddr::V4(127, 0, 0, 1), 9));
      std::function<Task<bool>()> send = [conn, &payload, &to]() -> Task<bool> {
        IoResult w = co_await conn->WriteTo(payload, to);
        // Treats every write error as a refusal, which is broader than in BM_QuicDatagrams: a
        // lasting failure ends the burst after about 2 s of retries.
        co_return !w.err;
      };
      co_await SendBurst(send);
      (void)conn->Close();
    }(&sink, &dial));
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Leaves packets still under way time to reach the sink's counter; the pause is not part of
    // secs.
    std::this_thread::sleep_for(200ms);
    received += sink.packets - before;
  }
  state.counters["datagrams_per_second"] = static_cast<double>(received) / secs;
  state.counters["delivered_share"] = static_cast<double>(received) / static_cast<double>(kDatagrams * state.iterations());
}
BENCHMARK(BM_TuicNativeDatagrams)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Written out in place of the library's stock main so that background tasks can be ended after the
// benchmarks. The exit status is 1 for unknown arguments, or when EndProcessTasks, given 10 s,
// reports false.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Connection loops and endpoint read loops may still be winding down:
  // they end before the static objects they use do.
  return BlockOn(EndProcessTasks(std::chrono::seconds(10))) ? 0 : 1;
}
