// The upstream DNS clients against real name servers on loopback ports:
// dnsmasq (fixed answers over UDP and TCP, REFUSED for other names) and
// unbound (UDP, TCP and DNS over TLS with a test certificate, REFUSED and
// SERVFAIL zones). Also python3-dnslib reading what our packer writes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/component/tls/config.h"
#include "core/component/tls/test_certs.h"
#include "core/dns/client.h"
#include "core/dns/util.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/testing/unbound.h"
#include "test_paths.h"

namespace core::dns {
namespace {

using namespace std::chrono_literals;

MsgPtr Query(std::string name, uint16_t type = TypeA) {
  auto m = std::make_shared<Msg>();
  m->SetQuestion(std::move(name), type);
  return m;
}

NameServer Server(std::string net, std::string addr) {
  NameServer s;
  s.Net = std::move(net);
  s.Addr = std::move(addr);
  s.Interface = DefaultInterfaceHolder();
  return s;
}

std::string Addresses(const Result<MsgPtr>& r) {
  if (!r.ok()) return "error: " + r.error().Message();
  std::string s = std::string(RcodeToString((*r)->Rcode));
  for (const IPAddr& ip : msgToIP(**r)) s += " " + ip.String();
  return s;
}

Result<MsgPtr> Ask(const ClientPtr& c, MsgPtr q) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  Result<MsgPtr> r = BlockOn(c->ExchangeContext(ctx, q));
  cancel();
  if (r.ok()) { EXPECT_EQ((*r)->Id, q->Id); }
  return r;
}

TEST(DnsUpstreamInterop, Dnsmasq) {
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  test::TempDir dir;
  const uint16_t port = test::FreeUdpTcpPort();
  test::Peer dnsmasq({"dnsmasq", "-k", "--log-facility=-", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                      "--bind-interfaces", "--listen-address=127.0.0.1", fmt::format("--port={}", port),
                      "--pid-file=", "--user=root", "--host-record=alpha.test,10.11.12.13,fd00::13"},
                     dir.Path());
  ASSERT_TRUE(dnsmasq.WaitForLogLine("started, version", 5s)) << dnsmasq.Output();
  const std::string addr = fmt::format("127.0.0.1:{}", port);

  for (const char* net : {"", "tcp"}) {
    SCOPED_TRACE(std::string("net ") + net);
    Result<std::vector<ClientPtr>> clients = transform({Server(net, addr)}, nullptr);
    ASSERT_TRUE(clients.ok());
    const ClientPtr& c = clients->front();
    EXPECT_EQ(Addresses(Ask(c, Query("alpha.test."))), "NOERROR 10.11.12.13");
    EXPECT_EQ(Addresses(Ask(c, Query("alpha.test.", TypeAAAA))), "NOERROR fd00::13");
    // dnsmasq without upstreams refuses every other name.
    EXPECT_EQ(Addresses(Ask(c, Query("other.test."))), "REFUSED");
    BatchResult b = BlockOn(batchExchange(Context::Background(), *clients, Query("other.test.")));
    EXPECT_EQ(b.err.Message(), "all DNS requests failed, first error: server failure: REFUSED");
  }
}

class Unbound : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER("unbound");
    pki_ = tls::test::MakePKI();
    const std::string cert = dir_.Write("cert.pem", pki_.ChainPEM());
    const std::string key = dir_.Write("key.pem", pki_.leaf.key_pem);
    port_ = test::FreeUdpTcpPort();
    tls_port_ = test::FreeTcpPort();
    // "test." is one of unbound's default local zones: the fixed names live
    // there. fail.example is forwarded to a dnsmasq that refuses everything,
    // which unbound turns into SERVFAIL at once (a dead forwarder would make
    // it wait instead).
    REQUIRE_PEER("dnsmasq", "dnsmasq-base");
    const uint16_t refuser = test::FreeUdpTcpPort();
    refuser_ = std::make_unique<test::Peer>(
        std::vector<std::string>{"dnsmasq", "-k", "--log-facility=-", "--conf-file=/dev/null", "--no-resolv",
                                 "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
                                 fmt::format("--port={}", refuser), "--pid-file=", "--user=root"},
        dir_.Path());
    ASSERT_TRUE(refuser_->WaitForLogLine("started, version", 5s)) << refuser_->Output();
    const std::string server = fmt::format(R"(  interface: 127.0.0.1@{0}
  interface: 127.0.0.1@{1}
  port: {0}
  tls-port: {1}
  tls-service-key: "{2}"
  tls-service-pem: "{3}"
  do-not-query-localhost: no
  local-zone: "unbound.test." static
  local-data: "beta.unbound.test. 300 IN A 10.20.30.40"
  local-data: "beta.unbound.test. 300 IN A 10.20.30.41"
  local-zone: "refused.example." refuse
)",
                                           port_, tls_port_, key, cert);
    const std::string forward = fmt::format(R"(forward-zone:
  name: "fail.example."
  forward-addr: 127.0.0.1@{}
)",
                                            refuser);
    const std::string conf = dir_.Write("unbound.conf", test::UnboundConfig(dir_.Path(), server, forward));
    peer_ = std::make_unique<test::Peer>(std::vector<std::string>{"unbound", "-d", "-c", conf}, dir_.Path());
    ASSERT_TRUE(peer_->WaitForLogLine("start of service", 5s)) << peer_->Output();
    ASSERT_TRUE(peer_->WaitForTcpPort(tls_port_, 5s));
    ASSERT_FALSE(tls::AddCertificate(pki_.root.cert_pem));
  }
  void TearDown() override { tls::ResetCertificate(); }

  test::TempDir dir_;
  tls::test::TestPKI pki_;
  uint16_t port_ = 0, tls_port_ = 0;
  std::unique_ptr<test::Peer> refuser_;
  std::unique_ptr<test::Peer> peer_;
};

TEST_F(Unbound, UdpTcpAndTls) {
  struct Case {
    const char* net;
    uint16_t port;
    const char* address_scheme;
  };
  for (const Case& c : {Case{"udp", port_, "udp"}, Case{"tcp", port_, "tcp"}, Case{"tcp-tls", tls_port_, "tls"}}) {
    SCOPED_TRACE(c.net);
    const std::string addr = fmt::format("127.0.0.1:{}", c.port);
    Result<std::vector<ClientPtr>> clients = transform({Server(c.net, addr)}, nullptr);
    ASSERT_TRUE(clients.ok());
    const ClientPtr& cl = clients->front();
    EXPECT_EQ(cl->Address(), fmt::format("{}://{}", c.address_scheme, addr));
    Result<MsgPtr> r = Ask(cl, Query("beta.unbound.test."));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    std::vector<IPAddr> ips = msgToIP(**r);
    std::sort(ips.begin(), ips.end());
    EXPECT_EQ(ips, (std::vector<IPAddr>{IPAddr::V4(10, 20, 30, 40), IPAddr::V4(10, 20, 30, 41)}));
    EXPECT_EQ(Addresses(Ask(cl, Query("x.refused.example."))), "REFUSED");
    const std::string failing = fmt::format("{}.fail.example.", c.address_scheme);
    EXPECT_EQ(Addresses(Ask(cl, Query(failing))), "SERVFAIL");
    BatchResult b = BlockOn(batchExchange(Context::Background(), *clients, Query(failing)));
    EXPECT_EQ(b.err.Message(), "all DNS requests failed, first error: server failure: SERVFAIL");
  }
}

TEST_F(Unbound, TlsRefusesAnUntrustedServer) {
  tls::ResetCertificate();  // only the system roots: the test CA is unknown
  Result<std::vector<ClientPtr>> clients =
      transform({Server("tcp-tls", fmt::format("127.0.0.1:{}", tls_port_))}, nullptr);
  ASSERT_TRUE(clients.ok());
  Result<MsgPtr> r = Ask(clients->front(), Query("beta.unbound.test."));
  EXPECT_FALSE(r.ok());
}

// What python3-dnslib reads from our packing of a fixture equals what it reads
// from the fixture itself.
TEST(DnsCodecInterop, DnslibReadsOurPacking) {
  const std::string script = std::string(DNS_FIXTURES) + "/dnslib_dump.py";
  REQUIRE_ENV(std::system((script + " --probe >/dev/null 2>&1").c_str()) == 0, "python3-dnslib");
  test::TempDir dir;
  for (const char* name : {"answer_dnslib_mixed.bin", "answer_dnslib_nxdomain.bin", "query_dig_edns.bin"}) {
    SCOPED_TRACE(name);
    const std::string original = std::string(DNS_FIXTURES) + "/" + name;
    std::ifstream f(original, std::ios::binary);
    std::vector<uint8_t> wire{std::istreambuf_iterator<char>(f), {}};
    Result<Msg> m = Msg::Unpack(wire);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    Result<std::vector<uint8_t>> packed = m->Pack();
    ASSERT_TRUE(packed.ok());
    const std::string ours = dir.Write("ours.bin", std::string(packed->begin(), packed->end()));
    std::string out;
    FILE* p = popen((script + " " + original + " " + ours + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    ASSERT_EQ(status, 0) << out;
    const size_t mid = out.find("--\n");
    ASSERT_NE(mid, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, mid + 3), out.substr(mid + 3)) << out;
  }
}

}  // namespace
}  // namespace core::dns
