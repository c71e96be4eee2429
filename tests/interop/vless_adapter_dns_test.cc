// A DNS query through the VLESS adapter over UDP: XUDP (and packet-addr)
// inside VLESS + Vision inside REALITY, through the test server, to dnsmasq
// on 127.0.0.1, and the answer back.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/adapter/outbound/vless.h"
#include "core/common/utils/base64.h"
#include "core/common/utils/uuid.h"
#include "core/dns/msg.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "tests/reality_server/server.h"
#include "tests/vision_server/server.h"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace rs = core::test::reality;
namespace vs = core::test::vision;

// The test starts one dnsmasq and then, for each packet encoding, a new REALITY and Vision server
// and a new adapter pointed at it. Ask sends a question over the adapter's packet connection and
// turns the outcome, good or bad, into one string, so a single comparison covers response code,
// address and sender. Two questions go over the same packet connection, and the server's counters
// must then show exactly those two datagrams each way. The counters are read after the server has
// been destroyed.
constexpr std::string_view kUser = "0d6a36e7-56b4-4c3e-8f45-3cf0b79a0b2e";

Task<std::string> Ask(constant::PacketConnPtr pc, net::Addr server, std::string name) {
  dns::Msg q;
  q.SetQuestion(name, dns::TypeA);
  Result<std::vector<uint8_t>> wire = q.Pack();
  if (!wire.ok()) co_return "pack: " + wire.error().Message();
  IoResult w = co_await pc->WriteTo(*wire, server);
  if (w.err) co_return "write: " + w.err.Message();
  (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  std::vector<uint8_t> buf(4096);
  net::PacketResult r = co_await pc->ReadFrom(buf);
  if (r.err) co_return "read: " + r.err.Message();
  // Only the r.n bytes received are parsed, not the whole 4096-byte buffer.
  Result<dns::Msg> a = dns::Msg::Unpack(std::span(buf).first(r.n));
  if (!a.ok()) co_return "unpack: " + a.error().Message();
  // A DNS answer carries the id of its question; another id means this datagram answers something
  // else.
  if (a->Id != q.Id) co_return "id mismatch";
  std::string out = std::string(dns::RcodeToString(a->Rcode));
  for (const dns::RR& rr : a->Answer) out += " " + rr.Address().String();
  co_return out + " from " + r.addr.String();
}

TEST(VlessAdapterInterop, DnsQueryOverUdp) {
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  test::TempDir dir;
  // The port has to be free for UDP and TCP, since dnsmasq listens on both.
  const uint16_t port = test::FreeUdpTcpPort();
  // The empty configuration, --no-resolv and --no-hosts cut dnsmasq off from the machine's
  // settings. It knows the one host record and has no upstream, which is why another name is
  // refused rather than looked up.
  test::Peer dnsmasq({"dnsmasq", "-k", "--log-facility=-", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                      "--bind-interfaces", "--listen-address=127.0.0.1", fmt::format("--port={}", port),
                      "--pid-file=", "--user=root", "--host-record=alpha.test,10.11.12.13"},
                     dir.Path());
  // Readiness is taken from the log, as a UDP port accepts no connection that could be waited for.
  ASSERT_TRUE(dnsmasq.WaitForLogLine("started, version", 5s)) << dnsmasq.Output();

  for (const char* encoding : {"xudp", "packetaddr"}) {
    SCOPED_TRACE(encoding);
    // Declared before the server that counts into it, so it outlives the server, and new for each
    // encoding, so the counts start again from zero.
    vs::Stats stats;
    const auto keys = rs::NewX25519KeyPair();
    auto server =
        std::make_unique<rs::Server>(vs::RealityVisionOptions(keys.first, utils::UUIDMap(kUser)->Bytes(), stats));

    VlessOption o;
    o.Name = "vless-dns";
    o.Server = "127.0.0.1";
    o.Port = server->Port();
    o.UUID = std::string(kUser);
    o.TLS = true;
    o.UDP = true;
    o.Flow = "xtls-rprx-vision";
    o.ServerName = "example.com";
    o.ClientFingerprint = "chrome";
    o.PacketEncoding = encoding;
    // The public key is passed in the URL-safe base64 alphabet without padding.
    o.RealityOpts.PublicKey = utils::EncodeBase64(keys.second, utils::kRawURLEncoding);
    Result<std::shared_ptr<Vless>> v = NewVless(o);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ((*v)->SupportXUDP(), std::string(encoding) == "xudp");

    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->DstIP = IPAddr::V4(127, 0, 0, 1);
    m->DstPort = port;
    // This timeout covers opening the packet connection; Ask sets its own read deadline for each
    // answer.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    Result<constant::PacketConnPtr> pc = BlockOn((*v)->ListenPacketContext(ctx, m, {}));
    cancel();
    ASSERT_TRUE(pc.ok()) << pc.error().Message();
    const net::Addr dns_server = net::Addr::Udp(AddrPort(m->DstIP, port));
    const std::string from = " from " + dns_server.String();
    EXPECT_EQ(BlockOn(Ask(*pc, dns_server, "alpha.test.")), "NOERROR 10.11.12.13" + from);
    // The second question shows that the packet connection carries more than one exchange, and
    // that a response without an address gets through too.
    EXPECT_EQ(BlockOn(Ask(*pc, dns_server, "other.test.")), "REFUSED" + from);
    (void)(*pc)->Close();
    // Destroying the server first keeps it from still counting while the totals are compared.
    server.reset();
    EXPECT_EQ(stats.datagrams_up.load(), 2);
    EXPECT_EQ(stats.datagrams_down.load(), 2);
    EXPECT_EQ(stats.failed.load(), 0);
  }
}

}  // namespace
}  // namespace core::adapter::outbound
