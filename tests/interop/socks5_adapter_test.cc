// The SOCKS5 adapter against real servers on 127.0.0.1: dante (CONNECT and
// UDP ASSOCIATE, without and with a system user's login), microsocks
// (CONNECT) and stunnel4 in front of them for the tls option. UDP carries a
// DNS question to a local dnsmasq.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/adapter/outbound/socks5.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "tests/interop/adapter_peers.h"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;

// method "none" or "username".
std::string DanteConf(uint16_t port, const std::string& method) {
  // Doubled braces come out as single literal ones, so the port and the method are the only two
  // substitutions. Replies of a UDP association need the separate udpreply rule, whose addresses
  // run the other way, towards the loopback client.
  return fmt::format(
      "logoutput: stderr\ninternal: 127.0.0.1 port = {}\nexternal: 127.0.0.1\n"
      "socksmethod: {}\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
      "client pass {{\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}}\n"
      "socks pass {{\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect udpassociate\n}}\n"
      "socks pass {{\n  from: 0.0.0.0/0 to: 127.0.0.0/8\n  command: udpreply\n}}\n",
      port, method);
}

// Members are built in order, so dir and port are ready when the constructor body writes the
// config. They are destroyed in reverse, so peer goes before the directory that holds its config.
struct Dante {
  test::TempDir dir;
  uint16_t port = test::FreeTcpPort();
  std::unique_ptr<test::Peer> peer;
  explicit Dante(const std::string& method) {
    const std::string conf = dir.Write("danted.conf", DanteConf(port, method));
    peer = std::make_unique<test::Peer>(std::vector<std::string>{"danted", "-f", conf}, dir.Path());
    // A constructor cannot use the fatal ASSERT macros, so a failed start is recorded here and the
    // test body still runs on.
    EXPECT_TRUE(peer->WaitForTcpPort(port, 10s)) << peer->Output();
  }
};

// A system user for dante's login (it checks the password database).
struct SystemUser {
  // The process id keeps names of concurrent runs apart, and the modulo caps the name at 12
  // characters: pid 123456 gives quorls5a3456.
  std::string name = "quorls5a" + std::to_string(::getpid() % 10000);
  bool ok = false;
  SystemUser() {
    // The password is set only once the account exists, and ok needs both commands to exit with 0.
    // The test logs in with this same password.
    ok = std::system(("useradd -M -s /usr/sbin/nologin " + name + " 2>/dev/null").c_str()) == 0 &&
         std::system(("echo '" + name + ":Pa55word' | chpasswd").c_str()) == 0;
  }
  ~SystemUser() { (void)std::system(("userdel " + name + " 2>/dev/null").c_str()); }
};

// The base has neither login nor TLS; tests add those to their copy. UDP is on so that one option
// set serves both Echo and Dns.
Socks5Option Options(uint16_t port) {
  Socks5Option o;
  o.Name = "socks";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UDP = true;
  return o;
}

// Through the adapter to the echo server and back.
std::string Echo(const Socks5Option& o, uint16_t echo_port) {
  Result<std::shared_ptr<Socks5>> s = NewSocks5(o);
  // Failures come back as text with a prefix for the stage, so one string comparison checks both
  // the outcome and where it happened.
  if (!s.ok()) return "new: " + s.error().Message();
  return BlockOn(peers::EchoVia(*s, echo_port, 1 << 20, 20s));
}

// A DNS question through a UDP association.
std::string Dns(const Socks5Option& o, const peers::Dnsmasq& dns) {
  Result<std::shared_ptr<Socks5>> s = NewSocks5(o);
  if (!s.ok()) return "new: " + s.error().Message();
  return BlockOn(peers::AskDnsTwiceVia(*s, dns.Addr(), 0x5151));
}

class Socks5AdapterInterop : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test gets its own echo server.
  test::AcceptServer echo_{test::Echo};
};

TEST_F(Socks5AdapterInterop, Dante) {
  REQUIRE_PEER("danted", "dante-server");
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  Dante dante("none");
  peers::Dnsmasq dns;
  const Socks5Option o = Options(dante.port);
  EXPECT_EQ(Echo(o, echo_.Port()), "ok") << dante.peer->Output();
  // Dns asks twice over one association, so the expected text is this answer two times, joined by
  // "; ".
  const std::string answer = "10.1.2.3 from " + dns.Addr().String();
  EXPECT_EQ(Dns(o, dns), answer + "; " + answer) << dante.peer->Output();
}

// A forged reply from another local socket is dropped; dante's end of the
// control connection ends the association.
TEST_F(Socks5AdapterInterop, DanteForgedReplyAndServerEnd) {
  REQUIRE_PEER("danted", "dante-server");
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  Dante dante("none");
  peers::Dnsmasq dns;
  std::shared_ptr<Socks5> s = *NewSocks5(Options(dante.port));
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = IPAddr::V4(127, 0, 0, 1);
  m->DstPort = dns.port;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  // The timeout bounds only the setup of the association. The context is cancelled straight
  // afterwards, so the exchanges below also depend on the association outliving it.
  Result<constant::PacketConnPtr> pc = BlockOn(s->ListenPacketContext(ctx, m, {}));
  cancel();
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  // This is the local port of the adapter's UDP socket, where the forged datagram has to arrive.
  const uint16_t local = (*pc)->Upstream()->LocalAddr().Port();
  ASSERT_NE(local, 0);

  // The stranger claims to be dnsmasq, in the relay's own format.
  const int stranger = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(local);
  // SOCKS5 UDP header: two reserved bytes, fragment 0, address type 1 (IPv4), the address, then
  // the port with its high byte first. Port 5353 (0x14e9) becomes 20, 233.
  std::vector<uint8_t> forged = {0, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(dns.port >> 8),
                                 static_cast<uint8_t>(dns.port)};
  // The id equals that of the real question below, so the id alone does not give the forgery away.
  // It is sent before that question, so it is already on its way when the adapter starts to read.
  const std::vector<uint8_t> fake_answer = peers::DnsQuery(0x5153, "forged.adapter.test");
  forged.insert(forged.end(), fake_answer.begin(), fake_answer.end());
  ASSERT_EQ(::sendto(stranger, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(forged.size()));
  ::close(stranger);
  EXPECT_EQ(BlockOn(peers::AskDns(*pc, dns.Addr(), 0x5153, "real.adapter.test")),
            "10.1.2.3 from " + dns.Addr().String());

  dante.peer->Stop();
  const std::string after = BlockOn(peers::AskDns(*pc, dns.Addr(), 0x5154, "late.adapter.test"));
  // Either call may be the first to notice the end of the association, so both prefixes are
  // accepted.
  EXPECT_TRUE(after.starts_with("write: ") || after.starts_with("read: ")) << after;
  EXPECT_EQ(after.find("timeout"), std::string::npos) << after;  // ended, not left waiting
  (void)(*pc)->Close();
}

TEST_F(Socks5AdapterInterop, DanteWithSystemUserLogin) {
  REQUIRE_ROOT("to create a system user for dante's login");
  REQUIRE_PEER("danted", "dante-server");
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  // Declared before dante, so the account is removed only after dante's peer has been destroyed.
  SystemUser user;
  ASSERT_TRUE(user.ok);
  Dante dante("username");
  peers::Dnsmasq dns;
  Socks5Option o = Options(dante.port);
  o.UserName = user.name;
  o.Password = "Pa55word";
  EXPECT_EQ(Echo(o, echo_.Port()), "ok") << dante.peer->Output();
  const std::string answer = "10.1.2.3 from " + dns.Addr().String();
  EXPECT_EQ(Dns(o, dns), answer + "; " + answer) << dante.peer->Output();

  o.Password = "wrong";
  // The text "hanshake" in the UDP error is matched exactly as the adapter spells it; correcting
  // it in one place alone breaks these tests.
  EXPECT_EQ(Echo(o, echo_.Port()), "dial: rejected username/password");
  EXPECT_EQ(Dns(o, dns), "listen: client hanshake error: rejected username/password");
  // The password stays set to "wrong", yet the error changes from a rejected login to a missing
  // one: an empty user name is enough to count as no credentials.
  o.UserName.clear();
  EXPECT_EQ(Echo(o, echo_.Port()), "dial: SOCKS need auth");
}

TEST_F(Socks5AdapterInterop, Microsocks) {
  REQUIRE_PEER("microsocks");
  test::TempDir dir;
  const uint16_t port = test::FreeTcpPort();
  test::Peer ms({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, dir.Path());
  ASSERT_TRUE(ms.WaitForTcpPort(port, 10s)) << ms.Output();
  EXPECT_EQ(Echo(Options(port), echo_.Port()), "ok");
}

TEST_F(Socks5AdapterInterop, TlsThroughStunnel) {
  REQUIRE_PEER("danted", "dante-server");
  REQUIRE_PEER("stunnel4");
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  const tls::test::TestPKI pki = tls::test::MakePKI();
  Dante dante("none");
  // The tunnel forwards to dante's port while the adapter dials the tunnel's port, so the
  // adapter's control connection reaches dante only through TLS.
  peers::Stunnel tunnel(dante.port, pki);
  peers::Dnsmasq dns;
  Socks5Option o = Options(tunnel.port);
  o.TLS = true;
  // The expected fingerprint is the SHA-256 of the leaf certificate's DER bytes, taken from the
  // same PKI that stunnel was given.
  o.Fingerprint = tls::test::Sha256Hex(pki.leaf.der, true);
  EXPECT_EQ(Echo(o, echo_.Port()), "ok") << tunnel.peer->Output();
  // The control connection runs in TLS; the datagrams go to dante's relay.
  const std::string answer = "10.1.2.3 from " + dns.Addr().String();
  EXPECT_EQ(Dns(o, dns), answer + "; " + answer) << tunnel.peer->Output() << dante.peer->Output();

  // 64 hex digits are the right length for a SHA-256 value, so the option is accepted and the
  // failure comes from the comparison during the TLS handshake, not from NewSocks5.
  o.Fingerprint = std::string(64, 'a');
  const std::string wrong = Echo(o, echo_.Port());
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(wrong.rfind("dial: 127.0.0.1:" + std::to_string(tunnel.port) + " connect error: ", 0), 0u) << wrong;
  EXPECT_NE(wrong.find("certificate fingerprints do not match"), std::string::npos) << wrong;
  const std::string wrong_udp = Dns(o, dns);
  // The same certificate failure is wrapped differently for UDP: no server address, but the
  // handshake prefix seen with a rejected login.
  EXPECT_EQ(wrong_udp.rfind("listen: client hanshake error: ", 0), 0u) << wrong_udp;
  EXPECT_NE(wrong_udp.find("certificate fingerprints do not match"), std::string::npos) << wrong_udp;
}

}  // namespace
}  // namespace core::adapter::outbound
