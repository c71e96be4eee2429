/*
 * Checks the inbound builders field by field: each table row or scripted connection goes through
 * one builder, and the resulting Metadata is compared with literal values or with the socket's own
 * addresses. Connections come from a loopback TCP pair where real addresses matter and from a
 * ScriptConn where they do not, while small fake packets stand in for datagrams. The listen test
 * opens real sockets and reads the Fast Open option back from the kernel. That switch is
 * process-wide state, so the test turns it off again when its loop is done.
 */
#include "core/adapter/inbound/inbound.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>

#include "core/testing/loopback.h"
#include "core/testing/script_conn.h"

namespace core::adapter::inbound {
namespace {

namespace socks5 = transport::socks5;
using constant::Metadata;

TEST(Builders, SocksTargets) {
  struct Case {
    std::string name;
    socks5::Addr target;
    std::string host, ip;
    uint16_t port;
  };
  const Case cases[] = {
      {"domain with trailing dots", socks5::AddrFromHostPort("example.com..", 443), "example.com", "", 443},
      {"IPv4", socks5::ParseAddr("10.1.2.3:80"), "", "10.1.2.3", 80},
      {"IPv6", socks5::ParseAddr("[2001:db8::1]:53"), "", "2001:db8::1", 53},
      {"IPv4-mapped IPv6", socks5::AddrFromAddrPort(*AddrPort::Parse("[::ffff:10.0.0.9]:8080")), "", "10.0.0.9",
       8080},
      {"empty", socks5::Addr(), "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata m = parseSocksAddr(c.target);
    EXPECT_EQ(m.Host, c.host);
    // An unset address is compared as "", which lets a row state that no IP is expected.
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", c.ip);
    EXPECT_EQ(m.DstPort, c.port);
  }
}

TEST(Builders, HTTPTargets) {
  struct Case {
    std::string in, host, ip;
    uint16_t port;
  };
  // Unlike a SOCKS target, an IP literal here fills Host as well as DstIP, with the brackets
  // removed. 99999 does not fit in 16 bits, so the port becomes 0 while the host is kept.
  const Case cases[] = {
      {"example.com", "example.com", "", 80},
      {"example.com.:8443", "example.com", "", 8443},
      {"[::1]:443", "::1", "::1", 443},
      {"[::1]", "::1", "::1", 80},
      {"10.0.0.1:99999", "10.0.0.1", "10.0.0.1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Metadata m = parseHTTPAddr(c.in);
    EXPECT_EQ(m.Host, c.host);
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", c.ip);
    EXPECT_EQ(m.DstPort, c.port);
  }
}

TEST(Builders, InnerDestinations) {
  asio::io_context io;
  struct Case {
    std::string in, host, ip;
    uint16_t port;
  };
  // A port that is not a number still leaves a usable split: "example.com:abc" keeps its host and
  // gets port 0. Without a colon the split itself fails and the host is lost too.
  const Case cases[] = {
      {"10.1.2.3:443", "", "10.1.2.3", 443},
      {"example.com:abc", "example.com", "", 0},
      {"example.com", "", "", 0},  // no port part: no destination
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto ctx = NewInner(test::ScriptConn::New(io.get_executor()), c.in);
    const Metadata& m = *ctx->Metadata();
    EXPECT_EQ(m.Type, constant::Type::Inner);
    EXPECT_EQ(m.NetWork, constant::NetWork::TCP);
    EXPECT_EQ(m.Process, "quorl.zint");
    EXPECT_EQ(m.Host, c.host);
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", c.ip);
    EXPECT_EQ(m.DstPort, c.port);
    EXPECT_FALSE(m.SrcIP.IsValid());
  }
}

TEST(Builders, AdditionsAndAddresses) {
  asio::io_context io;
  auto [a, b] = test::TcpPair(io);
  const Additions additions = {WithInName("mixed-in"), WithInUser("alice"), WithSpecialRules("sub"),
                               WithSpecialProxy("relay")};
  auto ctx = NewSocket(socks5::ParseAddr("1.2.3.4:80"), a, constant::Type::Socks5, additions);
  const Metadata& m = *ctx->Metadata();
  EXPECT_EQ(m.Type, constant::Type::Socks5);
  EXPECT_EQ(m.InName, "mixed-in");
  EXPECT_EQ(m.InUser, "alice");
  EXPECT_EQ(m.SpecialRules, "sub");
  EXPECT_EQ(m.SpecialProxy, "relay");
  // b is the other end of a's connection, so b's local address is the remote address a sees, which
  // is the expected source.
  EXPECT_EQ(m.SrcIP, b->LocalAddr().AddrPortValue().Addr());
  EXPECT_EQ(m.SrcPort, b->LocalAddr().Port());
  EXPECT_EQ(m.InIP, a->LocalAddr().AddrPortValue().Addr());
  EXPECT_EQ(m.InPort, a->LocalAddr().Port());

  // HTTP: the source is the given address; an address that is not IP leaves
  // the inbound fields empty.
  auto pipe = test::ScriptConn::New(io.get_executor());
  pipe->Addresses(net::Addr::Domain("tcp", "pipe", 0), net::Addr::Domain("tcp", "pipe", 0));
  auto h = NewHTTP(socks5::ParseAddr("example.com:80"), net::Addr::Tcp(*AddrPort::Parse("192.0.2.1:5000")), pipe);
  EXPECT_EQ(h->Metadata()->Type, constant::Type::HTTP);
  EXPECT_EQ(h->Metadata()->SrcIP.String(), "192.0.2.1");
  EXPECT_EQ(h->Metadata()->SrcPort, 5000);
  EXPECT_FALSE(h->Metadata()->InIP.IsValid());
  EXPECT_EQ(h->Metadata()->Host, "example.com");

  // NewHTTPS takes no source argument, so the source has to come from the connection's remote end.
  auto s = NewHTTPS("[::1]:443", a);
  EXPECT_EQ(s->Metadata()->Type, constant::Type::HTTPS);
  EXPECT_EQ(s->Metadata()->DstIP.String(), "::1");
  EXPECT_EQ(s->Metadata()->SrcPort, b->LocalAddr().Port());
}

class Packet : public constant::UDPPacket {
 public:
  // The string literal has static storage, so the span stays valid after the call; length 2 leaves
  // out the terminating NUL.
  std::span<const uint8_t> Data() const override { return {reinterpret_cast<const uint8_t*>("hi"), 2}; }
  void Drop() override { drops++; }
  net::Addr LocalAddr() const override { return net::Addr::Udp(*AddrPort::Parse("10.0.0.2:4000")); }
  Task<IoResult> WriteBack(std::span<const uint8_t> b, net::Addr) override { co_return IoResult{b.size(), {}}; }
  int drops = 0;
};

// Passed to NewPacket as a plain UDPPacket, so the inbound address has to be found through the
// object's second interface.
class PacketWithInAddr final : public Packet, public constant::UDPPacketInAddr {
 public:
  net::Addr InAddr() const override { return net::Addr::Udp(*AddrPort::Parse("10.0.0.1:1080")); }
};

TEST(Builders, Packets) {
  auto plain = std::make_shared<Packet>();
  auto p = NewPacket(socks5::ParseAddr("8.8.8.8:53"), plain, constant::Type::Socks5, {WithInName("s")});
  EXPECT_EQ(p->Metadata()->NetWork, constant::NetWork::UDP);
  EXPECT_EQ(p->Metadata()->SrcIP.String(), "10.0.0.2");
  EXPECT_EQ(p->Metadata()->SrcPort, 4000);
  EXPECT_FALSE(p->Metadata()->InIP.IsValid());
  EXPECT_EQ(p->Metadata()->InName, "s");
  EXPECT_EQ(p->Data().size(), 2u);
  // Dropping the adapter must reach the wrapped packet exactly once, since that is what releases a
  // real packet's buffer.
  p->Drop();
  EXPECT_EQ(plain->drops, 1);

  auto with = NewPacket(socks5::ParseAddr("8.8.8.8:53"), std::make_shared<PacketWithInAddr>(), constant::Type::Tun);
  EXPECT_EQ(with->Metadata()->InIP.String(), "10.0.0.1");
  EXPECT_EQ(with->Metadata()->InPort, 1080);
}

TEST(Builders, ParseAddr) {
  EXPECT_EQ(std::get<2>(parseAddr(net::Addr())).Message(), "nil addr");
  auto [ip, port, err] = parseAddr(net::NewCustomAddr("pipe", "not an address", net::Addr::Tcp(*AddrPort::Parse("127.0.0.1:9"))));
  EXPECT_FALSE(err);
  EXPECT_EQ(ip.String(), "127.0.0.1");
  EXPECT_EQ(port, 9);
  // A domain address is an error even with a valid port, as parseAddr does no lookup.
  EXPECT_TRUE(std::get<2>(parseAddr(net::Addr::Domain("tcp", "example.com", 80))));
}

// Returns the listening socket's Fast Open queue length, where 0 means off. If the call fails, v
// stays -1, which also reads as off beside the recorded failure.
int FastOpenQueue(net::Acceptor& a) {
  int v = -1;
  socklen_t len = sizeof(v);
  EXPECT_EQ(::getsockopt(a.NativeHandle(), IPPROTO_TCP, TCP_FASTOPEN, &v, &len), 0);
  return v;
}

TEST(Listen, FastOpenFollowsTheSwitch) {
  auto handler = [](net::ConnPtr c) -> Task<void> {
    (void)c->Close();  // nothing to serve
    co_return;
  };
  for (bool tfo : {false, true}) {
    SCOPED_TRACE(tfo);
    // Set before Listen, because the setting is applied as the listener is opened. Port 0 lets the
    // kernel pick a free port for each round.
    SetTfo(tfo);
    auto l = Listen("tcp4", "127.0.0.1:0", handler);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    EXPECT_NE((*l)->Addr().Port(), 0);
    EXPECT_EQ(FastOpenQueue(**l) > 0, tfo);
    BlockOn((*l)->Close());
  }
  SetTfo(false);
  EXPECT_FALSE(Listen("udp", "127.0.0.1:0", handler).ok());
  EXPECT_FALSE(Listen("tcp", "127.0.0.1", handler).ok());
}

}  // namespace
}  // namespace core::adapter::inbound
