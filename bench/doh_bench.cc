// bench-deps: core_dns core_component_tls_test_certs core_testing core_transport_quic_http3 PkgConfig::NGHTTP3
// Queries per second through the DNS-over-HTTPS client over one HTTP/2
// connection to unbound's DoH endpoint (a local-data answer, test
// certificate), with `window` exchanges in flight, bounded by count and
// time; then dnsperf in DoH mode (one client, the same window as its
// concurrent streams) against the same endpoint for the same time, side by
// side. Needs unbound and dnsperf on PATH (skipped otherwise).
// Then the same client over HTTP/3 (an "h3=true" upstream) to gtlsserver
// serving a canned answer, beside HTTP/2 to unbound in the same run, with
// 1 and 32 exchanges in flight over one connection each. Last, the first
// HTTP/3 request over a 20 ms round trip (our writes delayed) with a cached
// ticket (0-RTT) against without, to gtlsserver and to our own test server
// (which answers a 0-RTT request before the handshake completes). And DNS
// over QUIC beside DNS over TLS.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/common/task_group.h"
#include "core/component/tls/config.h"
#include "core/component/tls/test_certs.h"
#include "core/dns/doh.h"
#include "core/testing/peer.h"
#include "core/testing/unbound.h"
#include "bench/dnsperf.h"
#include "core/common/net/udp_conn.h"
#include "core/transport/quic/http3/http3.h"
#include "core/transport/quic/lossy_packet_conn.h"
#include "tests/doq_server/doq_server.h"
#include "tests/h3_server/h3_server.h"

namespace {

using namespace core;
using namespace std::chrono_literals;

constexpr int kMaxQueries = 500000;
constexpr auto kRunTime = 5s;

// unbound answering bench.unbound.test over DNS over HTTPS (HTTP/2) on
// 127.0.0.1:port with the leaf of pki; the caller waits for the port.
// With port_key "tls-port" it serves DNS over TLS there instead.
test::Peer StartUnboundDoH(test::TempDir& dir, const tls::test::TestPKI& pki, uint16_t port,
                           const char* port_key = "https-port") {
  const std::string cert = dir.Write("cert.pem", pki.ChainPEM());
  const std::string key = dir.Write("key.pem", pki.leaf.key_pem);
  const std::string server = fmt::format(R"(  interface: 127.0.0.1@{0}
  {3}: {0}
  tls-service-key: "{1}"
  tls-service-pem: "{2}"
  http-max-streams: 200
  local-zone: "unbound.test." static
  local-data: "bench.unbound.test. 300 IN A 10.0.0.1"
)",
                                         port, key, cert, port_key);
  const std::string conf = dir.Write("unbound.conf", test::UnboundConfig(dir.Path(), server, "", /*verbosity=*/0));
  return test::Peer({"unbound", "-d", "-c", conf}, dir.Path());
}

Task<void> Worker(dns::ClientPtr c, std::atomic<int>* issued, std::atomic<int>* answered,
                  std::atomic<int>* failed, Clock::time_point end) {
  for (;;) {
    if (issued->fetch_add(1) >= kMaxQueries || Clock::now() >= end) co_return;
    auto q = std::make_shared<dns::Msg>();
    q->SetQuestion("bench.unbound.test.", dns::TypeA);
    q->Id = dns::RandomId();
    Result<dns::MsgPtr> r = co_await c->ExchangeContext(Context::Background(), q);
    if (r.ok() && (*r)->Rcode == dns::RcodeSuccess) {
      answered->fetch_add(1);
    } else {
      failed->fetch_add(1);
    }
  }
}

void BM_DoHClientVsDnsperf(benchmark::State& state) {
  if (!test::HaveProgram("unbound") || !test::HaveProgram("dnsperf")) {
    state.SkipWithError("needs unbound and dnsperf");
    return;
  }
  const int window = static_cast<int>(state.range(0));
  test::TempDir dir;
  tls::test::TestPKI pki = tls::test::MakePKI();
  const uint16_t port = test::FreeTcpPort();
  test::Peer unbound = StartUnboundDoH(dir, pki, port);
  if (!unbound.WaitForTcpPort(port, 5s)) {
    state.SkipWithError("unbound did not start");
    return;
  }
  (void)tls::AddCertificate(pki.root.cert_pem);  // the test CA, for this run only
  Result<std::shared_ptr<dns::dnsOverHTTPS>> c =
      dns::newDoHClient(fmt::format("https://127.0.0.1:{}/dns-query", port), nullptr, false, {}, nullptr, "");
  for (auto _ : state) {
    // One warm-up exchange opens the HTTP/2 connection every later one shares.
    auto warm = std::make_shared<dns::Msg>();
    warm->SetQuestion("bench.unbound.test.", dns::TypeA);
    Result<dns::MsgPtr> first = BlockOn((*c)->Exchange(warm));
    if (!first.ok()) {
      state.SkipWithError(first.error().Message().c_str());
      break;
    }
    std::atomic<int> issued{0}, answered{0}, failed{0};
    const auto start = Clock::now();
    const auto end = start + kRunTime;
    TaskGroup group;
    for (int i = 0; i < window; ++i) {
      group.Spawn(Runtime::Default().NextExecutor(), Worker(*c, &issued, &answered, &failed, end));
    }
    (void)BlockOn(group.Join());
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const double ours = answered.load() / secs;
    const double theirs = bench::DnsperfQps(port, window, dir.Write("queries.txt", "bench.unbound.test A\n"),
                                            std::chrono::seconds(kRunTime).count(),
                                            fmt::format("-m doh -O doh-uri=https://127.0.0.1:{}/dns-query", port));
    state.counters["qps_client"] = ours;
    state.counters["qps_dnsperf"] = theirs;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    state.counters["failed"] = failed.load();
  }
  (void)(*c)->Close();  // teardown before the server goes
  tls::ResetCertificate();
}
BENCHMARK(BM_DoHClientVsDnsperf)->Arg(1)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond);


// Queries per second with window exchanges in flight for kRunTime/2 after
// one warm-up exchange; 0 when the warm-up fails.
double Qps(const dns::ClientPtr& c, int window, int* failures, std::string* why) {
  auto warm = std::make_shared<dns::Msg>();
  warm->SetQuestion("bench.unbound.test.", dns::TypeA);
  // Bounded retries: gtlsserver binds its socket a moment after starting.
  bool up = false;
  for (int i = 0; i < 20 && !up; i++) {
    Result<dns::MsgPtr> r = BlockOn(c->Exchange(warm));
    up = r.ok();
    if (!up) *why = c->Address() + ": " + r.error().Message();
    if (!up) std::this_thread::sleep_for(100ms);
  }
  if (!up) return 0;
  std::atomic<int> issued{0}, answered{0}, failed{0};
  const auto start = Clock::now();
  const auto end = start + kRunTime / 2;
  TaskGroup group;
  for (int i = 0; i < window; ++i) {
    group.Spawn(Runtime::Default().NextExecutor(), Worker(c, &issued, &answered, &failed, end));
  }
  (void)BlockOn(group.Join());
  *failures += failed.load();
  return answered.load() / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_DoH3VsDoH2(benchmark::State& state) {
  if (!test::HaveProgram("unbound") || !test::HaveProgram("gtlsserver")) {
    state.SkipWithError("needs unbound and gtlsserver");
    return;
  }
  const int window = static_cast<int>(state.range(0));
  test::TempDir dir;
  tls::test::TestPKI pki = tls::test::MakePKI();
  const uint16_t tcp_port = test::FreeTcpPort();
  test::Peer unbound = StartUnboundDoH(dir, pki, tcp_port);
  // gtlsserver answers every GET of /dns-query with this file.
  dns::Msg answer;
  answer.SetQuestion("bench.unbound.test.", dns::TypeA);
  answer.Response = true;
  answer.Id = 0;  // as DoH asks
  answer.Answer.push_back(dns::RR::NewA("bench.unbound.test.", 300, IPAddr::V4(10, 0, 0, 1)));
  Result<std::vector<uint8_t>> packed = answer.Pack();
  std::filesystem::create_directory(dir.Path() + "/htdocs");
  dir.Write("htdocs/dns-query", std::string(packed->begin(), packed->end()));
  const uint16_t udp_port = test::FreeUdpPort();
  test::Peer gtls({"gtlsserver", "-q", "-d", dir.Path() + "/htdocs", "127.0.0.1", std::to_string(udp_port),
                   dir.Path() + "/key.pem", dir.Path() + "/cert.pem"},  // written by StartUnboundDoH
                  dir.Path());
  if (!unbound.WaitForTcpPort(tcp_port, 5s)) {
    state.SkipWithError("unbound did not start");
    return;
  }
  (void)tls::AddCertificate(pki.root.cert_pem);  // the test CA, for this run only
  auto h2 = dns::newDoHClient(fmt::format("https://127.0.0.1:{}/dns-query", tcp_port), nullptr, false, {}, nullptr, "");
  auto h3 = dns::newDoHClient(fmt::format("https://127.0.0.1:{}/dns-query", udp_port), nullptr, false,
                              {{"h3", "true"}}, nullptr, "");
  for (auto _ : state) {
    int failed = 0;
    std::string why;
    const double q3 = Qps(*h3, window, &failed, &why);
    const double q2 = Qps(*h2, window, &failed, &why);
    if (q3 == 0 || q2 == 0) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.counters["qps_h3"] = q3;
    state.counters["qps_h2"] = q2;
    state.counters["ratio"] = q3 / q2;
    state.counters["failed"] = failed;
  }
  (void)(*h3)->Close();  // teardown before the servers go
  (void)(*h2)->Close();
  tls::ResetCertificate();
}
BENCHMARK(BM_DoH3VsDoH2)->Arg(1)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond);

// DNS over QUIC to the test tree's DoQ server (one connection) beside the
// DNS-over-TLS client ("tcp-tls", a connection per exchange) to unbound, in
// the same run, window exchanges in flight.
void BM_DoQVsDoT(benchmark::State& state) {
  if (!test::HaveProgram("unbound")) {
    state.SkipWithError("needs unbound");
    return;
  }
  const int window = static_cast<int>(state.range(0));
  test::TempDir dir;
  tls::test::TestPKI pki = tls::test::MakePKI();
  const uint16_t tcp_port = test::FreeTcpPort();
  test::Peer unbound = StartUnboundDoH(dir, pki, tcp_port, "tls-port");
  if (!unbound.WaitForTcpPort(tcp_port, 5s)) {
    state.SkipWithError("unbound did not start");
    return;
  }
  auto server_tls = std::make_shared<tls::Config>();
  auto kp = tls::X509KeyPair(pki.ChainPEM(), pki.leaf.key_pem);
  server_tls->Certificates.push_back(*kp);
  server_tls->NextProtos = {"doq"};
  test::DoQServer doq(server_tls, transport::quic::Config{}, [](const test::DoQServer::Query&) {
    return test::DoQServer::Reply{};
  });
  (void)tls::AddCertificate(pki.root.cert_pem);  // the test CA, for this run only
  std::vector<dns::NameServer> servers(2);
  servers[0].Net = "quic";
  servers[0].Addr = fmt::format("127.0.0.1:{}", doq.Port());
  servers[1].Net = "tcp-tls";
  servers[1].Addr = fmt::format("127.0.0.1:{}", tcp_port);
  Result<std::vector<dns::ClientPtr>> clients = dns::transform(servers, nullptr);
  for (auto _ : state) {
    int failed = 0;
    std::string why;
    const double quic = Qps((*clients)[0], window, &failed, &why);
    const double dot = Qps((*clients)[1], window, &failed, &why);
    if (quic == 0 || dot == 0) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.counters["qps_doq"] = quic;
    state.counters["qps_dot"] = dot;
    state.counters["ratio"] = quic / dot;
    state.counters["failed"] = failed;
  }
  clients->clear();  // teardown before the servers go
  tls::ResetCertificate();
}
BENCHMARK(BM_DoQVsDoT)->Arg(1)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond);


// Milliseconds from a new connection's dial to the end of its first GET.
// *early: the server took the request as 0-RTT data.
double FirstGetMs(uint16_t port, const std::shared_ptr<tls::Config>& tls, transport::quic::Config cfg,
                  std::string* why, bool* early = nullptr) {
  namespace quic = transport::quic;
  const Executor ex = Runtime::Default().Worker(0);
  auto dialed = std::make_shared<quic::ConnectionPtr>();
  quic::http3::RoundTripper rt([ex, port, tls, cfg, dialed](ContextPtr ctx) -> Task<Result<quic::ConnectionPtr>> {
    asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto pc = std::make_shared<quic::LossyPacketConn>(net::UdpConn::New(std::move(s)), 0.0, 20ms, 1);
    auto c = co_await quic::DialEarly(ctx, pc, net::Addr::Udp(AddrPort(IPAddr::V4(127, 0, 0, 1), port)), tls, cfg);
    if (c.ok()) *dialed = *c;
    co_return c;
  });
  quic::http3::Request req;
  req.authority = fmt::format("127.0.0.1:{}", port);
  req.path = "/dns-query?dns=AAABAAABAAAAAAAABWJlbmNoAAABAAE";
  req.allow_0rtt = true;
  const auto start = Clock::now();
  Result<quic::http3::Response> r = BlockOn(ex, rt.RoundTrip(Context::Background(), req, false));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (early && *dialed) {
    *early = BlockOn(ex, [](quic::ConnectionPtr c) -> Task<bool> { co_return c->State().Used0RTT; }(*dialed));
  }
  // A ticket is for one resumption: the next comes after the server's
  // handshake completed, which a 0-RTT answer can beat by a round trip.
  // Held open (untimed) for three round trips so the next dial has one.
  if (*dialed) std::this_thread::sleep_for(60ms);
  rt.Close();
  if (!r.ok() || r->status != 200) {
    *why = r.ok() ? fmt::format("status {}", r->status) : r.error().Message();
    return 0;
  }
  return ms;
}

// kRounds connections without a ticket and kRounds with one, alternating,
// after one connection that leaves the ticket; the mean of each.
void FirstQueryRounds(benchmark::State& state, uint16_t port, const std::shared_ptr<tls::Config>& tls) {
  transport::quic::Config cfg;
  cfg.SessionCache = transport::quic::NewLRUSessionCache(4);
  std::string why;
  // The first connection (bounded retries while the server binds) leaves a ticket.
  bool up = false;
  for (int i = 0; i < 20 && !up; i++) {
    up = FirstGetMs(port, tls, cfg, &why) > 0;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  if (!up) {
    state.SkipWithError(why.c_str());
    return;
  }
  constexpr int kRounds = 10;
  for (auto _ : state) {
    double with = 0, without = 0;
    int early = 0;
    for (int i = 0; i < kRounds; i++) {
      transport::quic::Config cold = cfg;
      cold.SessionCache = nullptr;
      without += FirstGetMs(port, tls, cold, &why);
      bool e = false;
      with += FirstGetMs(port, tls, cfg, &why, &e);
      early += e;
    }
    state.counters["0rtt_taken"] = early;
    state.counters["ms_full_handshake"] = without / kRounds;
    state.counters["ms_0rtt"] = with / kRounds;
    state.counters["saved_ms"] = (without - with) / kRounds;
  }
}

std::shared_ptr<tls::Config> ClientTls(const tls::test::TestPKI& pki) {
  auto tls = std::make_shared<tls::Config>();
  auto roots = tls::CertPool::New();
  (void)roots->Append(std::span(reinterpret_cast<const uint8_t*>(pki.root.cert_pem.data()), pki.root.cert_pem.size()));
  tls->RootCAs = roots;
  tls->ServerName = "localhost";
  tls->NextProtos = {"h3"};
  return tls;
}

void BM_DoH3FirstQuery0RTT(benchmark::State& state) {
  if (!test::HaveProgram("gtlsserver")) {
    state.SkipWithError("needs gtlsserver");
    return;
  }
  test::TempDir dir;
  tls::test::TestPKI pki = tls::test::MakePKI();
  const std::string cert = dir.Write("cert.pem", pki.ChainPEM());
  const std::string key = dir.Write("key.pem", pki.leaf.key_pem);
  std::filesystem::create_directory(dir.Path() + "/htdocs");
  dir.Write("htdocs/dns-query", "answer");
  const uint16_t port = test::FreeUdpPort();
  test::Peer gtls({"gtlsserver", "-q", "-d", dir.Path() + "/htdocs", "127.0.0.1", std::to_string(port), key, cert},
                  dir.Path());
  FirstQueryRounds(state, port, ClientTls(pki));
}
BENCHMARK(BM_DoH3FirstQuery0RTT)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same against our own HTTP/3 test server, which answers a request that
// came as 0-RTT data at once; requests_early counts the requests it saw so.
void BM_DoH3FirstQuery0RTTOwnServer(benchmark::State& state) {
  tls::test::TestPKI pki = tls::test::MakePKI();
  auto server_tls = std::make_shared<tls::Config>();
  auto kp = tls::X509KeyPair(pki.ChainPEM(), pki.leaf.key_pem);
  if (!kp.ok()) {
    state.SkipWithError(kp.error().Message().c_str());
    return;
  }
  server_tls->Certificates.push_back(*kp);
  server_tls->NextProtos = {"h3"};
  test::H3Server server(server_tls, transport::quic::Config{}, [](const test::H3Server::Request&) {
    return test::H3Server::Reply{200, {'a', 'n', 's', 'w', 'e', 'r'}, std::nullopt, false};
  });
  FirstQueryRounds(state, server.Port(), ClientTls(pki));
  int early = 0;
  for (const auto& r : server.Requests()) early += r.early;
  state.counters["requests_early"] = early;
  server.Stop();
}
BENCHMARK(BM_DoH3FirstQuery0RTTOwnServer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
