// The DHCP upstream against dnsmasq as the DHCP and DNS server, across a veth
// pair between two network namespaces of the test's own (needs root): the DISCOVER
// leaves our end, dnsmasq's OFFER names two name servers, and the query is
// answered by them over the interface.
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/component/iface/iface.h"
#include "core/dns/client.h"
#include "core/dns/util.h"
#include "core/testing/netns.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"

namespace core::dns {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildEnv = "CORE_DHCP_UPSTREAM_NETNS_CHILD";

TEST(DhcpUpstreamInterop, OfferedServersAnswer) {
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  REQUIRE_PEER("ip", "iproute2");
  test::RunChildTests(test::kTwoNamespaceFlags, "DhcpUpstreamNamespaceChild.*", kChildEnv);
}

// The child entry point: DhcpUpstreamInterop.OfferedServersAnswer runs it
// inside the namespaces it makes; run on its own it skips, also under CI.
TEST(DhcpUpstreamNamespaceChild, RunByOfferedServersAnswer) {
  if (!test::IsChild(kChildEnv)) {
    GTEST_SKIP() << "runs only inside the namespaces made by DhcpUpstreamInterop.OfferedServersAnswer";
  }
  // Our end is va0 in A (with its static address); dnsmasq serves DHCP and
  // DNS on vb0 in B, which also holds the second name server's address.
  std::string why;
  std::unique_ptr<test::TwoNamespaces> topo = test::TwoNamespaces::Make(&why);
  if (!topo) {
    std::fprintf(stderr, "namespace set-up refused: %s\n", why.c_str());
    std::exit(test::kChildRefused);
  }
  if (std::system(topo->InB("ip addr add 10.200.0.3/24 dev vb0").c_str()) != 0) std::exit(test::kChildRefused);
  test::TempDir dir;
  test::Peer dnsmasq({"ip", "netns", "exec", topo->B(), "dnsmasq", "-k", "--log-facility=-", "--conf-file=/dev/null",
                      "--no-resolv", "--no-hosts", "--interface=vb0", "--bind-interfaces", "--pid-file=",
                      "--user=root", "--log-dhcp", "--dhcp-range=10.200.0.50,10.200.0.60,12h",
                      "--dhcp-option=6,10.200.0.2,10.200.0.3", "--dhcp-leasefile=" + dir.Path() + "/leases",
                      "--host-record=dhcp.test,10.9.9.9", "--local=/#/"},
                     dir.Path());
  dnsmasq.WaitForLogLine("started, version", 5s);
  iface::FlushCache();

  NameServer s;
  s.Net = "dhcp";
  s.Addr = "va0";
  Result<std::vector<ClientPtr>> clients = transform({s}, nullptr);
  ASSERT_TRUE(clients.ok());
  ClientPtr up = clients->front();
  auto q = std::make_shared<Msg>();
  q->SetQuestion("dhcp.test.", TypeA);
  q->Id = 0x5151;
  Result<MsgPtr> r = Error::New("not asked");
  for (int i = 0; i < 10 && !r.ok(); i++) {  // dnsmasq may still be opening its sockets
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    r = BlockOn(up->ExchangeContext(ctx, q));
    cancel();
    if (!r.ok()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(r.ok()) << r.error().Message() << "\n" << dnsmasq.Output();
  std::vector<IPAddr> ips = msgToIP(**r);
  ASSERT_EQ(ips.size(), 1u);
  EXPECT_EQ(ips[0], IPAddr::V4(10, 9, 9, 9));
  EXPECT_EQ(up->Address(), "udp://10.200.0.2:53,udp://10.200.0.3:53");
  EXPECT_NE(dnsmasq.Output().find("DHCPDISCOVER(vb0)"), std::string::npos) << dnsmasq.Output();
}

}  // namespace
}  // namespace core::dns
