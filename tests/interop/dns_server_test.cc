// The resolver and the DNS server against real peers: dnsmasq upstreams with
// different answers (policies, fallback filtering, the answer cache counted
// through dnsmasq's query log) and dig asking our UDP listener (hosts,
// fake-IP answers, upstream answers, SERVFAIL). The IPv6 race uses a small
// responder of the test's own that can hold back AAAA answers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/common/task_group.h"
#include "core/component/geodata/geodata.h"
#include "core/component/mmdb/test_writer.h"
#include "core/component/profile/cachefile/cachefile.h"
#include "core/constant/path.h"
#include "core/dns/enhancer.h"
#include "core/dns/resolver.h"
#include "core/dns/server.h"
#include "core/testing/fake_clock.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/testing/wait.h"

namespace core::dns {
namespace {

using namespace std::chrono_literals;

std::string Run(const std::string& cmd) { return test::RunCommand(cmd + " 2>&1").out; }

// Runs of blanks and tabs become one space.
std::string Squeeze(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\t' || c == ' ') {
      if (!out.empty() && out.back() != ' ' && out.back() != '\n') out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// A dnsmasq with fixed answers and a query log, each in a directory of its own.
struct Dnsmasq {
  explicit Dnsmasq(std::vector<std::string> records) : port(test::FreeUdpTcpPort()) {
    std::vector<std::string> argv{"dnsmasq", "-k", "--log-facility=-", "--conf-file=/dev/null", "--no-resolv",
                                  "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
                                  fmt::format("--port={}", port), "--pid-file=", "--user=root", "--log-queries"};
    argv.insert(argv.end(), records.begin(), records.end());
    peer = std::make_unique<test::Peer>(argv, dir.Path());
    ok = peer->WaitForLogLine("started, version", 5s);
  }
  NameServer Server() const {
    NameServer s;
    s.Addr = fmt::format("127.0.0.1:{}", port);
    s.Interface = DefaultInterfaceHolder();
    return s;
  }
  // Queries logged for "query[<type>] <name> ".
  size_t Count(const std::string& type, const std::string& name) const {
    const std::string out = peer->Output();
    const std::string needle = "query[" + type + "] " + name + " ";
    size_t n = 0;
    for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  }
  test::TempDir dir;
  uint16_t port;
  std::unique_ptr<test::Peer> peer;
  bool ok = false;
};

std::string Addrs(const Result<IPList>& r) {
  if (!r.ok()) return "error: " + r.error().Message();
  std::string s;
  for (const IPAddr& ip : *r) s += (s.empty() ? "" : " ") + ip.String();
  return s;
}

Result<IPList> V4(const ResolverPtr& r, const std::string& host) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  Result<IPList> out = BlockOn(r->LookupIPv4(ctx, host));
  cancel();
  return out;
}

Result<MsgPtr> Ask(const ResolverPtr& r, const std::string& name, uint16_t type) {
  auto q = std::make_shared<Msg>();
  q->SetQuestion(name, type);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  Result<MsgPtr> out = BlockOn(r->ExchangeContext(ctx, q));
  cancel();
  return out;
}

TEST(DnsResolverInterop, PoliciesAndFallback) {
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  Dnsmasq main({"--host-record=plain.test,192.0.2.1", "--host-record=polluted.test,10.0.0.1",
                "--host-record=pol.fb.test,192.0.2.3", "--host-record=only.fb.test,192.0.2.4",
                "--mx-host=plain.test,mail.main.test,10"});
  Dnsmasq fallback({"--host-record=plain.test,198.51.100.1", "--host-record=polluted.test,198.51.100.2",
                    "--host-record=pol.fb.test,198.51.100.3", "--host-record=only.fb.test,198.51.100.4",
                    "--host-record=missing.test,198.51.100.5", "--mx-host=plain.test,mail.fallback.test,10"});
  ASSERT_TRUE(main.ok && fallback.ok) << main.peer->Output() << fallback.peer->Output();

  Config cfg;
  cfg.Main = {main.Server()};
  cfg.Fallback = {fallback.Server()};
  cfg.FallbackFilter.IPCIDR = {*IPPrefix::Parse("10.0.0.0/8")};
  cfg.FallbackFilter.Domain = {"+.fb.test"};
  cfg.Policy = {{"pol.fb.test", {main.Server()}}};
  auto r = NewResolver(cfg);
  ASSERT_TRUE(r.ok()) << r.error().Message();

  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"plain.test", "192.0.2.1"},         // main, first address passes the filters
      {"polluted.test", "198.51.100.2"},   // main's address is in 10.0.0.0/8
      {"only.fb.test", "198.51.100.4"},    // the domain filter: fallback only
      {"pol.fb.test", "192.0.2.3"},        // a policy beats the domain filter
      {"missing.test", "198.51.100.5"},    // main refuses: fallback
  };
  for (const Case& c : cases) EXPECT_EQ(Addrs(V4(*r, c.host)), c.want) << c.host;
  EXPECT_EQ(fallback.Count("A", "plain.test"), 0u);
  EXPECT_EQ(main.Count("A", "only.fb.test"), 0u);
  EXPECT_EQ(fallback.Count("A", "pol.fb.test"), 0u);

  // Other types never reach the fallback.
  Result<MsgPtr> mx = Ask(*r, "plain.test.", TypeMX);
  ASSERT_TRUE(mx.ok()) << mx.error().Message();
  ASSERT_EQ((*mx)->Answer.size(), 1u);
  EXPECT_EQ((*mx)->Answer[0].Target(), "mail.main.test.");
}

class TestDomainMatch final : public rules::DomainMatch {
 public:
  bool Match(std::string_view d) const override { return d == "cn.test" || d.ends_with(".cn.test"); }
};

TEST(DnsResolverInterop, GeoSitePolicyThroughTheLoaderSlot) {
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  Dnsmasq a({"--host-record=www.cn.test,192.0.2.1", "--host-record=other.test,192.0.2.2"});
  Dnsmasq b({"--host-record=www.cn.test,198.51.100.1", "--host-record=other.test,198.51.100.2"});
  ASSERT_TRUE(a.ok && b.ok);
  rules::SetGeoSiteLoader([](const std::string& name) -> Result<rules::DomainMatchPtr> {
    if (name != "cn") return Error::New("list not found: " + name);
    return rules::DomainMatchPtr(std::make_shared<TestDomainMatch>());
  });
  Config cfg;
  cfg.Main = {a.Server()};
  // Names outside the list go to b; a list the loader lacks is skipped.
  cfg.Policy = {{"GeoSite:!cn", {b.Server()}}, {"geosite:nope", {b.Server()}}};
  auto r = NewResolver(cfg);
  rules::SetGeoSiteLoader(rules::DefaultGeoSiteLoader());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Addrs(V4(*r, "www.cn.test")), "192.0.2.1");
  EXPECT_EQ(Addrs(V4(*r, "other.test")), "198.51.100.2");
}

// The GeoIP fallback filter in MMDB mode, over a country database written for
// the test: a main answer whose first address is in another country (and
// not private) is replaced by the fallback's.
TEST(DnsResolverInterop, GeoIPFallbackFilterInMMDBMode) {
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  REQUIRE_PEER("perl", "libmaxmind-db-writer-perl");
  test::TempDir home;
  constant::Path.SetHomeDir(home.Path());
  geodata::SetGeodataMode(false);
  ASSERT_EQ(mmdb::test::WriteMMDB(home.Path() + "/Country.mmdb", "GeoLite2-Country",
                                  {{"1.0.0.0/24", "{ country => { iso_code => 'CN' } }"},
                                   {"2.0.0.0/24", "{ country => { iso_code => 'US' } }"},
                                   {"10.0.0.0/8", "{ country => { iso_code => 'US' } }"},
                                   {"2001:db8::/32", "{ country => { iso_code => 'JP' } }"}}),
            "");
  Dnsmasq main({"--host-record=home.test,1.0.0.1", "--host-record=abroad.test,2.0.0.1",
                "--host-record=lan.test,10.0.0.1", "--host-record=unknown.test,9.9.9.9",
                "--host-record=v6.test,2001:db8::1", "--host-record=v6home.test,2400::1"});
  Dnsmasq fallback({"--host-record=home.test,198.51.100.1", "--host-record=abroad.test,198.51.100.2",
                    "--host-record=lan.test,198.51.100.3", "--host-record=unknown.test,198.51.100.4",
                    "--host-record=v6.test,2001:db8:ffff::2", "--host-record=v6home.test,2001:db8:ffff::3"});
  ASSERT_TRUE(main.ok && fallback.ok) << main.peer->Output() << fallback.peer->Output();

  Config cfg;
  cfg.Main = {main.Server()};
  cfg.Fallback = {fallback.Server()};
  cfg.FallbackFilter.GeoIP = true;
  cfg.FallbackFilter.GeoIPCode = "cn";  // letter case does not matter
  auto r = NewResolver(cfg);
  ASSERT_TRUE(r.ok()) << r.error().Message();

  struct Case {
    const char* host;
    uint16_t type;
    const char* want;
  } cases[] = {
      {"home.test", TypeA, "1.0.0.1"},                 // the code's own country: main
      {"abroad.test", TypeA, "198.51.100.2"},          // another country: fallback
      {"lan.test", TypeA, "10.0.0.1"},                 // private, whatever its code: main
      {"unknown.test", TypeA, "9.9.9.9"},              // no code: main
      {"v6.test", TypeAAAA, "2001:db8:ffff::2"},       // another country over IPv6: fallback
      {"v6home.test", TypeAAAA, "2400::1"},            // no code over IPv6: main
  };
  for (const Case& c : cases) {
    Result<MsgPtr> m = Ask(*r, std::string(c.host) + ".", c.type);
    ASSERT_TRUE(m.ok()) << c.host << ": " << m.error().Message();
    ASSERT_EQ((*m)->Answer.size(), 1u) << c.host;
    EXPECT_EQ((*m)->Answer[0].Address().String(), c.want) << c.host;
  }
}

TEST(DnsResolverInterop, StaleAnswersAndRefresh) {
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  Dnsmasq up({"--host-record=ttl.test,192.0.2.9,30", "--host-record=zero.test,192.0.2.10,0"});
  ASSERT_TRUE(up.ok);
  auto clock = std::make_shared<test::FakeClock>();
  Config cfg;
  cfg.Main = {up.Server()};
  cfg.Clock = clock;
  auto r = *NewResolver(cfg);

  auto ttl = [&](const char* name) -> int64_t {
    Result<MsgPtr> m = Ask(r, name, TypeA);
    if (!m.ok() || (*m)->Answer.empty()) return -1;
    return (*m)->Answer[0].Ttl;
  };
  EXPECT_EQ(ttl("ttl.test."), 30);
  clock->Advance(10s);
  EXPECT_EQ(ttl("ttl.test."), 20);  // from the cache
  EXPECT_EQ(up.Count("A", "ttl.test"), 1u);
  clock->Advance(25s);
  EXPECT_EQ(ttl("ttl.test."), 1);  // expired: served stale, refreshed behind
  ASSERT_TRUE(test::WaitUntil([&] { return up.Count("A", "ttl.test") == 2; }));
  ASSERT_TRUE(test::WaitUntil([&] { return ttl("ttl.test.") == 30; }));

  // TTL 0: stale from the start, every answer TTL 1 and a refresh.
  EXPECT_EQ(ttl("zero.test."), 0);  // the first answer comes from the upstream
  EXPECT_EQ(ttl("zero.test."), 1);
  ASSERT_TRUE(test::WaitUntil([&] { return up.Count("A", "zero.test") >= 2; }));

  // Concurrent first questions share one upstream query ("ttl.test" without
  // the dot is a key of its own; dnsmasq logs both alike).
  const size_t before = up.Count("A", "ttl.test");
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i) ts.emplace_back([&] { EXPECT_EQ(ttl("ttl.test"), 30); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(up.Count("A", "ttl.test"), before + 1);
}

// Answers A at once; AAAA only for names starting with "both".
class Responder {
 public:
  Responder() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    thread_ = std::thread([this] { Loop(); });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  NameServer Server() const {
    NameServer s;
    s.Addr = fmt::format("127.0.0.1:{}", port_);
    s.Interface = DefaultInterfaceHolder();
    return s;
  }

 private:
  void Loop() {
    uint8_t buf[1500];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto q = Msg::Unpack({buf, static_cast<size_t>(n)});
      if (!q.ok() || q->Question.empty()) continue;
      const Question& qq = q->Question[0];
      Msg reply;
      reply.SetReply(*q);
      const bool both = qq.Name.starts_with("both");
      if (qq.Qtype == TypeAAAA && !both) continue;  // held back for good
      if (qq.Qtype == TypeA && !qq.Name.starts_with("none")) {
        reply.Answer.push_back(RR::NewA(qq.Name, 60, IPAddr::V4(192, 0, 2, 7)));
      }
      if (qq.Qtype == TypeAAAA) reply.Answer.push_back(RR::NewAAAA(qq.Name, 60, *IPAddr::Parse("2001:db8::7")));
      auto wire = reply.Pack();
      if (wire.ok()) ::sendto(fd_, wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(DnsResolverInterop, LookupIPRacesIPv6) {
  Responder up;
  auto clock = std::make_shared<test::FakeClock>();
  Config cfg;
  cfg.Main = {up.Server()};
  cfg.Clock = clock;
  cfg.IPv6Timeout = 200;
  auto r = *NewResolver(cfg);

  auto lookup = [&](const char* host, bool advance) {
    auto fut = asio::co_spawn(Runtime::Default().NextExecutor(), r->LookupIP(Context::Background(), host),
                              asio::use_future);
    if (advance) {
      // The IPv6 timer starts once A is answered; then let it fire.
      EXPECT_TRUE(clock->BlockUntilSleepers(1));
      clock->Advance(200ms);
    }
    EXPECT_EQ(fut.wait_for(10s), std::future_status::ready);
    return Addrs(fut.get());
  };
  EXPECT_EQ(lookup("both.test", false), "192.0.2.7 2001:db8::7");
  EXPECT_EQ(lookup("v4.test", true), "192.0.2.7");
  // A without addresses and the timer first: an error, not an empty list.
  EXPECT_EQ(lookup("none.test", true), "error: couldn't find ip");
}

// --- the UDP listener, asked by dig ---

std::string Dig(uint16_t port, const std::string& args, const std::string& server = "127.0.0.1") {
  return Squeeze(Run(fmt::format("dig @{} -p {} +tries=1 +time=3 {}", server, port, args)));
}
std::string DigAnswer(uint16_t port, const std::string& args) { return Dig(port, "+noall +answer " + args); }

class DnsServerInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER("dnsmasq", "dnsmasq-base");
    REQUIRE_PEER("dig", "bind9-dnsutils");
    up_ = std::make_unique<Dnsmasq>(std::vector<std::string>{
        "--host-record=a.filtered.test,192.0.2.21", "--host-record=plain.test,192.0.2.22",
        "--mx-host=mx.test,mail.test,10"});
    ASSERT_TRUE(up_->ok) << up_->peer->Output();
    port_ = test::FreeUdpPort();
  }
  void TearDown() override {
    BlockOn(ReCreateServer("", nullptr, nullptr));
    resolver::DefaultHostMapper.Store(nullptr);
  }

  // Fake-ip mode over a pool of 198.18.0.1/16 (persisted in cache when given).
  std::pair<ResolverPtr, EnhancerPtr> Build(std::shared_ptr<profile::cachefile::CacheFile> cache = nullptr) {
    auto filter = std::make_shared<trie::DomainTrie<std::monostate>>();
    EXPECT_FALSE(filter->Insert("+.filtered.test", {}));
    fakeip::Pool::Options po;
    po.IPNet = *IPPrefix::Parse("198.18.0.1/16");
    po.Host = filter;
    po.Persistence = cache != nullptr;
    po.Cache = cache;
    Config cfg;
    cfg.Main = {up_->Server()};
    cfg.EnhancedMode = constant::DNSMode::FakeIP;
    cfg.Pool = *fakeip::Pool::New(po);
    cfg.Hosts = *resolver::NewHosts({{"hosts.test", *resolver::NewHostValueByIPs({IPAddr::V4(10, 1, 2, 3)})},
                                     {"alias.test", *resolver::NewHostValueByDomain("plain.test")}});
    auto r = NewResolver(cfg);
    EXPECT_TRUE(r.ok());
    return {*r, NewEnhancer(cfg)};
  }

  std::unique_ptr<Dnsmasq> up_;
  uint16_t port_ = 0;
};

TEST_F(DnsServerInterop, Answers) {
  auto [r, enh] = Build();
  BlockOn(ReCreateServer(fmt::format("127.0.0.1:{}", port_), r, enh));
  ASSERT_EQ(CurrentServerAddr(), fmt::format("127.0.0.1:{}", port_));

  // Fake-ip: one A record from the pool, TTL 1, aa and ra; the same in any case.
  const std::string full = Dig(port_, "foo.example A");
  EXPECT_NE(full.find("status: NOERROR"), std::string::npos) << full;
  EXPECT_NE(full.find("flags: qr aa rd ra"), std::string::npos) << full;
  EXPECT_EQ(DigAnswer(port_, "foo.example A"), "foo.example. 1 IN A 198.18.0.4\n");
  EXPECT_EQ(DigAnswer(port_, "FOO.Example A"), "FOO.Example. 1 IN A 198.18.0.4\n");
  for (const char* type : {"AAAA", "TYPE64", "TYPE65"}) {
    const std::string out = Dig(port_, std::string("foo.example ") + type);
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << type << out;
    EXPECT_NE(out.find("ANSWER: 0,"), std::string::npos) << type << out;
  }
  // The tunnel's hooks see the pool through the enhancer.
  resolver::DefaultHostMapper.Store(enh);
  EXPECT_EQ(resolver::FindHostByIP(IPAddr::V4(198, 18, 0, 4)), std::make_pair(std::string("foo.example"), true));
  EXPECT_TRUE(resolver::IsFakeIP(IPAddr::V4(198, 18, 0, 4)));
  EXPECT_TRUE(resolver::IsFakeIP(IPAddr::V4(198, 18, 7, 7)));  // never handed out, still fake
  EXPECT_FALSE(resolver::IsFakeIP(IPAddr::V4(198, 18, 0, 1)));  // gateway
  EXPECT_FALSE(resolver::IsFakeIP(IPAddr::V4(198, 18, 255, 255)));
  EXPECT_TRUE(resolver::IsFakeBroadcastIP(IPAddr::V4(198, 18, 255, 255)));

  // Hosts: TTL 10; AAAA gets the IPv4-mapped form.
  EXPECT_EQ(DigAnswer(port_, "hosts.test A"), "hosts.test. 10 IN A 10.1.2.3\n");
  EXPECT_EQ(DigAnswer(port_, "hosts.test AAAA"), "hosts.test. 10 IN AAAA ::ffff:10.1.2.3\n");
  EXPECT_EQ(DigAnswer(port_, "alias.test CNAME"), "alias.test. 10 IN CNAME plain.test.\n");
  // An alias the hosts cannot finish: the CNAME, then the upstream's answer.
  // plain.test is outside the filter, so the fake-ip handler answers it.
  EXPECT_EQ(DigAnswer(port_, "alias.test A"), "alias.test. 10 IN CNAME plain.test.\nplain.test. 1 IN A 198.18.0.5\n");

  // Filtered names go to the upstream; their answers fill the mapping.
  EXPECT_EQ(DigAnswer(port_, "a.filtered.test A"), "a.filtered.test. 0 IN A 192.0.2.21\n");
  EXPECT_EQ(enh->FindHostByIP(IPAddr::V4(192, 0, 2, 21)), std::make_pair(std::string("a.filtered.test"), true));
  // Other types go to the upstream.
  EXPECT_NE(DigAnswer(port_, "mx.test MX").find("mx.test. 0 IN MX 10 mail.test."), std::string::npos);
  // The upstream refuses: SERVFAIL, no records.
  const std::string fail = Dig(port_, "nothing.filtered.test A");
  EXPECT_NE(fail.find("status: SERVFAIL"), std::string::npos) << fail;
  EXPECT_NE(fail.find("ANSWER: 0,"), std::string::npos) << fail;
  // IPv6 is off: AAAA for a filtered name is answered empty.
  const std::string v6 = Dig(port_, "a.filtered.test AAAA");
  EXPECT_NE(v6.find("status: NOERROR"), std::string::npos) << v6;
  EXPECT_EQ(up_->Count("AAAA", "a.filtered.test"), 0u);
}

TEST_F(DnsServerInterop, ReCreate) {
  auto [r, enh] = Build();
  const std::string addr = fmt::format("127.0.0.1:{}", port_);
  BlockOn(ReCreateServer(addr, r, enh));
  EXPECT_EQ(DigAnswer(port_, "foo.example A"), "foo.example. 1 IN A 198.18.0.4\n");
  // The same address: only the handler changes (a new pool starts over).
  auto [r2, enh2] = Build();
  BlockOn(ReCreateServer(addr, r2, enh2));
  EXPECT_EQ(DigAnswer(port_, "bar.example A"), "bar.example. 1 IN A 198.18.0.4\n");
  // Stopped: nobody answers.
  BlockOn(ReCreateServer("", nullptr, nullptr));
  EXPECT_EQ(CurrentServerAddr(), "");
  EXPECT_NE(Dig(port_, "+time=1 foo.example A").find("no servers could be reached"), std::string::npos);
  // Port 0: no listener.
  BlockOn(ReCreateServer("127.0.0.1:0", r, enh));
  EXPECT_EQ(CurrentServerAddr(), "");
  // Started again on the port.
  BlockOn(ReCreateServer(addr, r, enh));
  EXPECT_EQ(DigAnswer(port_, "foo.example A"), "foo.example. 1 IN A 198.18.0.4\n");
}

TEST_F(DnsServerInterop, BarePortAnswersBothFamilies) {
  auto [r, enh] = Build();
  BlockOn(ReCreateServer(fmt::format(":{}", port_), r, enh));
  ASSERT_NE(CurrentServerAddr(), "");
  for (const char* server : {"127.0.0.1", "::1"}) {
    EXPECT_EQ(Dig(port_, "+noall +answer hosts.test A", server), "hosts.test. 10 IN A 10.1.2.3\n") << server;
  }
}

TEST_F(DnsServerInterop, SlowUpstreamBlocksNoOtherQuery) {
  Responder slow;  // never answers AAAA for names not starting with "both"
  auto filter = std::make_shared<trie::DomainTrie<std::monostate>>();
  ASSERT_FALSE(filter->Insert("+.filtered.test", {}));
  fakeip::Pool::Options po;
  po.IPNet = *IPPrefix::Parse("198.18.0.1/16");
  po.Host = filter;
  Config cfg;
  cfg.Main = {slow.Server()};
  cfg.IPv6 = true;
  cfg.EnhancedMode = constant::DNSMode::FakeIP;
  cfg.Pool = *fakeip::Pool::New(po);
  auto r = *NewResolver(cfg);
  BlockOn(ReCreateServer(fmt::format("127.0.0.1:{}", port_), r, NewEnhancer(cfg)));
  // Two questions wait for an upstream that never answers them...
  std::thread held1([&] { (void)Dig(port_, "+time=4 held1.filtered.test AAAA"); });
  std::thread held2([&] { (void)Dig(port_, "+time=4 held2.filtered.test AAAA"); });
  std::this_thread::sleep_for(200ms);
  // ...while answers from memory and from the upstream still come back.
  EXPECT_EQ(DigAnswer(port_, "+time=2 foo.example A"), "foo.example. 1 IN A 198.18.0.4\n");
  for (int i = 0; i < 2; ++i) {  // from the upstream, then from the cache
    const std::string a = DigAnswer(port_, "+time=2 both.filtered.test A");
    EXPECT_NE(a.find(" IN A 192.0.2.7"), std::string::npos) << a;
  }
  held1.join();
  held2.join();
}

TEST_F(DnsServerInterop, PoolSurvivesRestartThroughCacheFile) {
  test::TempDir dir;
  const std::string path = dir.Path() + "/cache.db";
  const std::string addr = fmt::format("127.0.0.1:{}", port_);
  {
    auto [r, enh] = Build(profile::cachefile::CacheFile::Open(path));
    BlockOn(ReCreateServer(addr, r, enh));
    EXPECT_EQ(DigAnswer(port_, "one.example A"), "one.example. 1 IN A 198.18.0.4\n");
    EXPECT_EQ(DigAnswer(port_, "two.example A"), "two.example. 1 IN A 198.18.0.5\n");
    enh->StoreFakePoolState();
    BlockOn(ReCreateServer("", nullptr, nullptr));
  }
  auto [r, enh] = Build(profile::cachefile::CacheFile::Open(path));
  BlockOn(ReCreateServer(addr, r, enh));
  EXPECT_EQ(DigAnswer(port_, "two.example A"), "two.example. 1 IN A 198.18.0.5\n");
  EXPECT_EQ(DigAnswer(port_, "three.example A"), "three.example. 1 IN A 198.18.0.6\n");
  EXPECT_EQ(enh->FindHostByIP(IPAddr::V4(198, 18, 0, 4)).first, "one.example");
}

}  // namespace
}  // namespace core::dns
