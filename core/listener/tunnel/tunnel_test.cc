/*
 * These tests run the forwarders end to end over real loopback sockets, with recorders standing in
 * for the tunnel's queues. A client connects or sends, WaitUntil polls until the recorder holds
 * the item, and the test then inspects its metadata, payload or replies. Forwarders are closed
 * through BlockOn before their ports are probed again, since a port counts as released only once
 * Close has finished. The last test covers creation failures, where nothing may reach a queue and
 * no port may stay held.
 */
#include "core/listener/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/common/net/buffered_conn.h"
#include "core/testing/bytes.h"
#include "core/testing/peer.h"
#include "core/testing/queue.h"
#include "core/testing/wait.h"

namespace core::listener::tunnel {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Searches from the right, so colons inside a bracketed IPv6 host do no harm: "[::1]:8080" gives
// 8080.
uint16_t PortOf(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// What a forwarder hands over, for each kind of target and additions: the
// destination as written (a name stays a name, its trailing dot dropped), the
// proxy as special proxy, no inbound name unless the creator gives one.
TEST(TunnelForwarder, MetadataOfConnectionsAndDatagrams) {
  // The last case sets a special proxy twice, "other" through the additions and "grp" through the
  // forwarder, and expects "grp".
  struct Case {
    std::string target, proxy;
    adapter::inbound::Additions additions;
    std::string host, dstIP, inName, specialRules;
    uint16_t dstPort;
  } cases[] = {
      {"example.com.:443", "", {}, "example.com", "", "", "", 443},
      {"10.1.2.3:53", "my proxy/1", {}, "", "10.1.2.3", "", "", 53},
      {"[2001:db8::1]:8080", "p", {}, "", "2001:db8::1", "", "", 8080},
      {"t.test:1",
       "grp",
       {adapter::inbound::WithInName("named"), adapter::inbound::WithSpecialRules("sub"),
        adapter::inbound::WithSpecialProxy("other")},
       "t.test",
       "",
       "named",
       "sub",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Fresh recorders for each case, so a size of 1 below can only mean this case's own connection
    // or datagram.
    auto tq = std::make_shared<test::ConnRecorder>();
    auto uq = std::make_shared<test::PacketRecorder>();
    Result<std::unique_ptr<Listener>> t = Listener::New("127.0.0.1:0", c.target, c.proxy, tq, c.additions);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    Result<std::unique_ptr<PacketConn>> u = PacketConn::NewUDP("127.0.0.1:0", c.target, c.proxy, uq, c.additions);
    ASSERT_TRUE(u.ok()) << u.error().Message();
    // RawAddress keeps the text as configured, port 0 included, while Address reports the port the
    // system picked.
    EXPECT_EQ((*t)->RawAddress(), "127.0.0.1:0");
    EXPECT_EQ((*u)->RawAddress(), "127.0.0.1:0");
    const uint16_t tport = PortOf((*t)->Address()), uport = PortOf((*u)->Address());
    ASSERT_NE(tport, 0);
    ASSERT_NE(uport, 0);

    asio::io_context io;
    tcp::socket client(io);
    client.connect({kLoopback, tport});
    // Bound explicitly so that its local port is known and can be compared with the recorded
    // SrcPort.
    udp::socket sender(io, udp::endpoint(kLoopback, 0));
    sender.send_to(asio::buffer(std::string("q")), udp::endpoint(kLoopback, uport));
    // Delivery is asynchronous, so both items must have arrived before Items()[0] is read.
    ASSERT_TRUE(test::WaitUntil([&] { return tq->Size() == 1 && uq->Size() == 1; }, 5s));

    const constant::Metadata& tm = *tq->Items()[0]->Metadata();
    const constant::Metadata& um = *uq->Items()[0]->Metadata();
    for (const constant::Metadata* m : {&tm, &um}) {
      EXPECT_EQ(m->Type, constant::Type::Tunnel);
      EXPECT_EQ(m->Host, c.host);
      // A domain target leaves DstIP invalid; mapping that to "" lets one comparison serve both
      // kinds of target.
      EXPECT_EQ(m->DstIP.IsValid() ? m->DstIP.String() : "", c.dstIP);
      EXPECT_EQ(m->DstPort, c.dstPort);
      EXPECT_EQ(m->InName, c.inName);
      EXPECT_EQ(m->SpecialRules, c.specialRules);
      EXPECT_EQ(m->SpecialProxy, c.proxy);  // the forwarder's proxy, set after the additions
      EXPECT_EQ(m->SrcIP.String(), "127.0.0.1");
    }
    EXPECT_EQ(tm.NetWork, constant::NetWork::TCP);
    EXPECT_EQ(tm.SrcPort, client.local_endpoint().port());
    EXPECT_EQ(tm.InPort, tport);
    EXPECT_EQ(um.NetWork, constant::NetWork::UDP);
    EXPECT_EQ(um.SrcPort, sender.local_endpoint().port());
    EXPECT_EQ(um.InPort, uport);

    // The flag picks the protocol: false probes TCP, true probes UDP. Checking while the
    // forwarders are open shows that the probe can see them, which gives the later false results
    // their meaning.
    EXPECT_TRUE(test::HoldsPort(false, tport));
    EXPECT_TRUE(test::HoldsPort(true, uport));
    (void)tq->Items()[0]->Conn()->Close();  // done with it
    uq->Items()[0]->Drop();
    BlockOn((*t)->Close());
    BlockOn((*u)->Close());
    EXPECT_FALSE(test::HoldsPort(false, tport));
    EXPECT_FALSE(test::HoldsPort(true, uport));
  }
}

// Datagrams: the payload as sent (an empty one too); replies go to the
// datagram's sender from the forwarder's port, unchanged, whatever source
// the tunnel names for them; Drop gives the buffer back once.
TEST(TunnelForwarder, DatagramsAndReplies) {
  auto uq = std::make_shared<test::PacketRecorder>();
  Result<std::unique_ptr<PacketConn>> made = PacketConn::NewUDP("127.0.0.1:0", "1.1.1.1:53", "", uq);
  ASSERT_TRUE(made.ok());
  std::unique_ptr<PacketConn> l = std::move(*made);
  const uint16_t port = PortOf(l->Address());
  asio::io_context io;
  udp::socket a(io, udp::endpoint(kLoopback, 0)), b(io, udp::endpoint(kLoopback, 0));
  const udp::endpoint fwd(kLoopback, port);
  a.send_to(asio::buffer(std::string("first")), fwd);
  // Waiting after each send fixes the order of the items: 0 comes from a, 1 from b, 2 from a.
  ASSERT_TRUE(test::WaitUntil([&] { return uq->Size() == 1; }, 5s));
  b.send_to(asio::buffer(std::string()), fwd);
  ASSERT_TRUE(test::WaitUntil([&] { return uq->Size() == 2; }, 5s));
  // Large enough to show that a big datagram arrives whole and not cut.
  const std::string big(9000, 'x');
  a.send_to(asio::buffer(big), fwd);
  ASSERT_TRUE(test::WaitUntil([&] { return uq->Size() == 3; }, 5s));

  std::vector<constant::PacketAdapterPtr> got = uq->Items();
  auto text = [](const constant::PacketAdapterPtr& p) {
    return std::string(reinterpret_cast<const char*>(p->Data().data()), p->Data().size());
  };
  EXPECT_EQ(text(got[0]), "first");
  EXPECT_EQ(text(got[1]), "");
  EXPECT_EQ(text(got[2]), big);
  EXPECT_EQ(got[1]->LocalAddr().String(), "127.0.0.1:" + std::to_string(b.local_endpoint().port()));
  auto* in = dynamic_cast<const constant::UDPPacketInAddr*>(got[0].get());
  EXPECT_EQ(in, nullptr);  // the adapter hides it; the metadata carries it
  EXPECT_EQ(got[0]->Metadata()->InPort, port);

  // No source, an IP source and a domain source: none of them may change where a reply goes or
  // which port it leaves from.
  const net::Addr sources[] = {net::Addr(), net::Addr::Udp(AddrPort(*IPAddr::Parse("9.9.9.9"), 53)),
                               net::Addr::Domain("udp", "elsewhere.test", 1)};
  // Nine replies in all, each received before the next is written, so one cannot be mistaken for
  // another.
  for (int i = 0; i < 3; ++i) {
    for (const net::Addr& from : sources) {
      IoResult w = BlockOn(got[i]->WriteBack(Bytes("reply"), from));
      EXPECT_FALSE(w.err) << w.err.Message();
      EXPECT_EQ(w.n, 5u);
      // Only datagram 1 came from b, so its replies must arrive there; the others belong to a.
      udp::socket& to = i == 1 ? b : a;
      char buf[64];
      udp::endpoint src;
      const size_t n = to.receive_from(asio::buffer(buf), src);
      EXPECT_EQ(std::string(buf, n), "reply");
      EXPECT_EQ(src.port(), port);
    }
  }
  for (const constant::PacketAdapterPtr& p : got) {
    p->Drop();
    p->Drop();  // once only
    EXPECT_TRUE(p->Data().empty());
  }
  // WriteBack sends the bytes it is given through the forwarder's socket and has no need of the
  // dropped receive buffer.
  IoResult late = BlockOn(got[0]->WriteBack(Bytes("late"), net::Addr()));  // replies work after Drop
  EXPECT_FALSE(late.err);
  BlockOn(l->Close());
}

// A refused target fails after the socket was opened and closes it again; a
// listen error comes first and as it came.
TEST(TunnelForwarder, InvalidTargetAndListenErrors) {
  auto tq = std::make_shared<test::ConnRecorder>();
  auto uq = std::make_shared<test::PacketRecorder>();
  // In turn: no colon, a port that is not a number, a port above 65535, and an empty string.
  for (const char* target : {"no-port", "a:b", "a:70000", ""}) {
    SCOPED_TRACE(target);
    // A concrete port instead of 0, because after a failed creation there is no listener left to
    // ask which port to probe.
    const uint16_t p = test::FreeUdpTcpPort();
    const std::string addr = "127.0.0.1:" + std::to_string(p);
    Result<std::unique_ptr<Listener>> t = Listener::New(addr, target, "", tq);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Message(), std::string("invalid target address ") + target);
    Result<std::unique_ptr<PacketConn>> u = PacketConn::NewUDP(addr, target, "", uq);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().Message(), std::string("invalid target address ") + target);
    EXPECT_FALSE(test::HoldsPort(false, p));
    EXPECT_FALSE(test::HoldsPort(true, p));
  }
  // SOCKS5 stores a domain's length in one byte, so 255 is the longest name that fits and 256 must
  // be refused.
  const std::string long_name(256, 'a');
  EXPECT_FALSE(Listener::New("127.0.0.1:0", long_name + ":1", "", tq).ok());

  Result<std::unique_ptr<Listener>> first = Listener::New("127.0.0.1:0", "a:1", "", tq);
  Result<std::unique_ptr<PacketConn>> firstU = PacketConn::NewUDP("127.0.0.1:0", "a:1", "", uq);
  ASSERT_TRUE(first.ok() && firstU.ok());
  // "bad" is an invalid target too, yet the expected error is still "in use", which pins the
  // order: bind first, parse second.
  for (const char* target : {"a:1", "bad"}) {
    Result<std::unique_ptr<Listener>> t = Listener::New((*first)->Address(), target, "", tq);
    ASSERT_FALSE(t.ok());
    EXPECT_NE(t.error().Message().find("in use"), std::string::npos) << t.error().Message();
    Result<std::unique_ptr<PacketConn>> u = PacketConn::NewUDP((*firstU)->Address(), target, "", uq);
    ASSERT_FALSE(u.ok());
    EXPECT_NE(u.error().Message().find("in use"), std::string::npos) << u.error().Message();
  }
  // A missing port, an octet above 255 and a service name in place of a number must each fail
  // although the target is valid.
  for (const char* addr : {"127.0.0.1", "300.1.1.1:1", "127.0.0.1:http"}) {
    EXPECT_FALSE(Listener::New(addr, "a:1", "", tq).ok()) << addr;
    EXPECT_FALSE(PacketConn::NewUDP(addr, "a:1", "", uq).ok()) << addr;
  }
  BlockOn((*first)->Close());
  BlockOn((*firstU)->Close());
  // No client ever connected or sent here, so anything queued would have come from creation
  // itself.
  EXPECT_EQ(tq->Size(), 0u);
  EXPECT_EQ(uq->Size(), 0u);
}

}  // namespace
}  // namespace core::listener::tunnel
