// Peers the outbound adapters' interop tests share: a dnsmasq with one fixed
// answer, stunnel4 putting TLS in front of a TCP server, DNS questions asked
// through an adapter's packet connection, and an echo through its stream.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/constant/adapters.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"

namespace core::adapter::outbound::peers {

using namespace std::chrono_literals;

// Answers A questions for *.adapter.test with 10.1.2.3 on 127.0.0.1:port.
struct Dnsmasq {
  test::TempDir dir;
  uint16_t port = test::FreeUdpTcpPort();
  std::unique_ptr<test::Peer> peer;
  Dnsmasq() {
    peer = std::make_unique<test::Peer>(
        std::vector<std::string>{"dnsmasq", "-k", "--log-facility=-", "--conf-file=/dev/null", "--no-resolv",
                                 "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
                                 "--port=" + std::to_string(port), "--pid-file=", "--user=root",
                                 "--address=/adapter.test/10.1.2.3"},
        dir.Path());
    EXPECT_TRUE(peer->WaitForLogLine("started, version", 10s)) << peer->Output();
  }
  net::Addr Addr() const { return net::Addr::Udp(*AddrPort::Parse("127.0.0.1:" + std::to_string(port))); }
};

// TLS on 127.0.0.1:port in front of 127.0.0.1:backend, with the PKI's leaf.
struct Stunnel {
  test::TempDir dir;
  uint16_t port = test::FreeTcpPort();
  std::unique_ptr<test::Peer> peer;
  Stunnel(uint16_t backend, const tls::test::TestPKI& pki) {
    const std::string cert = dir.Write("chain.pem", pki.ChainPEM());
    const std::string key = dir.Write("key.pem", pki.leaf.key_pem);
    const std::string conf = dir.Write(
        "stunnel.conf", fmt::format("foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:{}\nconnect = "
                                    "127.0.0.1:{}\ncert = {}\nkey = {}\n",
                                    port, backend, cert, key));
    peer = std::make_unique<test::Peer>(std::vector<std::string>{"stunnel4", conf}, dir.Path());
    EXPECT_TRUE(peer->WaitForTcpPort(port, 10s)) << peer->Output();
  }
};

// An A question for name with the given id.
inline std::vector<uint8_t> DnsQuery(uint16_t id, std::string_view name) {
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (size_t start = 0; start <= name.size();) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});  // root, A, IN
  return q;
}

// Asks dnsmasq for name through pc: "10.1.2.3 from <source>", or what went
// wrong.
inline Task<std::string> AskDns(net::PacketConnPtr pc, net::Addr server, uint16_t id, std::string name) {
  const std::vector<uint8_t> q = DnsQuery(id, name);
  IoResult w = co_await pc->WriteTo(q, server);
  if (w.err) co_return "write: " + w.err.Message();
  (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  std::vector<uint8_t> buf(2048);
  net::PacketResult r = co_await pc->ReadFrom(buf);
  if (r.err) co_return "read: " + r.err.Message();
  if (r.n < 16 || (buf[0] << 8 | buf[1]) != id || (buf[3] & 0x0f) != 0 || buf[7] != 1) co_return "bad answer";
  co_return fmt::format("{}.{}.{}.{} from {}", buf[r.n - 4], buf[r.n - 3], buf[r.n - 2], buf[r.n - 1],
                        r.addr.String());
}

// Opens a UDP association through a to the dnsmasq at server and asks for
// one.adapter.test and two.adapter.test (ids first_id and first_id + 1):
// both answers joined by "; ", or "listen: <error>".
inline Task<std::string> AskDnsTwiceVia(std::shared_ptr<constant::ProxyAdapter> a, net::Addr server,
                                        uint16_t first_id) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = IPAddr::V4(127, 0, 0, 1);
  m->DstPort = server.Port();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  Result<constant::PacketConnPtr> pc = co_await a->ListenPacketContext(ctx, m, {});
  cancel();
  if (!pc.ok()) co_return "listen: " + pc.error().Message();
  std::string one = co_await AskDns(*pc, server, first_id, "one.adapter.test");
  std::string two = co_await AskDns(*pc, server, static_cast<uint16_t>(first_id + 1), "two.adapter.test");
  (void)(*pc)->Close();
  co_return one + "; " + two;
}

// Dials the echo server on 127.0.0.1:echo_port through a (10 s for the dial)
// and moves `total` random bytes there and back in writes of at most
// `chunk`, all within `deadline`: "ok", "dial: <error>" or "echo: <error>".
inline Task<std::string> EchoVia(std::shared_ptr<constant::ProxyAdapter> a, uint16_t echo_port, size_t total,
                                 std::chrono::seconds deadline, size_t chunk = 65536) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = IPAddr::V4(127, 0, 0, 1);
  m->DstPort = echo_port;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  Result<constant::ConnPtr> c = co_await a->DialContext(ctx, m, {});
  cancel();
  if (!c.ok()) co_return "dial: " + c.error().Message();
  (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + deadline);
  Error err = co_await test::EchoBothWays(*c, total, chunk);
  (void)(*c)->Close();
  co_return err ? "echo: " + err.Message() : "ok";
}

}  // namespace core::adapter::outbound::peers
