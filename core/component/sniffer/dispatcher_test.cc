/*
 * Drives TCPSniff with a scripted or a real client and checks what it leaves behind: the metadata
 * fields, the failure count of the destination, and whether the connection was peeked or closed.
 * Set, Config, Meta and Make build the inputs, and Sniff runs one connection on an event loop of
 * its own. Failure counts live in the dispatcher, so tests that count failures reuse one
 * dispatcher but build new metadata per connection, since a found name is written into it. Expiry
 * is tested with a fake clock, while the peek timeout runs in real time.
 */
#include "core/component/sniffer/dispatcher.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <variant>

#include "core/component/sniffer/test_hello.h"
#include "core/component/trie/domain_trie.h"
#include "core/testing/fake_clock.h"
#include "core/testing/loopback.h"
#include "core/testing/script_conn.h"

namespace core::sniffer {
namespace {

using namespace std::chrono_literals;
using constant::sniffer::Type;

// The mixed case shows that a TLS name reaches the metadata as sent, while an HTTP host arrives
// lower-cased.
const std::string kTLS = testdata::Record(testdata::HelloWithName("Sni.Example.com"));
const std::string kHTTP = "GET / HTTP/1.1\r\nHost: www.example.org:8080\r\n\r\n";
// The failure-count key for the default destination of Meta; it has to change together with the
// address and port set there.
const std::string kDst = "1.2.3.4:443";

DomainSetPtr Set(std::vector<std::string> names) {
  trie::DomainTrie<std::monostate> t;
  for (const auto& n : names) EXPECT_FALSE(t.Insert(n, {})) << n;
  return DomainSetPtr(t.NewDomainSet());
}

// Each port becomes a one-port range. Without ports the list stays empty and the sniffer takes its
// default port.
SnifferConfig Config(bool override_dest, std::vector<uint16_t> ports = {}) {
  SnifferConfig c;
  c.OverrideDest = override_dest;
  for (uint16_t p : ports) c.Ports.push_back(utils::NewRange(p, p));
  return c;
}

// An empty host makes this a pure-IP connection, which the default Options allow to be sniffed.
constant::MetadataPtr Meta(std::string host = "", uint16_t port = 443) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::move(host);
  m->DstIP = IPAddr::V4(1, 2, 3, 4);
  m->DstPort = port;
  m->SrcIP = IPAddr::V4(10, 0, 0, 1);
  m->SrcPort = 40000;
  return m;
}

struct Options {
  std::map<Type, SnifferConfig> sniffers = {{Type::TLS, Config(false)}, {Type::HTTP, Config(false)}};
  std::vector<std::string> force;
  std::vector<std::string> skip;
  bool force_dns_mapping = false;
  bool parse_pure_ip = true;
  TimeSourcePtr clock;
};

std::shared_ptr<SnifferDispatcher> Make(const Options& o = {}) {
  auto [d, err] = NewSnifferDispatcher(o.sniffers, Set(o.force), Set(o.skip), o.force_dns_mapping, o.parse_pure_ip,
                                       o.clock);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(d->Enable());
  return d;
}

struct Outcome {
  bool peeked = false;
  bool closed = false;
};

// Runs TCPSniff over a scripted client that sends `data` and then holds.
Outcome Sniff(SnifferDispatcher& d, const constant::MetadataPtr& m, const std::string& data) {
  asio::io_context ctx;
  auto script = test::ScriptConn::New(ctx.get_executor());
  if (!data.empty()) script->Data(data);
  // Holding keeps the stream open after the data, so the outcome does not come from an end of
  // stream.
  script->Hold();
  auto conn = net::NewBufferedConn(script);
  test::RunOnAndStop(ctx, d.TCPSniff(conn, m));
  return {conn->Peeked(), script->Closed()};
}

TEST(SnifferDispatcher, WhetherToSniff) {
  struct Case {
    std::string name;
    std::string host;
    constant::DNSMode mode;
    Options opts;
    bool sniffed;
  };
  Options pure;
  Options no_pure;
  // With pure-IP sniffing off, a missing host is no longer a reason to sniff, so the cases built
  // on this isolate the forced-domain and DNS-mapping rules.
  no_pure.parse_pure_ip = false;
  Options force = no_pure;
  force.force = {"+.forced.com"};
  Options mapping = no_pure;
  mapping.force_dns_mapping = true;
  const std::vector<Case> cases = {
      {"host, normal", "a.com", constant::DNSMode::Normal, pure, false},
      {"host, fake-ip", "a.com", constant::DNSMode::FakeIP, pure, false},
      {"pure ip", "", constant::DNSMode::Normal, pure, true},
      {"pure ip, parse-pure-ip off", "", constant::DNSMode::Normal, no_pure, false},
      {"forced host", "x.forced.com", constant::DNSMode::Normal, force, true},
      {"host not forced", "x.other.com", constant::DNSMode::Normal, force, false},
      {"mapping, forced", "a.com", constant::DNSMode::Mapping, mapping, true},
      {"mapping, not forced", "a.com", constant::DNSMode::Mapping, no_pure, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Make(c.opts);
    auto m = Meta(c.host);
    m->DNSMode = c.mode;
    Outcome o = Sniff(*d, m, kTLS);
    // The data is a valid ClientHello on port 443 in each case, so only the metadata and the
    // options decide whether a peek happens.
    EXPECT_EQ(o.peeked, c.sniffed);
    EXPECT_EQ(m->SniffHost, c.sniffed ? "Sni.Example.com" : "");
    // A found name resets the DNS mode to Normal; a connection that is not sniffed keeps the mode
    // it came with.
    EXPECT_EQ(m->DNSMode, c.sniffed ? constant::DNSMode::Normal : c.mode);
    EXPECT_EQ(m->Host, c.host);  // override is off
  }
}

TEST(SnifferDispatcher, PortGate) {
  // Default ports: TLS 443, HTTP 80.
  auto d = Make();
  auto m = Meta("", 8443);
  EXPECT_FALSE(Sniff(*d, m, kTLS).peeked);
  // The port is refused before any peek, so nothing is recorded against the destination.
  EXPECT_EQ(d->FailureCount("1.2.3.4:8443"), 0);

  // Once one sniffer admits the port, every sniffer tries the data: an HTTP
  // request on the TLS port is found by the HTTP sniffer.
  m = Meta("", 443);
  EXPECT_TRUE(Sniff(*d, m, kHTTP).peeked);
  EXPECT_EQ(m->SniffHost, "www.example.org");

  Options only_tls;
  only_tls.sniffers = {{Type::TLS, Config(true)}};
  auto t = Make(only_tls);
  m = Meta("", 80);
  // The request itself is valid HTTP, but the only sniffer configured admits port 443, so port 80
  // is left alone.
  EXPECT_FALSE(Sniff(*t, m, kHTTP).peeked);
  m = Meta("", 443);
  Sniff(*t, m, kHTTP);
  EXPECT_EQ(m->SniffHost, "");
  // The single failure comes from port 443, where the TLS sniffer was admitted but could not read
  // an HTTP request.
  EXPECT_EQ(t->FailureCount(kDst), 1);
}

TEST(SnifferDispatcher, OverrideAndDNSMode) {
  for (bool override_dest : {false, true}) {
    SCOPED_TRACE(override_dest);
    Options o;
    o.sniffers = {{Type::TLS, Config(override_dest)}};
    // A connection that already has a host is not sniffed by default, even in fake-ip mode, so the
    // host must be on the forced list for this test to reach the override.
    o.force = {"fake.host"};
    auto d = Make(o);
    auto m = Meta("fake.host");
    m->DNSMode = constant::DNSMode::FakeIP;
    Sniff(*d, m, kTLS);
    EXPECT_EQ(m->SniffHost, "Sni.Example.com");
    EXPECT_EQ(m->Host, override_dest ? "Sni.Example.com" : "fake.host");
    EXPECT_EQ(m->DNSMode, constant::DNSMode::Normal);
    // The override replaces the host text only; the address being dialled stays as it was.
    EXPECT_EQ(m->DstIP, IPAddr::V4(1, 2, 3, 4));
    // Rules match on the sniffed name whether or not the override is on.
    EXPECT_EQ(m->RuleHost(), "Sni.Example.com");
  }
}

std::string TLSWithName(const std::string& name) { return testdata::Record(testdata::HelloWithName(name)); }

TEST(SnifferDispatcher, NamesThatAreNotUsed) {
  Options o;
  o.skip = {"+.skipped.com"};
  auto d = Make(o);
  // One failure first: a skipped name must leave it alone.
  auto m = Meta();
  Sniff(*d, m, "junk junk");
  ASSERT_EQ(d->FailureCount(kDst), 1);
  m = Meta();
  EXPECT_TRUE(Sniff(*d, m, TLSWithName("a.skipped.com")).peeked);
  EXPECT_EQ(m->SniffHost, "");
  EXPECT_EQ(d->FailureCount(kDst), 1);

  // An IP literal and an empty name are no name: a failure each.
  for (const std::string name : {"10.0.0.1", "::1", ""}) {
    SCOPED_TRACE(name);
    m = Meta();
    Sniff(*d, m, TLSWithName(name));
    EXPECT_EQ(m->SniffHost, "");
    EXPECT_EQ(m->Host, "");
  }
  // One failure from the junk data plus one for each of the three names gives 4; the skipped name
  // added nothing.
  EXPECT_EQ(d->FailureCount(kDst), 4);

  // A success removes the count.
  m = Meta();
  // A count of 4 is still within the limit of 5, so this connection is sniffed and can succeed.
  Sniff(*d, m, kTLS);
  EXPECT_EQ(m->SniffHost, "Sni.Example.com");
  EXPECT_EQ(d->FailureCount(kDst), 0);
}

TEST(SnifferDispatcher, RepeatedFailuresSkipUntilExpiry) {
  auto clock = std::make_shared<test::FakeClock>();
  Options o;
  o.clock = clock;
  auto d = Make(o);
  // Skipping needs a count above 5. The sixth connection starts with a count of 5, so it is still
  // peeked, and its failure makes the count 6.
  for (int i = 1; i <= 6; ++i) {
    auto m = Meta();
    EXPECT_TRUE(Sniff(*d, m, "not tls").peeked);
    EXPECT_EQ(d->FailureCount(kDst), i);
  }
  // The count stops at 6; from there on nothing is peeked.
  auto m = Meta();
  // This ClientHello would give a name if it were looked at, so an empty result proves the skip.
  EXPECT_FALSE(Sniff(*d, m, kTLS).peeked);
  EXPECT_EQ(m->SniffHost, "");
  EXPECT_EQ(d->FailureCount(kDst), 6);
  // Another destination is unaffected.
  m = Meta("", 443);
  m->DstIP = IPAddr::V4(5, 6, 7, 8);
  Sniff(*d, m, kTLS);
  EXPECT_EQ(m->SniffHost, "Sni.Example.com");

  clock->Advance(599s);
  m = Meta();
  // At 599 seconds the entry is still alive. This check reads it, yet it expires one second later,
  // so reading does not extend its age.
  EXPECT_FALSE(Sniff(*d, m, kTLS).peeked);
  clock->Advance(1s);
  m = Meta();
  EXPECT_TRUE(Sniff(*d, m, kTLS).peeked);
  EXPECT_EQ(m->SniffHost, "Sni.Example.com");
}

TEST(SnifferDispatcher, SkipListIsBounded) {
  auto d = Make();
  for (int i = 0; i < 129; ++i) {
    auto m = Meta();
    m->DstIP = IPAddr::V4(10, 1, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256));
    Sniff(*d, m, "x");
  }
  EXPECT_EQ(d->FailureCount("10.1.0.0:443"), 0);  // the oldest went
  EXPECT_EQ(d->FailureCount("10.1.0.128:443"), 1);
  // Without a destination IP every host shares one key.
  auto m = Meta();
  // A default-constructed address prints as "invalid IP", which becomes the address part of the
  // key.
  m->DstIP = IPAddr();
  Sniff(*d, m, "x");
  EXPECT_EQ(d->FailureCount("invalid IP:443"), 1);
}

// Only what the first read delivered is looked at: a ClientHello cut
// anywhere is one failure, and end of stream closes nothing.
TEST(SnifferDispatcher, EveryDelivery) {
  test::ForEachDelivery(kTLS, [](const test::Delivery& dl) {
    auto d = Make();
    auto m = Meta();
    asio::io_context ctx;
    auto script = test::ScriptFor(ctx.get_executor(), dl);
    auto conn = net::NewBufferedConn(script);
    test::RunOnAndStop(ctx, d->TCPSniff(conn, m));
    // A ClientHello that arrives complete but in two chunks still counts as a failure, because the
    // second chunk is not waited for.
    const bool whole = dl.complete && dl.chunks.size() == 1;
    EXPECT_EQ(m->SniffHost, whole ? "Sni.Example.com" : "");
    EXPECT_EQ(d->FailureCount(kDst), whole ? 0 : 1);
    EXPECT_FALSE(script->Closed());
  });
}

// A client that sends nothing over a real socket: the one-second peek times
// out, counts twice and closes the connection; the third such connection
// reaches six and the fourth is not sniffed.
TEST(SnifferDispatcher, ServerFirstPeer) {
  // One dispatcher serves all four connections so that their failures add up: 2, 4, then 6. The
  // third starts at 4, which is still within the limit.
  auto d = Make();
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    asio::io_context ctx;
    auto [client, server] = test::TcpPair(ctx);
    auto conn = net::NewBufferedConn(server);
    auto m = Meta();
    const auto start = std::chrono::steady_clock::now();
    test::RunOnAndStop(ctx, d->TCPSniff(conn, m));
    const auto took = std::chrono::steady_clock::now() - start;
    if (i <= 3) {
      // The bound is a little under the one-second timeout to leave room for timer inaccuracy.
      EXPECT_GE(took, 900ms);
      EXPECT_EQ(d->FailureCount(kDst), 2 * i);
      // The client sees the connection closed.
      uint8_t b[1];
      IoResult r;
      // An io_context that has stopped must be restarted before it can run the client's read.
      ctx.restart();
      auto read = [&]() -> Task<void> { r = co_await client->Read(b); };
      test::RunOnAndStop(ctx, read());
      EXPECT_TRUE(r.err) << "read " << r.n;
    } else {
      EXPECT_FALSE(conn->Peeked());
      EXPECT_EQ(d->FailureCount(kDst), 6);
    }
    (void)client->Close();  // teardown
    (void)server->Close();  // teardown
  }
}

TEST(SnifferDispatcher, UnsupportedKindDisables) {
  // The value 5 names no kind that NewSniffer handles, so the valid TLS entry beside it does not
  // save the dispatcher.
  std::map<Type, SnifferConfig> configs = {{Type::TLS, {}}, {static_cast<Type>(5), {}}};
  auto [d, err] = NewSnifferDispatcher(configs, nullptr, nullptr, false, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unsupported sniffer");
  // A failed build still returns a usable pointer, to a disabled dispatcher, so it can be
  // dereferenced here.
  EXPECT_FALSE(d->Enable());
  EXPECT_FALSE(NewCloseSnifferDispatcher()->Enable());
}

}  // namespace
}  // namespace core::sniffer
