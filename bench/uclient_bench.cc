// bench-deps: core_component_tls_uclient core_common_net OpenSSL::SSL
// The browser-imitating TLS client beside OpenSSL's own client, same cipher:
//  - bulk records over loopback TCP from and to an in-process OpenSSL
//    server (download: the server writes without end; upload: it discards);
//    ours runs as UConn over TcpConn, OpenSSL's as a blocking SSL socket,
//    both reading and writing 64 KiB per call as a relay does;
//  - the client's CPU time per handshake (server work not counted), both
//    clients verifying the same chain.
// Goals: throughput >= 0.9x OpenSSL's; handshake under 1 ms.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "core/common/net/tcp_conn.h"
#include "core/component/tls/uclient/test_peer.h"
#include "core/component/tls/uclient/uconn.h"

using namespace core;
using namespace core::tls::uclient;

namespace {

// One iteration equals sixteen full kCall buffers: 1048576 / 65536 = 16.
constexpr size_t kChunk = 1 << 20;  // bytes per benchmark iteration
constexpr size_t kCall = 1 << 16;   // bytes per Read/Write call, a relay's buffer

// Built on first use and kept for the whole process, so each server and client in these runs works
// with the same certificates and key generation is not repeated per benchmark.
testing::Pki& SharedPki() {
  static testing::Pki pki;
  return pki;
}

// An OpenSSL TLS 1.3 server on a loopback port, one thread per connection.
// The client's first byte picks the mode: 'D' writes without end, 'U' reads
// and discards. A connection ends when its client goes away.
class BulkServer {
 public:
  explicit BulkServer(const char* suite) {
    // Process-wide. A client that closes while Serve is in SSL_write would otherwise raise SIGPIPE
    // and end the benchmark; ignored, the write fails and the loop stops.
    signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    // The suite list set next applies to TLS 1.3 only, so older versions are shut out to make it
    // decide the cipher.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx_, suite);
    SSL_CTX_use_certificate(ctx_, SharedPki().leaf.cert);
    SSL_CTX_use_PrivateKey(ctx_, SharedPki().leaf.key);
    // Without tickets the server sends no post-handshake messages ahead of the bulk data.
    SSL_CTX_set_num_tickets(ctx_, 0);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero, so the kernel picks a free port; getsockname below reads it back for
    // Port().
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(fd_, 16);
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, because the thread uses ctx_ and the listening fd_ from its first moment.
    accept_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        conns_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  // The order matters: shutdown wakes the blocked accept, and accept_ is joined before conns_ is
  // walked, since that thread appends to it. Joining the connections waits for each Serve loop to
  // end, so clients have to be closed before the server goes out of scope. ctx_ goes last, after
  // its users.
  ~BulkServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    accept_.join();
    for (auto& t : conns_) t.join();
    SSL_CTX_free(ctx_);
  }
  uint16_t Port() const { return port_; }

 private:
  void Serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    char mode = 0;
    if (SSL_accept(ssl) == 1 && SSL_read(ssl, &mode, 1) == 1) {
      // A 64 KiB write exceeds the 16 KiB TLS record limit, so each call yields several records,
      // at least four.
      std::vector<char> buf(1 << 16, 'x');
      if (mode == 'D') {
        while (SSL_write(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
        }
      } else {
        while (SSL_read(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
        }
      }
    }
    SSL_free(ssl);
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
    close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_;
  std::vector<std::thread> conns_;
};

const char* SuiteName(int64_t arg) { return arg == 0 ? "TLS_AES_128_GCM_SHA256" : "TLS_CHACHA20_POLY1305_SHA256"; }

// Connects, then sends the mode byte. The server reads that byte only after SSL_accept succeeds,
// so the handshake falls here and not in the timed loop. A failed connect or write leaves as an
// exception.
Task<std::shared_ptr<UConn>> OursConnect(uint16_t port, char mode) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  co_await s.async_connect(ep, asio::use_awaitable);
  std::shared_ptr<UConn> c = UClient(net::TcpConn::New(std::move(s)), testing::TrustingConfig(SharedPki()),
                                     HelloChrome_106);
  const uint8_t m[1] = {static_cast<uint8_t>(mode)};
  IoResult w = co_await c->Write(m);
  if (w.err) throw std::runtime_error(w.err.Message());
  co_return c;
}

// Calls may move less than the buffer holds, so progress is counted by r.n and the loop runs until
// at least kChunk has passed. buf is borrowed and has to outlive the coroutine; the caller's
// BlockOn sees to that.
Task<void> OursMove(UConn* c, bool download, std::vector<uint8_t>* buf) {
  size_t moved = 0;
  while (moved < kChunk) {
    IoResult r;
    if (download) {
      r = co_await c->Read(*buf);
    } else {
      r = co_await c->Write(*buf);
    }
    if (r.err) throw std::runtime_error(r.err.Message());
    moved += r.n;
  }
}

void BM_Bulk_Ours(benchmark::State& state, bool download) {
  BulkServer server(SuiteName(state.range(0)));
  Executor ex = Runtime::Default().NextExecutor();
  std::shared_ptr<UConn> c = BlockOn(ex, OursConnect(server.Port(), download ? 'D' : 'U'));
  std::vector<uint8_t> buf(kCall, 'y');
  for (auto _ : state) BlockOn(ex, OursMove(c.get(), download, &buf));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
  // Labels the run with the suite actually negotiated, not the one asked for.
  state.SetLabel(fmt::format("cipher {:04x}", c->ConnState().CipherSuite));
  (void)c->Close();  // teardown
}

void BM_Bulk_OpenSSL(benchmark::State& state, bool download) {
  BulkServer server(SuiteName(state.range(0)));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // SSL_CTX_set_cert_store takes over one reference and SSL_CTX_free drops it. The extra reference
  // keeps the shared store alive for later benchmarks.
  X509_STORE_up_ref(SharedPki().store);
  SSL_CTX_set_cert_store(ctx, SharedPki().store);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(server.Port());
  connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "example.com");
  // The line above only sends the server name; this one makes the name check part of certificate
  // verification.
  SSL_set1_host(ssl, "example.com");
  if (SSL_connect(ssl) != 1) state.SkipWithError("OpenSSL client handshake failed");
  char mode = download ? 'D' : 'U';
  SSL_write(ssl, &mode, 1);
  std::vector<char> buf(kCall, 'y');
  for (auto _ : state) {
    size_t moved = 0;
    while (moved < kChunk) {
      int n = download ? SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))
                       : SSL_write(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) {
        state.SkipWithError("OpenSSL client I/O failed");
        break;
      }
      moved += static_cast<size_t>(n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
  // The protocol id is the two-byte number used on the wire, so TLS_AES_128_GCM_SHA256 prints as
  // "cipher 1301".
  state.SetLabel(fmt::format("cipher {:04x}", SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl))));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // Closing the socket ends the server's Serve loop, which the BulkServer destructor then joins.
  close(fd);
}

// Arg picks the suite through SuiteName. Wall time is used because the server encrypts or decrypts
// on its own thread and the client spends time waiting for it.
BENCHMARK_CAPTURE(BM_Bulk_Ours, download, true)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk_OpenSSL, download, true)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk_Ours, upload, false)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk_OpenSSL, upload, false)->Arg(0)->Arg(1)->UseRealTime();

// Counts only the calling thread's CPU time, so two readings can be subtracted only when taken on
// the same thread. For example, 2 s and 500000000 ns give 2.5.
double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Client CPU only: the server's steps run outside the measured spans.
void BM_HandshakeClientCPU_Ours(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh server for each handshake, made before the clock is read so its setup is not charged
    // to the client.
    testing::MemServer server(SharedPki().leaf);
    double t0 = ThreadCpuSeconds();
    Engine e(testing::TrustingConfig(SharedPki()), HelloChrome_106);
    if (Error err = e.Start()) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    // The first span covers building the engine and producing its hello. The second covers the
    // server's flight; with 100 us and 300 us, the iteration reports 400 us.
    double spent = ThreadCpuSeconds() - t0;
    server.ServerFeed(e.Output());
    // Consumed only after the server has been fed, as Output() is what still waits to be sent.
    e.ConsumeOutput(e.Output().size());
    // Cannot finish yet, as the client's last message is missing, so the result is ignored; the
    // call is made for the flight it writes.
    SSL_do_handshake(server.ssl());
    std::vector<uint8_t> flight = server.ServerDrain();
    t0 = ThreadCpuSeconds();
    e.Feed(flight);
    Error err = e.Process();
    spent += ThreadCpuSeconds() - t0;
    // Completion is checked after a single server flight; the client's closing output is not
    // carried back.
    if (err || !e.HandshakeComplete()) state.SkipWithError("handshake failed");
    state.SetIterationTime(spent);
  }
}
BENCHMARK(BM_HandshakeClientCPU_Ours)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_HandshakeClientCPU_OpenSSL(benchmark::State& state) {
  // The context is made once, outside the measured spans; only per-connection work counts.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  X509_STORE_up_ref(SharedPki().store);
  SSL_CTX_set_cert_store(ctx, SharedPki().store);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  for (auto _ : state) {
    testing::MemServer server(SharedPki().leaf);
    double t0 = ThreadCpuSeconds();
    SSL* ssl = SSL_new(ctx);
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    // The SSL object now owns both BIOs, and SSL_free releases them.
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_tlsext_host_name(ssl, "example.com");
    SSL_set1_host(ssl, "example.com");
    // With nothing to read yet, this stops after writing the hello to wbio, so its result is not
    // checked; the second SSL_connect resumes the same handshake and decides success.
    SSL_connect(ssl);
    std::vector<uint8_t> hello(static_cast<size_t>(BIO_pending(wbio)));
    BIO_read(wbio, hello.data(), static_cast<int>(hello.size()));
    double spent = ThreadCpuSeconds() - t0;
    server.ServerFeed(hello);
    SSL_do_handshake(server.ssl());
    std::vector<uint8_t> flight = server.ServerDrain();
    t0 = ThreadCpuSeconds();
    BIO_write(rbio, flight.data(), static_cast<int>(flight.size()));
    int ok = SSL_connect(ssl);
    SSL_free(ssl);
    spent += ThreadCpuSeconds() - t0;
    if (ok != 1) state.SkipWithError("OpenSSL handshake failed");
    state.SetIterationTime(spent);
  }
  SSL_CTX_free(ctx);
}
// Manual time makes the reported figure the sum passed to SetIterationTime, leaving out the
// server's steps.
BENCHMARK(BM_HandshakeClientCPU_OpenSSL)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
