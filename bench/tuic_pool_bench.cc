// bench-deps: core_adapter core_transport_quic core_component_tls_test_certs core_common_net core_testing core_transport_tuic yaml-cpp
// The TUIC client pool (version 4) against our TUIC server on loopback,
// whose listener side echoes every relay.
// BM_TuicPoolDial: the time from a dial to its Response (p50, p99 over 200
// dials), through the pool on a warm QUIC connection (arg warm=1) against a
// fresh client, transport and QUIC connection per dial (warm=0).
// BM_TuicDownload: 256 MiB sent by the server's listener side on one relay
// and read by the client, through the pool alone (adapter=0) and through the
// adapter a "tuic" proxy entry builds with ParseProxy (adapter=1), in the
// same run: adapter/pool is the adapter's overhead, goal >= 0.95.
// BM_TuicPoolShortRelays: relays per second, each a dial, 64 bytes echoed
// and a close, 32 at a time, all through one client (clients=1) or spread
// over four clients on four transports (four dial-option keys, clients=4).
// The stream limit is above the run's relay count: a closed relay stays
// counted for 5 s, so a lower limit would make the pool add clients.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/udp.hpp>

#include <yaml-cpp/yaml.h>

#include "core/adapter/parser.h"

#include "core/common/net/udp_conn.h"
#include "core/common/task_group.h"
#include "core/component/dialer/dialer.h"
#include "core/component/tls/test_certs.h"
#include "core/transport/tuic/server.h"
#include "core/transport/tuic/tuic.h"
#include "core/transport/tuic/v4/protocol.h"

using namespace core;
using namespace std::chrono_literals;
namespace quic = core::transport::quic;
namespace tuic = core::transport::tuic;

namespace {

// 268,435,456 bytes, which the server sends as 1024 chunks of 256 KiB.
constexpr size_t kDownload = 256u << 20;

// Port 0 lets the kernel choose a free port, so the server and any number of client transports can
// coexist.
net::PacketConnPtr Udp(const Executor& ex) {
  asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return net::UdpConn::New(std::move(s));
}

// Server and clients for one benchmark run. Members are initialised in the order of declaration:
// pc is made from sex, so sex has to stay above it.
struct EchoServer {
  Executor sex = Runtime::Default().Worker(0);
  Executor cex = Runtime::Default().Worker(1);
  std::shared_ptr<tls::Config> serverTls = std::make_shared<tls::Config>();
  std::shared_ptr<tls::Config> clientTls = std::make_shared<tls::Config>();
  TaskGroup tasks{"tuic pool bench"};
  net::PacketConnPtr pc = Udp(sex);
  std::shared_ptr<tuic::Server> server;

  EchoServer() {
    auto pki = tls::test::MakePKI();
    serverTls->Certificates.push_back(*tls::X509KeyPair(pki.ChainPEM(), pki.leaf.key_pem));
    // Both sides must name the same protocol, or the QUIC handshake fails. The proxy entry in
    // BM_TuicDownload repeats the name in its alpn list.
    serverTls->NextProtos = {"bench"};
    clientTls->InsecureSkipVerify = true;
    clientTls->NextProtos = {"bench"};
    auto so = std::make_shared<tuic::ServerOption>();
    so->TlsConfig = serverTls;
    quic::Config q;
    q.EnableDatagrams = true;
    q.MaxIncomingStreams = 2000;
    so->QuicConfig = q;
    // The token has to match the one in Option() and the "token: bench" of the proxy entry.
    so->Tokens.push_back(tuic::v4::GenTKN("bench"));
    // Picks the behaviour by target name, starts the relay as a task and returns at once. The
    // relay then lives in tasks until it ends or the destructor closes the group.
    so->HandleTcpFn = [this](net::ConnPtr conn, transport::socks5::Addr target,
                             adapter::inbound::Additions) -> Task<Error> {
      // rfind with position 0 is a prefix test, so "download.example" matches whatever port
      // follows it; other targets, such as echo.example, are echoed.
      if (target.String().rfind("download.example", 0) == 0) {
        tasks.SpawnFn(conn->GetExecutor(), [conn]() -> Task<void> {
          std::vector<uint8_t> chunk(256 * 1024, 0x5a);
          for (size_t sent = 0; sent < kDownload; sent += chunk.size()) {
            IoResult w = co_await conn->Write(chunk);
            // A failed write means the client side is gone; otherwise the CloseWrite below gives
            // Drain the end of stream it waits for.
            if (w.err) break;
          }
          (void)conn->CloseWrite();
        });
        co_return Error();
      }
      tasks.SpawnFn(conn->GetExecutor(), [conn]() -> Task<void> {
        std::vector<uint8_t> buf(4096);
        for (;;) {
          IoResult r = co_await conn->Read(buf);
          // Written back before the error is looked at, because a read may return its last bytes
          // together with the end of the stream.
          if (r.n) (void)co_await conn->Write(std::span(buf).first(r.n));
          if (r.err) break;
        }
        (void)conn->Close();
      });
      co_return Error();
    };
    // The benchmarks relay TCP only, so this handler accepts a packet and does nothing with it.
    so->HandleUdpFn = [](transport::socks5::Addr, std::shared_ptr<constant::UDPPacket>,
                         adapter::inbound::Additions) -> Task<Error> { co_return Error(); };
    server = *tuic::NewServer(so, pc);
    // Serve runs as a task for the lifetime of this object; the lambda holds its own reference to
    // the server.
    tasks.SpawnFn(sex, [s = server]() -> Task<void> { (void)co_await s->Serve(); });
  }
  // The order matters: closing the server comes first, then the task group that holds Serve and
  // the relays, and the UDP socket under them goes last.
  ~EchoServer() {
    // The object is passed as a parameter, which is copied into the coroutine frame; the lambda
    // itself captures nothing.
    BlockOn(sex, [](EchoServer* s) -> Task<void> {
      (void)co_await s->server->Close();
      co_await s->tasks.Close();
    }(this));
    (void)pc->Close();
  }

  tuic::v4::ClientOption Option(int64_t maxOpenStreams) const {
    tuic::v4::ClientOption o;
    o.TlsConfig = clientTls;
    o.QuicConfig.EnableDatagrams = true;
    o.Token = tuic::v4::GenTKN("bench");
    o.MaxOpenStreams = maxOpenStreams;
    return o;
  }

  // Each call of the returned function opens a new UDP socket and QUIC transport aimed at this
  // server. It captures this, so the EchoServer has to outlive the pools that dial with it; the
  // benchmarks declare srv before the pool for that reason. The dialer argument is ignored.
  tuic::PoolDialFunc Dial() {
    return [this](ContextPtr, constant::DialerPtr) -> Task<Result<tuic::DialedTransport>> {
      quic::TransportOptions to;
      to.SingleUse = true;
      auto t = quic::NewTransport(Udp(cex), to);
      if (!t.ok()) co_return t.error();
      co_return tuic::DialedTransport{*t, server->Addr(), true};
    };
  }
};

// Fresh metadata for each relay, so concurrent dials share no object. The port plays no part in
// how the server chooses its handler.
constant::MetadataPtr Target() {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "echo.example";
  m->DstPort = 7;
  return m;
}

// One relay: dial (the Response awaited), optionally 64 bytes echoed, close.
Task<bool> Relay(tuic::PoolClient* pool, tuic::PoolDialFunc dial, bool echo, constant::DialerPtr key = nullptr) {
  auto c = co_await pool->DialContextWithDialer(nullptr, Target(), key, dial);
  if (!c.ok()) co_return false;
  bool ok = true;
  if (echo) {
    std::vector<uint8_t> msg(64, 0x5a), got(64);
    IoResult w = co_await (*c)->Write(msg);
    size_t n = 0;
    // The echo may come back in pieces, so reading goes on until all 64 bytes are there or an
    // error ends it.
    while (!w.err && n < got.size()) {
      IoResult r = co_await (*c)->Read(std::span(got).subspan(n));
      n += r.n;
      if (r.err) break;
    }
    // Compares the number of bytes, not their content.
    ok = n == got.size();
  }
  (void)(*c)->Close();
  co_return ok;
}

void BM_TuicPoolDial(benchmark::State& state) {
  const bool warm = state.range(0) != 0;
  EchoServer srv;
  tuic::PoolClientPtr shared = tuic::NewPoolClientV4(srv.Option(1000));
  tuic::PoolDialFunc dial = srv.Dial();
  // One untimed relay sets up the QUIC connection, so the dials measured below find it ready.
  if (warm) BlockOn(srv.cex, Relay(shared.get(), dial, false));
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < 200; i++) {
      // In the cold case the new pool is destroyed at the end of this round, after the time has
      // been taken, so its teardown is not in the sample.
      tuic::PoolClientPtr pool = warm ? shared : tuic::NewPoolClientV4(srv.Option(1000));
      auto t0 = std::chrono::steady_clock::now();
      bool ok = BlockOn(srv.cex, Relay(pool.get(), dial, false));
      // The sample spans the whole BlockOn: the hand-over to the worker and the call to Close are
      // in it besides the dial.
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      if (!ok) state.SkipWithError("dial failed");
    }
  }
  std::sort(us.begin(), us.end());
  // With 200 sorted samples this is index 100, and the p99 below is index 200 * 99 / 100 = 198.
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}
// A single iteration, because it already contains the 200 dials.
BENCHMARK(BM_TuicPoolDial)->ArgName("warm")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads c to its end; the byte count.
Task<size_t> Drain(net::ConnPtr c) {
  std::vector<uint8_t> buf(256 * 1024);
  size_t n = 0;
  for (;;) {
    IoResult r = co_await c->Read(buf);
    n += r.n;
    // The end of the stream arrives as an error too, so this loop cannot tell it from a failure;
    // BM_TuicDownload compares the count with kDownload instead.
    if (r.err) break;
  }
  (void)c->Close();
  co_return n;
}

void BM_TuicDownload(benchmark::State& state) {
  const bool viaAdapter = state.range(0) != 0;
  EchoServer srv;
  // Made once and not warmed up, so the first timed download through it also pays for the QUIC
  // connection.
  tuic::PoolClientPtr pool = tuic::NewPoolClientV4(srv.Option(100));
  tuic::PoolDialFunc dial = srv.Dial();
  std::shared_ptr<adapter::Proxy> proxy;
  if (viaAdapter) {
    // The adapter makes its own connection from this entry and uses neither pool nor dial. The
    // server's port was chosen by the kernel, so it is read from the server.
    const std::string entry = "{name: t, type: tuic, server: 127.0.0.1, port: " +
                              std::to_string(srv.server->Addr().AddrPortValue().Port()) +
                              ", token: bench, alpn: [bench], skip-cert-verify: true}";
    Result<std::shared_ptr<adapter::Proxy>> p = adapter::ParseProxy(cfg::FromYAML(YAML::Load(entry))->AsMap());
    if (!p.ok()) {
      state.SkipWithError(p.error().Message().c_str());
      return;
    }
    proxy = *p;
  }
  double secs = 0;
  size_t total = 0;
  for (auto _ : state) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->Host = "download.example";
    m->DstPort = 80;
    auto t0 = std::chrono::steady_clock::now();
    // Everything is passed as a parameter and so copied into the coroutine frame.
    size_t n = BlockOn(srv.cex, [](tuic::PoolClient* pool, tuic::PoolDialFunc dial, std::shared_ptr<adapter::Proxy> proxy,
                                   constant::MetadataPtr m) -> Task<size_t> {
      net::ConnPtr c;
      if (proxy) {
        auto r = co_await proxy->DialContext(Context::Background(), m, {});
        // Returns 0 bytes for a failed dial, which the caller then reports as a short download.
        if (!r.ok()) co_return 0;
        c = *r;
      } else {
        constant::DialerPtr none;
        auto r = co_await pool->DialContextWithDialer(nullptr, m, none, dial);
        if (!r.ok()) co_return 0;
        c = *r;
      }
      co_return co_await Drain(c);
    }(pool.get(), dial, proxy, m));
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    total += n;
    if (n != kDownload) state.SkipWithError("short download");
  }
  // A plain value over the summed wall time of the three downloads, so the adapter=1 figure can be
  // divided directly by the adapter=0 one.
  state.counters["bytes_per_second"] = static_cast<double>(total) / secs;
}
BENCHMARK(BM_TuicDownload)->ArgName("adapter")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TuicPoolShortRelays(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  EchoServer srv;
  constexpr int kRelays = 3000;
  tuic::PoolClientPtr pool = tuic::NewPoolClientV4(srv.Option(5000));
  tuic::PoolDialFunc dial = srv.Dial();
  std::vector<constant::DialerPtr> keys;
  // Different routing marks make dialers with different options, which gives the pool distinct
  // keys. The marks never reach a socket, since Dial() ignores its dialer.
  for (int i = 0; i < clients; i++) keys.push_back(dialer::NewDialer({dialer::WithRoutingMark(i + 1)}));
  double secs = 0;
  std::atomic<int> ok{0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    BlockOn(srv.cex, [](tuic::PoolClient* pool, tuic::PoolDialFunc dial, std::atomic<int>* ok,
                        std::vector<constant::DialerPtr> keys) -> Task<void> {
      Executor ex = co_await asio::this_coro::executor;
      TaskGroup workers;
      // Shared by the 32 workers: each takes the next index, so every relay number is handed out
      // once. Each worker stops at its first index past the end, which leaves the counter at 3032.
      auto next = std::make_shared<std::atomic<int>>(0);
      for (int w = 0; w < 32; w++) {
        workers.SpawnFn(ex, [pool, dial, ok, next, keys]() -> Task<void> {
          for (int i = (*next)++; i < kRelays; i = (*next)++) {
            // Spreads the relays evenly over the keys: with four keys, relay 5 uses keys[1].
            if (co_await Relay(pool, dial, true, keys[static_cast<size_t>(i) % keys.size()])) (*ok)++;
          }
        });
      }
      // Waits until the 32 workers have finished, so the time taken after BlockOn covers all
      // relays.
      co_await workers.Join();
    }(pool.get(), dial, &ok, keys));
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // ok would add up over several iterations, so this test relies on Iterations(1) below.
  if (ok < kRelays) state.SkipWithError("relays failed");
  state.counters["relays_per_second"] = ok / secs;
  // Taken from the pool itself rather than from the argument, so a client added during the run
  // would show here.
  state.counters["clients"] = static_cast<double>(pool->Clients(false).size());
}
BENCHMARK(BM_TuicPoolShortRelays)->ArgName("clients")->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
