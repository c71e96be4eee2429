// Peers the outbound adapters' interop tests share: a dnsmasq with one fixed
// answer, stunnel4 putting TLS in front of a TCP server, and a DNS question
// asked through an adapter's packet connection.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/component/tls/test_certs.h"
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

}  // namespace core::adapter::outbound::peers
