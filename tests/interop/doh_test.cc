// The DNS-over-HTTPS client against real servers on loopback with a test
// certificate: unbound's and knot-resolver's HTTP/2 endpoints, and an
// HTTP/1.1-only server (python3 with python3-dnslib) that also misbehaves on
// request: a wrong ID, status 500, a body that is no DNS message, a reset
// connection, no answer at all.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/common/task_group.h"
#include "core/component/tls/config.h"
#include "core/component/tls/test_certs.h"
#include "core/dns/doh.h"
#include "core/dns/util.h"
#include "core/common/utils/base64.h"
#include "core/log/log.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/testing/unbound.h"
#include "core/testing/wait.h"
#include "test_paths.h"
#include "tests/h3_server/h3_server.h"

namespace core::dns::doh_test {
namespace {

using namespace std::chrono_literals;

MsgPtr Query(std::string name, uint16_t type = TypeA, uint16_t id = 0x1234) {
  auto m = std::make_shared<Msg>();
  m->SetQuestion(std::move(name), type);
  m->Id = id;
  return m;
}

std::string Addresses(const Result<MsgPtr>& r) {
  if (!r.ok()) return "error: " + r.error().Message();
  std::string s = std::string(RcodeToString((*r)->Rcode));
  std::vector<IPAddr> ips = msgToIP(**r);
  std::sort(ips.begin(), ips.end());
  for (const IPAddr& ip : ips) s += " " + ip.String();
  return s;
}

Result<MsgPtr> Ask(const ClientPtr& c, MsgPtr q) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  Result<MsgPtr> r = BlockOn(c->ExchangeContext(ctx, q));
  cancel();
  if (r.ok()) {
    EXPECT_EQ((*r)->Id, q->Id);  // the caller's own ID comes back
  }
  return r;
}

ClientPtr Transformed(const std::string& url) {
  NameServer s;
  s.Net = "https";
  s.Addr = url;
  s.Interface = DefaultInterfaceHolder();
  Result<std::vector<ClientPtr>> clients = transform({s}, nullptr);
  EXPECT_TRUE(clients.ok());
  return clients.ok() ? clients->front() : nullptr;
}

// A certificate for 127.0.0.1 and a CA the client trusts for the test's length.
class DoHPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = tls::test::MakePKI();
    cert_ = dir_.Write("cert.pem", pki_.ChainPEM());
    key_ = dir_.Write("key.pem", pki_.leaf.key_pem);
    ASSERT_FALSE(tls::AddCertificate(pki_.root.cert_pem));
  }
  void TearDown() override { tls::ResetCertificate(); }

  test::TempDir dir_;
  tls::test::TestPKI pki_;
  std::string cert_, key_;
};

using UnboundDoH = DoHPeer;

TEST_F(UnboundDoH, AnswersStatusAndSharedConnection) {
  REQUIRE_PEER("unbound");
  const uint16_t port = test::FreeTcpPort();
  const std::string server = fmt::format(R"(  interface: 127.0.0.1@{0}
  https-port: {0}
  tls-service-key: "{1}"
  tls-service-pem: "{2}"
  local-zone: "unbound.test." static
  local-data: "beta.unbound.test. 300 IN A 10.20.30.40"
  local-data: "beta.unbound.test. 300 IN A 10.20.30.41"
  local-data: "beta.unbound.test. 300 IN AAAA fd00::40"
)",
                                         port, key_, cert_);
  const std::string conf = dir_.Write("unbound.conf", test::UnboundConfig(dir_.Path(), server));
  test::Peer unbound({"unbound", "-d", "-c", conf}, dir_.Path());
  ASSERT_TRUE(unbound.WaitForLogLine("start of service", 5s)) << unbound.Output();
  ASSERT_TRUE(unbound.WaitForTcpPort(port, 5s));

  const std::string url = fmt::format("https://127.0.0.1:{}/dns-query", port);
  ClientPtr c = Transformed(url);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Address(), url);
  EXPECT_EQ(Addresses(Ask(c, Query("beta.unbound.test."))), "NOERROR 10.20.30.40 10.20.30.41");
  EXPECT_EQ(Addresses(Ask(c, Query("beta.unbound.test.", TypeAAAA, 0xBEEF))), "NOERROR fd00::40");

  // 32 exchanges at once over the client's one HTTP/2 connection.
  std::atomic<int> good{0};
  BlockOn([](ClientPtr c, std::atomic<int>* good) -> Task<void> {
    TaskGroup tasks;
    for (int i = 0; i < 32; i++) {
      tasks.SpawnFn(NewConnectionExecutor(), [c, good, i]() -> Task<void> {
        MsgPtr q = Query("beta.unbound.test.", TypeA, static_cast<uint16_t>(100 + i));
        Result<MsgPtr> r = co_await c->Exchange(q);
        if (r.ok() && (*r)->Id == q->Id && msgToIP(**r).size() == 2) (*good)++;
      });
    }
    bool joined = co_await tasks.Join();
    (void)joined;  // only this wait could be cancelled, and nothing cancels it
  }(c, &good));
  EXPECT_EQ(good.load(), 32);

  // unbound answers other paths with 404.
  ClientPtr wrong = Transformed(fmt::format("https://127.0.0.1:{}/elsewhere", port));
  Result<MsgPtr> r = Ask(wrong, Query("beta.unbound.test."));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with(
      fmt::format("expected status 200, got 404 from https://127.0.0.1:{}/elsewhere?dns=", port)))
      << r.error().Message();
  EXPECT_TRUE(r.error().Message().ends_with(" (resErr:<nil>)")) << r.error().Message();
}

using KnotDoH = DoHPeer;

TEST_F(KnotDoH, Answers) {
  REQUIRE_PEER("kresd", "knot-resolver");
  const uint16_t port = test::FreeTcpPort();
  // Names come from hints; the root hints point at loopback so that
  // nothing ever leaves the machine, and the trust-anchor and time-check
  // helpers that would ask the root are off.
  const std::string conf = dir_.Write("kresd.conf", fmt::format(R"(
net.listen('127.0.0.1', {0}, {{ kind = 'doh2' }})
net.tls('{1}', '{2}')
trust_anchors.remove('.')
modules.unload('ta_update')
modules.unload('ta_signal_query')
modules.unload('priming')
modules.unload('detect_time_skew')
modules.unload('detect_time_jump')
modules.load('hints > iterate')
hints.root({{['a.root-servers.net.'] = '127.0.0.1'}})
hints['alpha.example.com'] = '10.1.2.3'
hints['alpha.example.com'] = 'fd00::3'
)",
                                                                port, cert_, key_));
  test::Peer kresd({"kresd", "-n", "-c", conf, dir_.Path()}, dir_.Path());
  ASSERT_TRUE(kresd.WaitForTcpPort(port, 10s)) << kresd.Output();
  ClientPtr c = Transformed(fmt::format("https://127.0.0.1:{}/dns-query", port));
  ASSERT_TRUE(c);
  EXPECT_EQ(Addresses(Ask(c, Query("alpha.example.com."))), "NOERROR 10.1.2.3");
  EXPECT_EQ(Addresses(Ask(c, Query("alpha.example.com.", TypeAAAA, 7))), "NOERROR fd00::3");
}

// The python server's request lines.
struct Seen {
  std::string path, id, accept, ua, dns, port, auth;
};
std::vector<Seen> Requests(const std::string& output) {
  std::vector<Seen> out;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("request ")) continue;
    Seen s;
    std::istringstream words(line.substr(8));
    std::string w;
    while (words >> w) {
      const size_t eq = w.find('=');
      const std::string k = w.substr(0, eq), v = w.substr(eq + 1);
      if (k == "path") s.path = v;
      if (k == "id") s.id = v;
      if (k == "accept") s.accept = v;
      if (k == "ua") s.ua = v;
      if (k == "dns") s.dns = v;
      if (k == "port") s.port = v;
      if (k == "auth") s.auth = v;
    }
    out.push_back(s);
  }
  return out;
}

class Http1DoH : public DoHPeer {
 protected:
  void SetUp() override {
    DoHPeer::SetUp();
    const std::string script = std::string(DNS_FIXTURES) + "/doh_http1_server.py";
    REQUIRE_ENV(std::system("/usr/bin/python3 -c 'import dnslib' >/dev/null 2>&1") == 0, "python3-dnslib");
    port_ = test::FreeTcpPort();
    server_ = std::make_unique<test::Peer>(
        std::vector<std::string>{"/usr/bin/python3", script, std::to_string(port_), cert_, key_}, dir_.Path());
    ASSERT_TRUE(server_->WaitForLogLine("listening", 10s)) << server_->Output();
  }
  std::string Url(const char* path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }
  size_t Count() const { return Requests(server_->Output()).size(); }

  uint16_t port_ = 0;
  std::unique_ptr<test::Peer> server_;
};

TEST_F(Http1DoH, AnswersWithTheRequestRFC8484Asks) {
  ClientPtr c = Transformed(Url("/dns-query"));
  ASSERT_TRUE(c);
  EXPECT_EQ(Addresses(Ask(c, Query("one.example."))), "NOERROR 10.0.0.1");
  EXPECT_EQ(Addresses(Ask(c, Query("one.example.", TypeAAAA, 0xFFFF))), "NOERROR fd00::1");
  std::vector<Seen> seen = Requests(server_->Output());
  ASSERT_EQ(seen.size(), 2u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.path, "/dns-query");
    EXPECT_EQ(s.id, "0");
    EXPECT_EQ(s.accept, "application/dns-message");
    EXPECT_EQ(s.ua, "-");
    EXPECT_EQ(s.auth, "-");
    EXPECT_EQ(s.dns.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << s.dns;  // base64url without padding
  }
}

// Log lines published while it lives, at debug level.
class DebugLines {
 public:
  DebugLines() : level_(log::CurrentLevel()), sub_(*log::LogStream().Subscribe()) {
    log::SetLevel(log::LogLevel::Debug);
  }
  ~DebugLines() {
    log::LogStream().UnSubscribe(sub_);
    log::SetLevel(level_);
  }
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    while (auto e = sub_->TryNext()) out.push_back(e->Payload);
    return out;
  }

 private:
  log::LogLevel level_;
  observable::Subscription<log::Event> sub_;
};

// User info in the URL goes out as basic authentication; its password shows
// in no error, no log line and no address.
TEST_F(Http1DoH, UserInfoIsBasicAuthAndNeverShown) {
  const std::string secret = "hunter2-secret";
  DebugLines lines;
  const std::string ok_url = fmt::format("https://alice:{}@127.0.0.1:{}/dns-query", secret, port_);
  Result<std::shared_ptr<dnsOverHTTPS>> d = newDoHClient(ok_url, nullptr, false, {}, nullptr, "");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ((*d)->Address(), fmt::format("https://alice:xxxxx@127.0.0.1:{}/dns-query", port_));
  EXPECT_EQ(Addresses(Ask(*d, Query("one.example."))), "NOERROR 10.0.0.1");
  std::vector<Seen> seen = Requests(server_->Output());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].auth, "Basic_YWxpY2U6aHVudGVyMi1zZWNyZXQ=");  // alice:hunter2-secret

  std::vector<std::string> errors;
  for (const char* path : {"/status-500", "/garbage", "/reset"}) {
    ClientPtr c = Transformed(fmt::format("https://alice:{}@127.0.0.1:{}{}", secret, port_, path));
    ASSERT_TRUE(c);
    Result<MsgPtr> r = Ask(c, Query("one.example."));
    ASSERT_FALSE(r.ok()) << path;
    errors.push_back(r.error().Message());
    EXPECT_NE(errors.back().find("alice:xxxxx@127.0.0.1"), std::string::npos) << errors.back();
  }
  std::vector<std::string> logged = lines.Take();
  EXPECT_FALSE(logged.empty());
  for (const std::string& text : logged) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  for (const std::string& text : errors) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

// Each misbehaviour fails the exchange with its error and resets the client.
TEST_F(Http1DoH, ServerFaults) {
  struct Case {
    const char* path;
    std::string want;  // the error's text after the request URL
  };
  const Case cases[] = {
      {"/wrong-id", "dns: id mismatch (resErr:<nil>)"},
      {"/status-500", "expected status 200, got 500 from "},
      {"/garbage", "unpacking response from "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ClientPtr cl = Transformed(Url(c.path));
    Result<MsgPtr> r = Ask(cl, Query("one.example."));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    EXPECT_TRUE(r.error().Message().ends_with(" (resErr:<nil>)")) << r.error().Message();
  }
  Result<MsgPtr> r = Ask(Transformed(Url("/wrong-id")), Query("one.example."));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrId));
  // The body is shown escaped, so a server cannot write raw bytes into a log line.
  r = Ask(Transformed(Url("/garbage")), Query("one.example."));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find(R"(body is "<html>\x1b[31mnot dns\x0a": )"), std::string::npos)
      << r.error().Message();
}

// A connection reset is not a timeout: no retry, the client is made again
// and the next exchange uses the new one.
TEST_F(Http1DoH, ResetConnectionFailsAndResets) {
  ClientPtr c = Transformed(Url("/reset"));
  for (int i = 1; i <= 2; i++) {
    Result<MsgPtr> r = Ask(c, Query("one.example."));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Message().starts_with("requesting " + Url("/reset") + "?dns=")) << r.error().Message();
    EXPECT_TRUE(r.error().Message().ends_with(" (resErr:<nil>)")) << r.error().Message();
    EXPECT_TRUE(test::WaitUntil([&] { return Count() == static_cast<size_t>(i); }, 5s)) << server_->Output();
  }
}

// A time-out on a fresh client is not retried; on a client that existed
// before the exchange it resets and asks twice more.
TEST_F(Http1DoH, TimeoutRetriesOnlyACachedClient) {
  Result<std::shared_ptr<dnsOverHTTPS>> d = newDoHClient(Url("/stall"), nullptr, false, {}, nullptr, "");
  ASSERT_TRUE(d.ok());
  (*d)->Timeout = 300ms;
  Result<MsgPtr> first = Ask(*d, Query("one.example."));
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().Timeout());
  EXPECT_TRUE(first.error().Is(ErrClientTimeout)) << first.error().Message();
  EXPECT_TRUE(test::WaitUntil([&] { return Count() == 1; }, 5s));
  Result<MsgPtr> second = Ask(*d, Query("one.example."));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(ErrClientTimeout)) << second.error().Message();
  EXPECT_TRUE(test::WaitUntil([&] { return Count() == 4; }, 5s)) << server_->Output();
}

// An idle kept-alive connection is used again.
TEST_F(Http1DoH, KeepsTheConnection) {
  ClientPtr c = Transformed(Url("/dns-query"));
  for (int i = 0; i < 3; i++) EXPECT_EQ(Addresses(Ask(c, Query("one.example."))), "NOERROR 10.0.0.1");
  std::vector<Seen> seen = Requests(server_->Output());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].port, seen[0].port);  // the same client socket
  EXPECT_EQ(seen[2].port, seen[0].port);
}

// A proxy name that names no proxy is an interface to bind to.
TEST_F(Http1DoH, ProxyNameWithoutAProxyBindsAnInterface) {
  Result<std::shared_ptr<dnsOverHTTPS>> d =
      newDoHClient(Url("/dns-query"), nullptr, false, {}, nullptr, "no-such-if0");
  ASSERT_TRUE(d.ok());
  Result<MsgPtr> r = Ask(*d, Query("one.example."));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("interface not found"), std::string::npos) << r.error().Message();
  EXPECT_EQ(Count(), 0u);
}


// --- HTTP/3 ---

// gtlsserver serving a directory: every GET of /dns-query (query string
// dropped) gets the file "dns-query", a canned answer with ID 0.
class GtlsserverDoH : public DoHPeer {
 protected:
  void Start(bool quiet) {
    Msg answer;
    answer.SetQuestion("h3.test.", TypeA);
    answer.Response = true;
    answer.Id = 0;
    answer.Answer.push_back(RR::NewA("h3.test.", 60, IPAddr::V4(10, 3, 3, 3)));
    Result<std::vector<uint8_t>> packed = answer.Pack();
    ASSERT_TRUE(packed.ok());
    dir_.Write("htdocs/dns-query", std::string(packed->begin(), packed->end()));
    port_ = test::FreeUdpPort();
    std::vector<std::string> argv = {"gtlsserver"};
    if (quiet) argv.push_back("-q");
    for (std::string a : std::vector<std::string>{"-d", dir_.Path() + "/htdocs", "127.0.0.1", std::to_string(port_), key_, cert_})
      argv.push_back(a);
    server_ = std::make_unique<test::Peer>(argv, dir_.Path());
    ASSERT_TRUE(server_->Started());
  }
  std::string Url() const { return fmt::format("https://127.0.0.1:{}/dns-query", port_); }

  uint16_t port_ = 0;
  std::unique_ptr<test::Peer> server_;
};

// Asks until the server answers: it binds its socket a moment after starting.
Result<MsgPtr> AskUntilUp(const ClientPtr& c, MsgPtr q) {
  Result<MsgPtr> r = Error::New("not asked");
  for (int i = 0; i < 20; i++) {
    r = Ask(c, q);
    if (r.ok()) break;
    std::this_thread::sleep_for(100ms);
  }
  return r;
}

TEST_F(GtlsserverDoH, H3OnlyUpstreamAnswersOverHttp3) {
  REQUIRE_PEER("gtlsserver");
  Start(false);
  DebugLines lines;
  NameServer s;
  s.Net = "https";
  s.Addr = Url();
  s.Params = {{"h3", "true"}};
  s.Interface = DefaultInterfaceHolder();
  Result<std::vector<ClientPtr>> clients = transform({s}, nullptr);
  ASSERT_TRUE(clients.ok());
  ClientPtr c = clients->front();
  MsgPtr q = Query("h3.test.", TypeA, 0x4242);
  EXPECT_EQ(Addresses(AskUntilUp(c, q)), "NOERROR 10.3.3.3") << server_->Output();
  EXPECT_EQ(Addresses(Ask(c, Query("h3.test.", TypeA, 0x0102))), "NOERROR 10.3.3.3");

  std::vector<std::string> got = lines.Take();
  EXPECT_TRUE(std::find(got.begin(), got.end(), fmt::format("[{}] using HTTP/3 for this upstream: QUIC was faster",
                                                            Url())) != got.end());
  // The request as the server logged it: the query with ID 0 in unpadded
  // base64url, the Accept header, no user agent.
  Msg wire = *q;
  wire.Id = 0;
  Result<std::vector<uint8_t>> packed = wire.Pack();
  ASSERT_TRUE(packed.ok());
  const std::string out = server_->Output();
  EXPECT_NE(out.find("/dns-query?dns=" + utils::EncodeBase64(*packed, utils::kRawURLEncoding)), std::string::npos)
      << out;
  EXPECT_NE(out.find("accept: application/dns-message"), std::string::npos) << out;
  EXPECT_EQ(out.find("user-agent"), std::string::npos) << out;
}

TEST_F(GtlsserverDoH, H3OnlyWithoutAUdpTargetFailsToCreateTheClient) {
  // A host that does not resolve: the UDP dial that finds the QUIC target fails.
  Result<std::shared_ptr<dnsOverHTTPS>> d =
      newDoHClient("https://no-such-host.invalid/dns-query", nullptr, false, {{"h3", "true"}}, nullptr, "");
  ASSERT_TRUE(d.ok());
  Result<MsgPtr> r = Ask(*d, Query("h3.test."));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("HTTP1/1 and HTTP2 are not supported by this upstream"), std::string::npos)
      << r.error().Message();
}


// Our own HTTP/3 server, for what gtlsserver cannot be made to do.
class OwnH3DoH : public DoHPeer {
 protected:
  std::shared_ptr<tls::Config> ServerTls() { return ServerTls(pki_); }
  static std::shared_ptr<tls::Config> ServerTls(const tls::test::TestPKI& pki) {
    auto c = std::make_shared<tls::Config>();
    auto kp = tls::X509KeyPair(pki.ChainPEM(), pki.leaf.key_pem);
    EXPECT_TRUE(kp.ok());
    if (kp.ok()) c->Certificates.push_back(*kp);
    c->NextProtos = {"h3"};
    return c;
  }
  static std::vector<uint8_t> Answer(uint16_t id) {
    Msg answer;
    answer.SetQuestion("own.test.", TypeA);
    answer.Response = true;
    answer.Id = id;
    answer.Answer.push_back(RR::NewA("own.test.", 60, IPAddr::V4(10, 4, 4, 4)));
    Result<std::vector<uint8_t>> packed = answer.Pack();
    EXPECT_TRUE(packed.ok());
    return packed.ok() ? *packed : std::vector<uint8_t>{};
  }
  std::shared_ptr<dnsOverHTTPS> Upstream(uint16_t port) {
    Result<std::shared_ptr<dnsOverHTTPS>> d = newDoHClient(fmt::format("https://127.0.0.1:{}/dns-query", port),
                                                           nullptr, false, {{"h3", "true"}}, nullptr, "");
    EXPECT_TRUE(d.ok());
    return d.ok() ? *d : nullptr;
  }
};

TEST_F(OwnH3DoH, ServerFaults) {
  struct Case {
    const char* name;
    test::H3Server::Reply reply;
    std::string want;  // part of the error
  };
  std::vector<Case> cases = {
      {"status 500", {500, {}, std::nullopt, false}, "expected status 200, got 500 from https://127.0.0.1:"},
      {"another ID", {200, Answer(7), std::nullopt, false}, ErrId.Message()},
      {"not DNS", {200, {'n', 'o'}, std::nullopt, false}, "body is \"no\""},
  };
  for (const Case& c : cases) {
    test::H3Server server(ServerTls(), transport::quic::Config{}, [&](const test::H3Server::Request&) {
      return c.reply;
    });
    auto up = Upstream(server.Port());
    Result<MsgPtr> r = Ask(up, Query("own.test."));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.name << ": " << r.error().Message();
    EXPECT_EQ(server.Requests().size(), 1u) << c.name << ": a fresh client is not retried";
  }
}

// A close with application code 0 on a cached client resets it and asks
// again, at most three requests in all.
TEST_F(OwnH3DoH, CloseWithCodeZeroRetriesACachedClient) {
  struct Case {
    const char* name;
    int closes;     // requests after the first that close the connection
    bool want_ok;
    size_t want_requests;  // by the second exchange
  };
  const Case cases[] = {
      {"one close", 1, true, 2},
      {"always closing", 100, false, 3},
  };
  // No tickets: a close during the handshake of a 0-RTT connection would
  // travel as a transport error (APPLICATION_ERROR), which is no retry case.
  std::shared_ptr<tls::Config> tls = ServerTls();
  tls->SessionTicketsDisabled = true;
  for (const Case& c : cases) {
    std::atomic<int> seen{0};
    test::H3Server server(tls, transport::quic::Config{}, [&](const test::H3Server::Request&) {
      const int n = seen++;
      test::H3Server::Reply r{200, Answer(0), std::nullopt, false};
      if (n >= 1 && n <= c.closes) r.close_code = 0;
      return r;
    });
    auto up = Upstream(server.Port());
    const std::shared_ptr<transport::quic::TokenStore> store = up->currentQuicConfig().TokenStore;
    ASSERT_EQ(Addresses(Ask(up, Query("own.test."))), "NOERROR 10.4.4.4") << c.name;
    Result<MsgPtr> r = Ask(up, Query("own.test.", TypeA, 0x7777));
    EXPECT_EQ(r.ok(), c.want_ok) << c.name << ": " << (r.ok() ? "ok" : r.error().Message());
    EXPECT_EQ(server.Requests().size() - 1, c.want_requests) << c.name;
    if (!r.ok()) {
      EXPECT_TRUE(isQUICRetryError(r.error())) << r.error().Message();
    }
    EXPECT_EQ(up->currentQuicConfig().TokenStore, store) << c.name << ": only a rejected 0-RTT drops the tokens";
  }
}

// A QUIC handshake that fails ends the request with its own error, soon:
// no hang until the client's time-out, no retry that hides the cause.
TEST_F(OwnH3DoH, FailedHandshakeIsTheRequestsError) {
  const tls::test::TestPKI stranger = tls::test::MakePKI();  // a CA the client does not trust
  struct Case {
    const char* name;
    std::shared_ptr<tls::Config> tls;
    std::string want;  // part of the error
  };
  std::vector<Case> cases = {
      {"untrusted certificate", ServerTls(stranger), "certificate"},
      {"no h3 on the server", ServerTls(), "quic: peer closed the connection with transport error"},
  };
  cases[1].tls->NextProtos = {"doq"};
  for (const Case& c : cases) {
    test::H3Server server(c.tls, transport::quic::Config{}, [](const test::H3Server::Request&) {
      return test::H3Server::Reply{200, Answer(0), std::nullopt, false};
    });
    auto up = Upstream(server.Port());
    const auto start = std::chrono::steady_clock::now();
    Result<MsgPtr> r = Ask(up, Query("own.test."));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.name << ": the client's 5 s time-out is not waited for";
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.name << ": " << r.error().Message();
    EXPECT_FALSE(r.error().Is(ErrClientTimeout)) << c.name;
    EXPECT_TRUE(server.Requests().empty()) << c.name;
    // The next request meets the same fault the same way.
    Result<MsgPtr> again = Ask(up, Query("own.test."));
    ASSERT_FALSE(again.ok()) << c.name;
    EXPECT_NE(again.error().Message().find(c.want), std::string::npos) << c.name << ": " << again.error().Message();
  }
}

// The server lets the connection idle out; the next exchange dials again,
// resumes with the ticket and sends its GET as 0-RTT data.
TEST_F(OwnH3DoH, IdleTimeoutRedialsAndSendsTheGetAs0RTT) {
  transport::quic::Config cfg;
  cfg.MaxIdleTimeout = 300ms;
  test::H3Server server(ServerTls(), cfg, [&](const test::H3Server::Request&) {
    return test::H3Server::Reply{200, Answer(0), std::nullopt, false};
  });
  auto up = Upstream(server.Port());
  ASSERT_EQ(Addresses(Ask(up, Query("own.test."))), "NOERROR 10.4.4.4");
  std::this_thread::sleep_for(1s);  // more than 3x the idle time-out
  ASSERT_EQ(Addresses(Ask(up, Query("own.test.", TypeA, 0x0909))), "NOERROR 10.4.4.4");
  std::vector<test::H3Server::Request> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].conn, 1);
  EXPECT_FALSE(reqs[0].early);
  EXPECT_EQ(reqs[1].conn, 2);
  EXPECT_TRUE(reqs[1].early) << "the GET of a resumed connection goes as 0-RTT data";
  auto has = [](const test::H3Server::Request& r, const std::string& n, const std::string& v) {
    return std::find(r.headers.begin(), r.headers.end(), std::make_pair(n, v)) != r.headers.end();
  };
  EXPECT_TRUE(has(reqs[1], ":method", "GET"));
  EXPECT_TRUE(has(reqs[1], "accept", "application/dns-message"));
}


// prefer-h3: the QUIC and the TLS handshake race on one host and port each
// time the client is made.
TEST_F(OwnH3DoH, PreferH3RacesQuicAgainstTls) {
  REQUIRE_PEER("unbound");
  enum class Tcp { Holds, Unbound, Nothing };
  enum class Udp { Serves, Silent };
  struct Case {
    const char* name;
    Tcp tcp;
    Udp udp;
    bool want_h3;
    std::string want_line;  // a debug line that tells why
  };
  const Case cases[] = {
      {"QUIC faster", Tcp::Holds, Udp::Serves, true, "elapsed on establishing a QUIC connection: "},
      {"TLS faster", Tcp::Unbound, Udp::Silent, false, "TLS was faster than QUIC, prefer it"},
      {"nothing on TCP", Tcp::Nothing, Udp::Serves, true, "probing TLS: opening TLS connection: "},
  };
  for (const Case& c : cases) {
    const uint16_t port = test::FreeTcpPort();
    const Executor ex = Runtime::Default().Worker(0);
    // TCP: a listener that never accepts (the TLS handshake hangs), unbound, or nothing.
    std::optional<asio::ip::tcp::acceptor> holder;
    std::unique_ptr<test::Peer> unbound;
    if (c.tcp == Tcp::Holds) {
      holder.emplace(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    } else if (c.tcp == Tcp::Unbound) {
      const std::string server = fmt::format(R"(  interface: 127.0.0.1@{0}
  https-port: {0}
  do-udp: no
  tls-service-key: "{1}"
  tls-service-pem: "{2}"
  local-zone: "own.test." static
  local-data: "own.test. 300 IN A 10.5.5.5"
)",
                                             port, key_, cert_);
      const std::string conf = dir_.Write("unbound.conf", test::UnboundConfig(dir_.Path(), server));
      unbound = std::make_unique<test::Peer>(std::vector<std::string>{"unbound", "-d", "-c", conf}, dir_.Path());
      ASSERT_TRUE(unbound->WaitForTcpPort(port, 5s)) << unbound->Output();
    }
    // UDP: our HTTP/3 server, or a socket that never answers (the QUIC handshake hangs).
    std::unique_ptr<test::H3Server> h3;
    std::optional<asio::ip::udp::socket> silent;
    if (c.udp == Udp::Serves) {
      h3 = std::make_unique<test::H3Server>(ServerTls(), transport::quic::Config{}, [](const test::H3Server::Request&) {
        return test::H3Server::Reply{200, Answer(0), std::nullopt, false};
      }, port);
    } else {
      silent.emplace(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    DebugLines lines;
    const std::string url = fmt::format("https://127.0.0.1:{}/dns-query", port);
    Result<std::shared_ptr<dnsOverHTTPS>> d = newDoHClient(url, nullptr, true, {}, nullptr, "");
    ASSERT_TRUE(d.ok());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Addresses(Ask(*d, Query("own.test."))), c.want_h3 ? "NOERROR 10.4.4.4" : "NOERROR 10.5.5.5") << c.name;
    // Neither waits for the losing handshake's 10 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
    std::vector<std::string> got = lines.Take();
    auto has = [&](const std::string& part) {
      return std::any_of(got.begin(), got.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_EQ(has("using HTTP/3 for this upstream: QUIC was faster"), c.want_h3) << c.name;
    EXPECT_EQ(has("using HTTP/2 for this upstream: "), !c.want_h3) << c.name;
    EXPECT_TRUE(has(c.want_line)) << c.name;
    (void)(*d)->Close();
  }
}


// A restarted server cannot read the old ticket and refuses the 0-RTT data;
// it allows fewer streams than the old one remembered, so the requests that
// cannot be opened again fail with the rejection, which resets the client
// and asks again: every exchange is answered.
TEST_F(OwnH3DoH, Rejected0RTTIsAskedAgain) {
  auto handler = [](const test::H3Server::Request&) {
    return test::H3Server::Reply{200, Answer(0), std::nullopt, false};
  };
  auto first = std::make_unique<test::H3Server>(ServerTls(), transport::quic::Config{}, handler);
  const uint16_t port = first->Port();
  auto up = Upstream(port);
  ASSERT_EQ(Addresses(Ask(up, Query("own.test."))), "NOERROR 10.4.4.4");
  std::this_thread::sleep_for(200ms);  // the ticket follows the handshake
  first->Stop();  // closes our connection too
  first.reset();
  transport::quic::Config fewer;
  fewer.MaxIncomingStreams = 2;
  // Its answers come 100 ms late: every exchange opens its stream in 0-RTT.
  test::H3Server second(ServerTls(), fewer, handler, port, 100ms);
  const transport::quic::Config before = up->currentQuicConfig();
  ASSERT_TRUE(before.TokenStore);
  DebugLines lines;
  constexpr int kExchanges = 5;
  std::vector<std::string> got(kExchanges);
  BlockOn([](std::shared_ptr<dnsOverHTTPS> up, std::vector<std::string>* got) -> Task<void> {
    TaskGroup tasks;
    for (int i = 0; i < kExchanges; i++) {
      tasks.SpawnFn(NewConnectionExecutor(), [up, got, i]() -> Task<void> {
        auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
        MsgPtr q = Query("own.test.", TypeA, static_cast<uint16_t>(500 + i));
        Result<MsgPtr> r = co_await up->ExchangeContext(ctx, q);
        cancel();
        (*got)[i] = Addresses(r);
      });
    }
    (void)co_await tasks.Join();
  }(up, &got));
  for (int i = 0; i < kExchanges; i++) EXPECT_EQ(got[i], "NOERROR 10.4.4.4") << i;
  EXPECT_GE(second.Requests().size(), static_cast<size_t>(kExchanges));
  std::vector<std::string> log = lines.Take();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.find("re-creating the http client due to") != std::string::npos &&
           l.find("0-RTT rejected") != std::string::npos;
  })) << "no exchange met the rejection";
  // The old server's tokens are of no use to the new one: the settings are a
  // copy with a store of their own, the rest kept.
  const transport::quic::Config after = up->currentQuicConfig();
  ASSERT_TRUE(after.TokenStore);
  EXPECT_NE(after.TokenStore, before.TokenStore);
  EXPECT_EQ(after.KeepAlivePeriod, before.KeepAlivePeriod);
  EXPECT_EQ(after.SessionCache, before.SessionCache);
}

}  // namespace
}  // namespace core::dns::doh_test
