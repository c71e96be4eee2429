// bench-deps: core_dns core_testing bench_alloc_count
// DNS messages and the plain UDP upstream client.
//
// Codec: parse + pack of a typical answer (a CNAME and two A records behind
// one question, names compressed), and the reply that the fake-IP path builds
// (the request's header and question, one A record, TTL 1), with heap
// allocations per operation.
//
// Client: queries per second through the plain UDP client (one exchange =
// bootstrap-free dial, query, answer, close) against dnsmasq with a fixed
// answer, `window` exchanges in flight, bounded by count and time; then
// dnsperf against the same server with the same window for the same time,
// side by side. Needs dnsmasq and dnsperf on PATH (skipped otherwise).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/common/task_group.h"
#include "core/dns/client.h"
#include "core/dns/util.h"
#include "core/testing/peer.h"

#include "alloc_count.h"
#include "bench/dnsperf.h"

namespace {

using namespace core;
using namespace std::chrono_literals;

std::vector<uint8_t> TypicalAnswer() {
  dns::Msg m;
  m.SetQuestion("www.example.com.", dns::TypeA);
  m.Response = m.RecursionAvailable = true;
  m.Answer.push_back(dns::RR::NewName("www.example.com.", dns::TypeCNAME, 300, "www.example.com.cdn.example.net."));
  m.Answer.push_back(dns::RR::NewA("www.example.com.cdn.example.net.", 60, IPAddr::V4(93, 184, 216, 34)));
  m.Answer.push_back(dns::RR::NewA("www.example.com.cdn.example.net.", 60, IPAddr::V4(93, 184, 216, 35)));
  return *m.Pack();
}

void BM_UnpackPackTypicalAnswer(benchmark::State& state) {
  const std::vector<uint8_t> wire = TypicalAnswer();
  std::vector<uint8_t> out;
  const uint64_t allocs0 = bench::ThreadAllocs();
  for (auto _ : state) {
    Result<dns::Msg> m = dns::Msg::Unpack(wire);
    Error e = m->PackTo(out);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(wire.size());
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(bench::ThreadAllocs() - allocs0),
                                                   benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UnpackPackTypicalAnswer);

void BM_FakeIPReply(benchmark::State& state) {
  dns::Msg req;
  req.SetQuestion("api.example.com.", dns::TypeA);
  const IPAddr ip = IPAddr::V4(198, 18, 0, 4);
  const uint64_t allocs0 = bench::ThreadAllocs();
  for (auto _ : state) {
    // A copy of the request with one A record, every TTL 1, the reply flags.
    dns::Msg reply = req;
    reply.Answer.clear();
    reply.Answer.push_back(dns::RR::NewA(req.Question[0].Name, 1, ip));
    dns::setMsgTTL(reply, 1);
    reply.Response = reply.Authoritative = reply.RecursionAvailable = true;
    benchmark::DoNotOptimize(reply);
  }
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(bench::ThreadAllocs() - allocs0),
                                                   benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FakeIPReply);

// --- the UDP client against dnsmasq, beside dnsperf ---

constexpr int kMaxQueries = 200000;
constexpr auto kRunTime = 5s;

Task<void> Worker(dns::ClientPtr c, std::atomic<int>* issued, std::atomic<int>* answered,
                  std::atomic<int>* failed, Clock::time_point end) {
  for (;;) {
    if (issued->fetch_add(1) >= kMaxQueries || Clock::now() >= end) co_return;
    auto q = std::make_shared<dns::Msg>();
    q->SetQuestion("bench.test.", dns::TypeA);
    Result<dns::MsgPtr> r = co_await c->ExchangeContext(Context::Background(), q);
    if (r.ok() && (*r)->Rcode == dns::RcodeSuccess) {
      answered->fetch_add(1);
    } else {
      failed->fetch_add(1);
    }
  }
}

void BM_UdpClientVsDnsperf(benchmark::State& state) {
  if (!test::HaveProgram("dnsmasq") || !test::HaveProgram("dnsperf")) {
    state.SkipWithError("needs dnsmasq and dnsperf");
    return;
  }
  const int window = static_cast<int>(state.range(0));
  test::TempDir dir;
  const uint16_t port = test::FreeUdpTcpPort();
  test::Peer dnsmasq({"dnsmasq", "-k", "--log-facility=/dev/null", "--conf-file=/dev/null", "--no-resolv",
                      "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
                      fmt::format("--port={}", port), "--pid-file=", "--user=root", "--cache-size=1000",
                      "--host-record=bench.test,10.0.0.1"},
                     dir.Path());
  std::this_thread::sleep_for(500ms);  // its sockets open at once; this leaves it settled
  dns::NameServer s;
  s.Net = "udp";
  s.Addr = fmt::format("127.0.0.1:{}", port);
  auto c = std::make_shared<dns::client>(s, nullptr);
  for (auto _ : state) {
    std::atomic<int> issued{0}, answered{0}, failed{0};
    const auto start = Clock::now();
    const auto end = start + kRunTime;
    TaskGroup group;
    for (int i = 0; i < window; ++i) {
      group.Spawn(Runtime::Default().NextExecutor(), Worker(c, &issued, &answered, &failed, end));
    }
    (void)BlockOn(group.Join());
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const double ours = answered.load() / secs;
    const double theirs = bench::DnsperfQps(port, window, dir.Write("queries.txt", "bench.test A\n"),
                                            std::chrono::seconds(kRunTime).count());
    state.counters["qps_client"] = ours;
    state.counters["qps_dnsperf"] = theirs;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    state.counters["failed"] = failed.load();
  }
}
BENCHMARK(BM_UdpClientVsDnsperf)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
