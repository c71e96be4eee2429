// bench-deps: core_transport_vless core_transport_vmess vision_test_server core_component_tls_test_certs
// VLESS + REALITY + Vision carrying an inner TLS 1.3 bulk download, side by
// side with a direct TCP relay of the same inner transfer.
//
//   inner client (OpenSSL, thread) -> our Relay -> [direct: inner server]
//                                               -> [vision: VLESS/Vision over REALITY -> test server -> inner server]
//
// The inner server sends kTransfer bytes over TLS 1.3 once the handshake is
// done; the clock runs from the inner client's handshake to its last byte.
// Counters: GB/s of the inner transfer and our relay thread's CPU seconds per
// GB (the Vision client's handshakes, framing and copy included). Vision
// switches to the raw sockets after the inner handshake, so the relay then
// splices like the direct one; goal: vision >= 0.9x direct.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bench/loopback_fds.h"
#include "core/common/net/relay.h"
#include "core/common/net/tcp_conn.h"
#include "core/common/utils/uuid.h"
#include "core/component/tls/test_certs.h"
#include "core/transport/vless/vision/vision.h"
#include "core/transport/vless/vless.h"
#include "core/transport/vmess/tls.h"
#include "tests/reality_server/server.h"
#include "tests/vision_server/server.h"

namespace {

using namespace core;
namespace rs = core::test::reality;
namespace vs = core::test::vision;
using Clock = std::chrono::steady_clock;
constexpr size_t kTransfer = size_t{256} << 20;
constexpr std::string_view kUser = "0b4fd1f9-5b59-4f6e-a1b6-4b1f1a9e6c01";

using bench::Connect;
using bench::Listen;

SSL_CTX* ServerCtx(const tls::test::TestPKI& pki) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_num_tickets(ctx, 0);
  BIO* cb = BIO_new_mem_buf(pki.leaf.cert_pem.data(), static_cast<int>(pki.leaf.cert_pem.size()));
  X509* leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(pki.leaf.key_pem.data(), static_cast<int>(pki.leaf.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  BIO_free(kb);
  return ctx;
}

// The inner server: one connection, kTransfer bytes over TLS 1.3, then close.
std::thread InnerServer(int listen_fd, SSL_CTX* ctx) {
  return std::thread([listen_fd, ctx] {
    int fd = ::accept(listen_fd, nullptr, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::vector<char> buf(1 << 16, 'x');
      for (size_t sent = 0; sent < kTransfer;) {
        const int n = SSL_write(ssl, buf.data(), static_cast<int>(std::min(buf.size(), kTransfer - sent)));
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  });
}

struct ClientRun {
  size_t got = 0;
  double secs = 0;
};

// The inner client: handshake, then read to the end.
std::thread InnerClient(uint16_t port, ClientRun* out) {
  return std::thread([port, out] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    int fd = Connect(port);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    if (SSL_connect(ssl) == 1) {
      const auto t0 = Clock::now();
      std::vector<char> buf(1 << 16);
      for (;;) {
        const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) break;
        out->got += static_cast<size_t>(n);
      }
      out->secs = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
  });
}

double ThreadCpu() {
  rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Our side: accepts the inner client and relays it, directly or through
// VLESS + Vision over REALITY.
Task<Error> RelayOne(int listen_fd, bool vision, uint16_t inner_port, uint16_t reality_port, rs::Key32 pub) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket in(ex), out(ex);
  in.assign(asio::ip::tcp::v4(), ::accept(listen_fd, nullptr, nullptr));
  out.assign(asio::ip::tcp::v4(), Connect(vision ? reality_port : inner_port));
  net::ConnPtr left = net::TcpConn::New(std::move(in));
  net::ConnPtr right = net::TcpConn::New(std::move(out));
  if (vision) {
    transport::vmess::TLSConfig tc;
    tc.Host = "example.com";
    tc.ClientFingerprint = "chrome";
    tc.Reality = tls::reality::RealityConfig{pub, {0x0B}};
    Task<Result<net::ConnPtr>> hs = transport::vmess::StreamTLSConn(Context::Background(), right, tc);
    Result<net::ConnPtr> stream = co_await std::move(hs);
    if (!stream.ok()) co_return stream.error();
    auto addons = std::make_shared<transport::vless::Addons>();
    addons->Flow = std::string(transport::vless::XRV);
    auto client = transport::vless::Client::NewClient(kUser, addons);
    transport::vless::DstAddr dst;
    dst.AddrType = transport::vless::AtypIPv4;
    dst.Addr = {127, 0, 0, 1};
    dst.Port = inner_port;
    Result<net::ConnPtr> vc = (*client)->StreamConn(*stream, dst);
    if (!vc.ok()) co_return vc.error();
    right = *vc;
  }
  co_await net::Relay(left, right);
  co_return Error{};
}

void BM_InnerTLS13Download(benchmark::State& state) {
  const bool vision = state.range(0) != 0;
  const tls::test::TestPKI pki = tls::test::MakePKI();
  SSL_CTX* server_ctx = ServerCtx(pki);
  const auto keys = rs::NewX25519KeyPair();
  const vs::UUID16 uuid = utils::UUIDMap(kUser)->Bytes();
  vs::Stats stats;
  rs::ServerOptions opts = vs::RealityVisionOptions(keys.first, uuid, stats);
  opts.short_ids = {{0x0B}};
  rs::Server reality(opts);
  for (auto _ : state) {
    uint16_t inner_port, relay_port;
    int inner_listen = Listen(&inner_port);
    int relay_listen = Listen(&relay_port);
    std::thread server = InnerServer(inner_listen, server_ctx);
    double cpu = 0;
    Error err;
    std::thread relay([&] {
      asio::io_context ctx;
      const double c0 = ThreadCpu();
      asio::co_spawn(ctx, RelayOne(relay_listen, vision, inner_port, reality.Port(), keys.second),
                     [&](std::exception_ptr, Error e) { err = e; });
      ctx.run();
      cpu = ThreadCpu() - c0;
    });
    ClientRun run;
    std::thread client = InnerClient(relay_port, &run);
    client.join();
    relay.join();
    server.join();
    ::close(inner_listen);
    ::close(relay_listen);
    state.SetIterationTime(run.secs);
    state.counters["GB/s"] = run.got / 1e9 / run.secs;
    state.counters["relay_cpu_s/GB"] = cpu / (run.got / 1e9);
    if (err) state.SkipWithError(err.Message().c_str());
    if (run.got != kTransfer) state.SkipWithError("short transfer");
  }
  if (vision) state.counters["went_direct"] = stats.downlink_direct.load() > 0 ? 1 : 0;
  SSL_CTX_free(server_ctx);
}

BENCHMARK(BM_InnerTLS13Download)->Arg(0)->Arg(1)->ArgName("vision")->UseManualTime()->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
