// bench-deps: core_adapter_outbound core_component_tls_test_certs core_testing
// CPU per GiB of a 256 MiB upload through the HTTP, SOCKS5 and Trojan
// adapters, side by side in one run with each peer's own client through the
// same server: tinyproxy with `curl --proxytunnel`, danted with
// `curl --socks5`, trojan-gfw with trojan-gfw in client mode (fed by
// `curl --socks5`). The upload is one HTTP PUT to a loopback sink that takes
// the body and answers 200.
//
// Figures: ours is the CPU time of the client thread that runs the adapter
// (nothing else runs there); curl's is its process's (getrusage of the
// children); trojan-gfw's client is its process's (/proc/<pid>/stat).
// The goal: ours no higher than the peer client's.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <time.h>

#include <memory>

#include "bench/upload_harness.h"
#include "core/adapter/outbound/http.h"
#include "core/adapter/outbound/socks5.h"
#include "core/adapter/outbound/trojan.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"

namespace {

using namespace core;
using namespace core::adapter::outbound;
using namespace std::chrono_literals;

using bench::ClientThread;
using bench::ProcessCpuSeconds;
using bench::ThreadCpuSeconds;
constexpr size_t kTransfer = bench::kUploadBytes;
constexpr size_t kChunk = bench::kUploadChunk;
constexpr std::string_view kPassword = "bench";

double ChildrenCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

const tls::test::TestPKI& Pki() {
  static const tls::test::TestPKI pki = tls::test::MakePKI();
  return pki;
}

// Reads one request head, then kTransfer body bytes, then answers 200.
Task<void> PutSink(net::ConnPtr c) {
  std::vector<uint8_t> buf(kChunk);
  std::string head;
  size_t body = 0;
  for (;;) {
    IoResult r = co_await c->Read(buf);
    if (r.n == 0 && r.err) co_return;
    if (body == 0 && head.find("\r\n\r\n") == std::string::npos) {
      head.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
      const size_t end = head.find("\r\n\r\n");
      if (end != std::string::npos) body = head.size() - end - 4;
    } else {
      body += r.n;
    }
    if (body >= kTransfer) break;
    if (r.err) co_return;
  }
  static constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(kOk.data()), kOk.size()));
  (void)c->Close();  // one upload per connection
}

// One PUT of kTransfer bytes through the adapter to the sink: the client
// thread's CPU seconds, or a negative number on failure.
Task<double> UploadThrough(std::shared_ptr<constant::ProxyAdapter> a, uint16_t sink) {
  const double cpu0 = ThreadCpuSeconds();
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = IPAddr::V4(127, 0, 0, 1);
  m->DstPort = sink;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  Result<constant::ConnPtr> c = co_await a->DialContext(ctx, m, {});
  cancel();
  if (!c.ok()) co_return -1;
  const std::string head = fmt::format("PUT /up HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n", sink,
                                       kTransfer);
  IoResult w = co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  std::vector<uint8_t> buf(kChunk, 0x5A);
  for (size_t sent = 0; !w.err && sent < kTransfer; sent += kChunk) w = co_await (*c)->Write(buf);
  std::vector<uint8_t> answer(256);
  IoResult r = co_await (*c)->Read(answer);
  (void)(*c)->Close();  // done
  const double cpu = ThreadCpuSeconds() - cpu0;
  co_return !w.err && r.n > 0 ? cpu : -1;
}

enum Kind { kHttp = 0, kSocks5 = 1, kTrojan = 2 };

// The server of a kind on 127.0.0.1, relaying to anywhere on loopback.
struct Server {
  test::TempDir dir;
  uint16_t port = test::FreeTcpPort();
  std::unique_ptr<test::Peer> peer;
  bool ok = false;
  Server(Kind kind, uint16_t sink) {
    std::vector<std::string> argv;
    if (kind == kHttp) {
      argv = {"tinyproxy", "-d", "-c",
              dir.Write("tinyproxy.conf", fmt::format("Port {}\nListen 127.0.0.1\nTimeout 600\nMaxClients 20\n"
                                                      "Allow 127.0.0.1\nLogLevel Critical\n",
                                                      port))};
    } else if (kind == kSocks5) {
      argv = {"danted", "-f",
              dir.Write("danted.conf",
                        fmt::format("logoutput: stderr\ninternal: 127.0.0.1 port = {}\nexternal: 127.0.0.1\n"
                                    "socksmethod: none\nclientmethod: none\nuser.privileged: root\n"
                                    "user.unprivileged: nobody\nclient pass {{\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}}\n"
                                    "socks pass {{\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n}}\n",
                                    port))};
    } else {
      const std::string cert = dir.Write("chain.pem", Pki().ChainPEM());
      const std::string key = dir.Write("key.pem", Pki().leaf.key_pem);
      argv = {"trojan", "-c",
              dir.Write("server.json",
                        fmt::format(R"({{"run_type": "server", "local_addr": "127.0.0.1", "local_port": {},
                          "remote_addr": "127.0.0.1", "remote_port": {}, "password": ["{}"], "log_level": 2,
                          "ssl": {{"cert": "{}", "key": "{}", "cipher_tls13": "TLS_AES_128_GCM_SHA256",
                          "alpn": ["http/1.1"]}}}})",
                                    port, sink, kPassword, cert, key))};
    }
    if (!test::HaveProgram(argv[0])) return;
    peer = std::make_unique<test::Peer>(argv, dir.Path());
    ok = peer->WaitForTcpPort(port, 10s);
  }
};

std::shared_ptr<constant::ProxyAdapter> Adapter(Kind kind, uint16_t port) {
  if (kind == kHttp) {
    HttpOption o;
    o.Name = "http";
    o.Server = "127.0.0.1";
    o.Port = port;
    return *NewHttp(o);
  }
  if (kind == kSocks5) {
    Socks5Option o;
    o.Name = "socks5";
    o.Server = "127.0.0.1";
    o.Port = port;
    return *NewSocks5(o);
  }
  TrojanOption o;
  o.Name = "trojan";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = std::string(kPassword);
  o.SNI = "localhost";
  o.SkipCertVerify = true;
  o.ClientFingerprint = "none";
  return *NewTrojan(o);
}

const char* KindName(Kind k) { return k == kHttp ? "http/tinyproxy" : k == kSocks5 ? "socks5/danted" : "trojan/trojan-gfw"; }

void BM_Adapter(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  test::AcceptServer sink(PutSink);
  Server server(kind, sink.Port());
  if (!server.ok) {
    state.SkipWithError("server not installed or not started");
    return;
  }
  std::shared_ptr<constant::ProxyAdapter> a = Adapter(kind, server.port);
  ClientThread client;
  double cpu = 0;
  size_t moved = 0;
  for (auto _ : state) {
    const double used = BlockOn(client.ctx.get_executor(), UploadThrough(a, sink.Port()));
    if (used < 0) {
      state.SkipWithError("transfer failed");
      break;
    }
    cpu += used;
    moved += kTransfer;
  }
  bench::ReportCpuPerGiB(state, cpu, moved);
  state.SetLabel(std::string("our adapter, ") + KindName(kind));
}

// The peer's own client over the same server: curl, or trojan-gfw's client
// fed by curl (then only the trojan-gfw client's CPU counts).
void BM_PeerClient(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  if (!test::HaveProgram("curl")) {
    state.SkipWithError("curl is not installed");
    return;
  }
  test::AcceptServer sink(PutSink);
  Server server(kind, sink.Port());
  if (!server.ok) {
    state.SkipWithError("server not installed or not started");
    return;
  }
  test::TempDir dir;
  const std::string file = dir.Path() + "/upload.bin";
  std::ofstream(file).close();
  // A sparse file: curl's reads of it cost next to nothing.
  if (::truncate(file.c_str(), static_cast<off_t>(kTransfer)) != 0) {
    state.SkipWithError("cannot make the upload file");
    return;
  }
  std::unique_ptr<test::Peer> trojan_client;
  std::string proxy_args;
  if (kind == kHttp) {
    proxy_args = fmt::format("--proxytunnel -x http://127.0.0.1:{}", server.port);
  } else if (kind == kSocks5) {
    proxy_args = fmt::format("--socks5 127.0.0.1:{}", server.port);
  } else {
    const uint16_t local = test::FreeTcpPort();
    trojan_client = std::make_unique<test::Peer>(
        std::vector<std::string>{
            "trojan", "-c",
            dir.Write("client.json",
                      fmt::format(R"({{"run_type": "client", "local_addr": "127.0.0.1", "local_port": {},
                        "remote_addr": "127.0.0.1", "remote_port": {}, "password": ["{}"], "log_level": 2,
                        "ssl": {{"verify": false, "sni": "localhost", "cipher_tls13": "TLS_AES_128_GCM_SHA256",
                        "alpn": ["http/1.1"]}}}})",
                                  local, server.port, kPassword))},
        dir.Path());
    if (!trojan_client->WaitForTcpPort(local, 10s)) {
      state.SkipWithError("trojan-gfw client did not start");
      return;
    }
    proxy_args = fmt::format("--socks5 127.0.0.1:{}", local);
  }
  const std::string cmd = fmt::format("curl -s -o /dev/null -w '%{{http_code}}' --max-time 120 {} -T {} "
                                      "http://127.0.0.1:{}/up",
                                      proxy_args, file, sink.Port());
  double cpu = 0;
  size_t moved = 0;
  for (auto _ : state) {
    const double before = trojan_client ? ProcessCpuSeconds(trojan_client->Pid()) : ChildrenCpuSeconds();
    test::CommandResult r = test::RunCommand(cmd);
    const double after = trojan_client ? ProcessCpuSeconds(trojan_client->Pid()) : ChildrenCpuSeconds();
    if (r.out != "200") {
      state.SkipWithError(("curl: " + r.out).c_str());
      break;
    }
    cpu += after - before;
    moved += kTransfer;
  }
  bench::ReportCpuPerGiB(state, cpu, moved);
  state.SetLabel(std::string(trojan_client ? "trojan-gfw client, " : "curl, ") + KindName(kind));
}

BENCHMARK(BM_Adapter)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(3);
BENCHMARK(BM_PeerClient)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(3);

}  // namespace
BENCHMARK_MAIN();
