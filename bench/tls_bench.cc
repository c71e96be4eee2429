// bench-deps: core_component_tls core_component_tls_test_certs core_common_net
// Bulk TLS throughput on loopback, client -> server, TLS 1.3 with
// AES-128-GCM and ChaCha20-Poly1305: our engine (tls::Conn over TcpConn, the
// two ends on two io workers) side by side with two plain OpenSSL SSL objects
// on blocking sockets in two threads, the same 64 KiB writes and reads.
// Counters: bytes/s, heap allocations (ours and OpenSSL's) per MiB moved
// during the transfer after the handshake, and the CPU seconds per GiB of the
// sending and the receiving thread (steadier than throughput on a shared
// machine, where a descheduled thread stalls the whole pipe).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "core/common/net/tcp_conn.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/test_certs.h"

namespace {

// Every heap allocation, and those made by operator new (our code) alone.
std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_new_allocs{0};

// Calls malloc directly rather than operator new, so an OpenSSL allocation raises g_allocs but not
// g_new_allocs. Relaxed order is enough because the counters guard no other data.
void* CountingMalloc(size_t n, const char*, int) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
// Each call counts as one allocation, whether the block grows in place or moves.
void* CountingRealloc(void* p, size_t n, const char*, int) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
// Frees are not counted: the figures tell how often memory is requested, not how much stays live.
void CountingFree(void* p, const char*, int) { std::free(p); }
// Before OpenSSL allocates anything.
const bool g_hooked = CRYPTO_set_mem_functions(CountingMalloc, CountingRealloc, CountingFree);

}  // namespace

// Raises both counters, so with the OpenSSL hooks installed g_allocs minus g_new_allocs is
// OpenSSL's share. The array form is not replaced; the standard one forwards here and is counted
// too.
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_new_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhaustion, so a request for zero bytes
  // becomes one for a single byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace core;
using tcp = asio::ip::tcp;
// 268,435,456 bytes, exactly 4096 chunks of kChunk. Keep it a multiple of kChunk: the senders
// write whole chunks only, so with chunks of 100,000 bytes they would send 268,500,000 and the
// receiver's total need no longer equal kTransfer.
constexpr size_t kTransfer = size_t{256} << 20;
constexpr size_t kChunk = 65536;

// CPU time of the calling thread.
double ThreadCpuSeconds() {
  // Covers only the thread that makes the call, so the two readings of a difference have to come
  // from the same thread.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// allocs: during the transfers, all and those by operator new.
void SetCounters(benchmark::State& state, uint64_t allocs, uint64_t new_allocs, double send_cpu, double recv_cpu,
                 uint64_t moved) {
  // moved is the number of bytes received and has to be above 0, as everything here is divided by
  // it. Four full iterations move 1024 MiB, which is 1 GiB, so the CPU figures then equal the
  // summed seconds.
  const double mib = static_cast<double>(moved) / (1 << 20);
  state.counters["allocs_per_MiB"] = static_cast<double>(allocs) / mib;
  state.counters["new_allocs_per_MiB"] = static_cast<double>(new_allocs) / mib;
  const double gib = static_cast<double>(moved) / static_cast<double>(size_t{1} << 30);
  state.counters["send_cpu_s_per_GiB"] = send_cpu / gib;
  state.counters["recv_cpu_s_per_GiB"] = recv_cpu / gib;
}

// Returns the connecting end in a and the accepted end in b, as blocking TCP sockets that the
// caller owns. One thread can do both steps in turn because the kernel completes the connection
// into the listen backlog before accept4 runs.
void SocketPair(int* a, int* b) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one at bind; getsockname then reads it back for
  // the connect.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(lfd, 1);
  socklen_t len = sizeof(addr);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  *a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(*a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  *b = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(lfd);
}

// Built on the first call and kept until exit, so both engines present the same chain and key and
// the key generation happens once.
const tls::test::TestPKI& Pki() {
  static const tls::test::TestPKI pki = tls::test::MakePKI();
  return pki;
}

// Any value other than 0x1301 gives the ChaCha20 name. The result is more than a label:
// BM_OpenSSLDirect passes it to OpenSSL as the cipher suite list.
const char* SuiteName(uint16_t suite) { return suite == 0x1301 ? "TLS_AES_128_GCM_SHA256" : "TLS_CHACHA20_POLY1305_SHA256"; }

void BM_OurEngine(benchmark::State& state) {
  const auto suite = static_cast<uint16_t>(state.range(0));
  auto sc = std::make_shared<tls::Config>();
  sc->Certificates.push_back(*tls::X509KeyPair(Pki().ChainPEM(), Pki().leaf.key_pem));
  auto cc = std::make_shared<tls::Config>();
  cc->InsecureSkipVerify = true;
  // Only the client is restricted; with a single suite on offer the server has no other to choose.
  cc->CipherSuites = {suite};
  Executor cex = Runtime::Default().Worker(0), sex = Runtime::Default().Worker(1);
  uint64_t allocs = 0, new_allocs = 0, moved = 0;
  double send_cpu = 0, recv_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    int a, b;
    SocketPair(&a, &b);
    // The asio sockets take over the descriptors, so unlike in BM_OpenSSLDirect there is no
    // close(a) or close(b) at the end.
    auto client = tls::Conn::Client(net::TcpConn::New(tcp::socket(cex, tcp::v4(), a)), cc);
    auto server = tls::Conn::Server(net::TcpConn::New(tcp::socket(sex, tcp::v4(), b)), sc);
    // The server's handshake has to be running before this thread blocks on the client's, since
    // each side waits for messages from the other.
    auto shs = asio::co_spawn(sex, server->Handshake(), asio::use_future);
    (void)BlockOn(cex, client->Handshake());  // a failed handshake shows as a short transfer
    (void)shs.get();
    std::atomic<uint64_t>* counter = &g_allocs;
    uint64_t before = 0, new_before = g_new_allocs.load();
    state.ResumeTiming();
    double* recv_cpu_p = &recv_cpu;
    // The reader is started before the writer, on the server's executor. recv_cpu is written there
    // and read here only after sink.get(), which orders the two accesses.
    auto sink = asio::co_spawn(
        sex,
        [server, recv_cpu_p]() -> Task<size_t> {
          std::vector<uint8_t> buf(kChunk);
          size_t got = 0;
          const double cpu0 = ThreadCpuSeconds();
          while (got < kTransfer) {
            IoResult r = co_await server->Read(buf);
            // Bytes are added before the error check, so data that arrives together with an error
            // still counts.
            got += r.n;
            if (r.err) break;
          }
          *recv_cpu_p += ThreadCpuSeconds() - cpu0;
          co_return got;
        },
        asio::use_future);
    double* send_cpu_p = &send_cpu;
    // The captures live in the lambda object, not in the coroutine frame. That temporary lasts
    // until the end of this full expression, after BlockOn has returned.
    BlockOn(cex, [client, counter, &before, send_cpu_p]() -> Task<void> {
      std::vector<uint8_t> buf(kChunk, 0x5A);
      before = counter->load();
      const double cpu0 = ThreadCpuSeconds();
      for (size_t sent = 0; sent < kTransfer; sent += kChunk) {
        IoResult r = co_await client->Write(buf);
        if (r.err) break;
      }
      *send_cpu_p += ThreadCpuSeconds() - cpu0;
    }());
    // The last Write can return before the peer has read everything, so the timed part runs until
    // the reader is done.
    size_t got = sink.get();
    state.PauseTiming();
    allocs += g_allocs.load() - before;
    new_allocs += g_new_allocs.load() - new_before;
    moved += got;
    if (got != kTransfer) state.SkipWithError("short transfer");
    (void)client->Close();  // teardown
    (void)server->Close();  // teardown
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(moved));
  SetCounters(state, allocs, new_allocs, send_cpu, recv_cpu, moved);
  state.SetLabel(SuiteName(suite));
}

void BM_OpenSSLDirect(benchmark::State& state) {
  const auto suite = static_cast<uint16_t>(state.range(0));
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  {
    // The contexts take their own references to the certificate and the key, so cert may go at the
    // end of this block.
    auto cert = *tls::X509KeyPair(Pki().ChainPEM(), Pki().leaf.key_pem);
    SSL_CTX_use_certificate(sctx, cert.Leaf());
    SSL_CTX_use_PrivateKey(sctx, cert.PrivateKey());
  }
  SSL_CTX_set_min_proto_version(cctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(cctx, SuiteName(suite));
  uint64_t allocs = 0, new_allocs = 0, moved = 0;
  double send_cpu = 0, recv_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    int a, b;
    SocketPair(&a, &b);
    SSL* c = SSL_new(cctx);
    SSL* s = SSL_new(sctx);
    SSL_set_fd(c, a);
    SSL_set_fd(s, b);
    // Both calls block on each other's messages, so the accept needs a thread of its own.
    std::thread hs([s] { SSL_accept(s); });
    SSL_connect(c);
    hs.join();
    uint64_t before = g_allocs.load(), new_before = g_new_allocs.load();
    state.ResumeTiming();
    // moved and recv_cpu are plain variables: the reader alone writes them while it runs, and the
    // main thread reads them after join.
    std::thread reader([s, &moved, &recv_cpu] {
      std::vector<uint8_t> buf(kChunk);
      size_t got = 0;
      const double cpu0 = ThreadCpuSeconds();
      while (got < kTransfer) {
        // One call returns at most one TLS record, 16 KiB of data, so a 64 KiB write takes at
        // least four reads here.
        int n = SSL_read(s, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      recv_cpu += ThreadCpuSeconds() - cpu0;
      moved += got;
    });
    std::vector<uint8_t> buf(kChunk, 0x5A);
    const double cpu0 = ThreadCpuSeconds();
    for (size_t sent = 0; sent < kTransfer; sent += kChunk) {
      // On a blocking socket, without partial writes enabled, a successful call has taken the
      // whole 64 KiB.
      if (SSL_write(c, buf.data(), static_cast<int>(buf.size())) <= 0) break;
    }
    send_cpu += ThreadCpuSeconds() - cpu0;
    reader.join();
    state.PauseTiming();
    allocs += g_allocs.load() - before;
    new_allocs += g_new_allocs.load() - new_before;
    // SSL_set_fd does not hand over the descriptors, so they are closed separately below.
    SSL_free(c);
    SSL_free(s);
    ::close(a);
    ::close(b);
    state.ResumeTiming();
  }
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
  state.SetBytesProcessed(static_cast<int64_t>(moved));
  SetCounters(state, allocs, new_allocs, send_cpu, recv_cpu, moved);
  state.SetLabel(SuiteName(suite));
}

// Real time, because the main thread mostly waits while the workers do the job. Each repetition is
// 4 x 256 MiB, or 1 GiB.
BENCHMARK(BM_OurEngine)->Arg(0x1301)->Arg(0x1303)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4)->Repetitions(3);
BENCHMARK(BM_OpenSSLDirect)->Arg(0x1301)->Arg(0x1303)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4)->Repetitions(3);

}  // namespace
BENCHMARK_MAIN();
