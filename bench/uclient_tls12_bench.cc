// bench-deps: core_component_tls_uclient OpenSSL::SSL
// The browser-imitating client's TLS 1.2 receive path beside OpenSSL's own
// TLS 1.2 client, same server and suite, bytes carried through memory: an
// OpenSSL server writes 1 MiB per iteration in 16 KiB records, the client
// decrypts and hands it all out. Both sides of each run pay the same server
// encryption, so the difference is the client's record opening (the CBC
// suites include our constant-time padding and MAC check).
// Goal: ours >= 0.8x OpenSSL's throughput for every suite.
#include <benchmark/benchmark.h>

#include <openssl/rand.h>

#include "core/component/tls/uclient/test_peer.h"

using namespace core;
using namespace core::tls::uclient;

namespace {

constexpr size_t kChunk = 1 << 20;
constexpr size_t kRecord = 1 << 14;

const char* const kCiphers[] = {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305",
                                "ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES128-SHA256"};

testing::Pki& SharedPki() {
  static testing::Pki pki;
  return pki;
}

const std::vector<uint8_t>& Payload() {
  static const std::vector<uint8_t> p = [] {
    std::vector<uint8_t> v(kRecord);
    RAND_bytes(v.data(), static_cast<int>(v.size()));
    return v;
  }();
  return p;
}

void ServerWrites(SSL* server) {
  for (size_t done = 0; done < kChunk; done += kRecord)
    SSL_write(server, Payload().data(), static_cast<int>(kRecord));
}

void BM_TLS12Download_Ours(benchmark::State& state) {
  const char* ciphers = kCiphers[state.range(0)];
  state.SetLabel(ciphers);
  testing::MemServer server(SharedPki().leaf);
  SSL_set_min_proto_version(server.ssl(), TLS1_2_VERSION);
  SSL_set_max_proto_version(server.ssl(), TLS1_2_VERSION);
  SSL_set_cipher_list(server.ssl(), ciphers);
  // 360's hello offers the ECDSA CBC suites; android's the AEAD ones.
  const std::string name = ciphers;
  const bool aead = name.find("GCM") != std::string::npos || name.find("CHACHA") != std::string::npos;
  Engine e(testing::TrustingConfig(SharedPki()), aead ? HelloAndroid_11 : Hello360_7_5);
  if (Error err = server.Handshake(e)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    ServerWrites(server.ssl());
    std::vector<uint8_t> wire = server.ServerDrain();
    e.Feed(wire);
    size_t got = 0;
    for (int i = 0; i < 1000 && got < kChunk; i++) {
      if (Error err = e.Process()) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
      got += e.Input().size();
      e.ConsumeInput(e.Input().size());
    }
    if (got != kChunk) {
      state.SkipWithError("short read");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_TLS12Download_OpenSSL(benchmark::State& state) {
  const char* ciphers = kCiphers[state.range(0)];
  state.SetLabel(ciphers);
  testing::MemServer server(SharedPki().leaf);
  SSL_set_min_proto_version(server.ssl(), TLS1_2_VERSION);
  SSL_set_max_proto_version(server.ssl(), TLS1_2_VERSION);
  SSL_set_cipher_list(server.ssl(), ciphers);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, ciphers);
  SSL_CTX_set_cert_store(ctx, X509_STORE_new());
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), SharedPki().ca.cert);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* client = SSL_new(ctx);
  SSL_set_tlsext_host_name(client, "example.com");
  SSL_set1_host(client, "example.com");
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio, -1);
  SSL_set_bio(client, rbio, wbio);
  SSL_set_connect_state(client);
  char buf[1 << 16];
  auto carry = [&] {
    int n;
    while ((n = BIO_read(wbio, buf, sizeof(buf))) > 0) server.ServerFeed(std::span(reinterpret_cast<uint8_t*>(buf), n));
    std::vector<uint8_t> back = server.ServerDrain();
    BIO_write(rbio, back.data(), static_cast<int>(back.size()));
  };
  for (int i = 0; i < 20 && !(SSL_is_init_finished(client) && SSL_is_init_finished(server.ssl())); i++) {
    SSL_do_handshake(client);
    carry();
    SSL_do_handshake(server.ssl());
    carry();
  }
  if (!SSL_is_init_finished(client)) state.SkipWithError("OpenSSL handshake failed");
  for (auto _ : state) {
    if (!SSL_is_init_finished(client)) break;
    ServerWrites(server.ssl());
    std::vector<uint8_t> wire = server.ServerDrain();
    BIO_write(rbio, wire.data(), static_cast<int>(wire.size()));
    size_t got = 0;
    int n;
    while (got < kChunk && (n = SSL_read(client, buf, sizeof(buf))) > 0) got += static_cast<size_t>(n);
    if (got != kChunk) {
      state.SkipWithError("short read");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
  SSL_free(client);
  SSL_CTX_free(ctx);
}

}  // namespace

BENCHMARK(BM_TLS12Download_Ours)->DenseRange(0, 3);
BENCHMARK(BM_TLS12Download_OpenSSL)->DenseRange(0, 3);

BENCHMARK_MAIN();
