// bench-deps: core_rules core_component_sniffer core_testing
//
// Per-connection cost of routing and sniffing:
// - Match*: one connection's metadata walked through a list of 1,000 mixed
//   rules the way the tunnel walks it (first match wins): a connection that
//   falls through to MATCH tests all of them, a hit in the middle about half.
//   The mix follows a typical subscription list: mostly DOMAIN-SUFFIX, then
//   IP-CIDR (no-resolve), DOMAIN, DOMAIN-KEYWORD, a few port, process and
//   logic rules, MATCH last.
// - SniffTLS / SniffHTTP: the parsers on a 517-byte browser-sized ClientHello
//   and a typical request head.
// - TCPSniff: the dispatcher on a fresh connection that has sent that
//   ClientHello (buffered connection, peek, parse, metadata update).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "core/component/sniffer/dispatcher.h"
#include "core/component/sniffer/test_hello.h"
#include "core/rules/parser.h"
#include "core/testing/script_conn.h"

namespace {

using namespace core;

std::vector<constant::RulePtr> BuildRules() {
  std::vector<constant::RulePtr> rules;
  auto add = [&](std::string_view tp, const std::string& payload, std::vector<std::string> params = {}) {
    auto r = rules::ParseRule(tp, payload, "Proxy" + std::to_string(rules.size() % 7), params, nullptr);
    if (!r.ok()) std::abort();
    rules.push_back(*r);
  };
  for (int i = 0; i < 1000 - 1; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 20) {
      case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10:
        add("DOMAIN-SUFFIX", "service" + n + ".example-cdn.com");
        break;
      case 11: case 12: case 13:
        add("IP-CIDR", std::to_string(11 + i % 200) + "." + std::to_string(i % 250) + ".0.0/16", {"no-resolve"});
        break;
      case 14: case 15:
        add("DOMAIN", "api" + n + ".tracker.net");
        break;
      case 16:
        add("DOMAIN-KEYWORD", "adserver" + n);
        break;
      case 17:
        add("IP-CIDR6", "2001:db8:" + std::to_string(i % 9000) + "::/48", {"no-resolve"});
        break;
      case 18:
        add("DST-PORT", std::to_string(20000 + i));
        break;
      default:
        if (i % 40 == 19) {
          add("AND", "((NETWORK,UDP),(DST-PORT," + std::to_string(30000 + i) + "))");
        } else {
          add("PROCESS-NAME", "app" + n);
        }
    }
  }
  add("MATCH", "");
  return rules;
}

const std::vector<constant::RulePtr>& Rules() {
  static const auto rules = BuildRules();
  return rules;
}

void Walk(benchmark::State& state, const constant::Metadata& m) {
  const auto& rules = Rules();
  size_t tested = 0;
  for (auto _ : state) {
    for (const auto& r : rules) {
      ++tested;
      auto res = r->Match(m);
      if (res.first) {
        benchmark::DoNotOptimize(res);
        break;
      }
    }
  }
  state.counters["rules_tested_per_conn"] = static_cast<double>(tested) / static_cast<double>(state.iterations());
  state.counters["ns_per_conn"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

constant::Metadata Conn(std::string host, std::string ip) {
  constant::Metadata m;
  m.Host = std::move(host);
  m.DstIP = IPAddr::ParseOrUnset(ip);
  m.DstPort = 443;
  m.SrcIP = IPAddr::V4(192, 168, 1, 10);
  m.SrcPort = 50000;
  m.Process = "firefox";
  return m;
}

void BM_MatchFallThrough(benchmark::State& state) { Walk(state, Conn("www.unlisted-site.org", "203.0.113.9")); }
BENCHMARK(BM_MatchFallThrough);

void BM_MatchMiddle(benchmark::State& state) { Walk(state, Conn("img.service500.example-cdn.com", "203.0.113.9")); }
BENCHMARK(BM_MatchMiddle);

void BM_MatchIPOnly(benchmark::State& state) { Walk(state, Conn("", "203.0.113.9")); }
BENCHMARK(BM_MatchIPOnly);

// A browser-sized hello: the usual extensions before the server name, padded
// to 512 bytes of handshake as browsers do.
std::string BrowserHello() {
  using namespace sniffer::testdata;
  std::string ext;
  ext += Extension(0xff01, std::string(1, '\0'));
  ext += Extension(10, std::string("\x00\x08\x00\x1d\x00\x17\x00\x18\x00\x19", 10));
  ext += Extension(11, std::string("\x01\x00", 2));
  ext += Extension(35, "");
  ext += Extension(16, std::string("\x00\x0c\x02h2\x08http/1.1", 14));
  ext += Extension(5, std::string("\x01\x00\x00\x00\x00", 5));
  ext += Extension(13, std::string(18, '\x04'));
  ext += Extension(51, std::string(38, '\x01'));
  ext += Extension(43, std::string("\x04\x03\x04\x03\x03", 5));
  ext += Extension(0, SNIBody({{0, "www.example-browser-site.com"}}));
  std::string hello = Hello(ext);
  if (hello.size() + 4 < 512) hello = Hello(ext + Extension(21, std::string(512 - hello.size() - 4, '\0')));
  return Record(hello);
}

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void BM_SniffTLS(benchmark::State& state) {
  const std::string rec = BrowserHello();
  for (auto _ : state) {
    auto r = sniffer::SniffTLS(Bytes(rec));
    if (!r.ok()) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(rec.size());
}
BENCHMARK(BM_SniffTLS);

void BM_SniffHTTP(benchmark::State& state) {
  const std::string req =
      "GET /index.html HTTP/1.1\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: text/html\r\n"
      "Accept-Language: en\r\nHost: www.example.com\r\nConnection: keep-alive\r\n\r\n";
  for (auto _ : state) {
    auto r = sniffer::SniffHTTP(Bytes(req));
    if (!r.ok()) std::abort();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SniffHTTP);

// The whole dispatcher step per connection over an in-memory client.
void BM_TCPSniff(benchmark::State& state) {
  const std::string rec = BrowserHello();
  auto [d, err] = sniffer::NewSnifferDispatcher({{constant::sniffer::Type::TLS, {}}, {constant::sniffer::Type::HTTP, {}}},
                                                nullptr, nullptr, false, true);
  if (err) std::abort();
  asio::io_context ctx;
  for (auto _ : state) {
    auto script = test::ScriptConn::New(ctx.get_executor());
    script->Data(rec);
    auto conn = net::NewBufferedConn(script);
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = IPAddr::V4(1, 2, 3, 4);
    m->DstPort = 443;
    asio::co_spawn(ctx, d->TCPSniff(conn, m), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    ctx.run();
    ctx.restart();
    if (m->SniffHost.empty()) std::abort();
  }
}
BENCHMARK(BM_TCPSniff);

}  // namespace

BENCHMARK_MAIN();
