// DIRECT, COMPATIBLE, REJECT and PASS on loopback, TCP and UDP.
#include "core/adapter/outbound/direct.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/adapter/outbound/reject.h"
#include "core/component/resolver/resolver.h"
#include "core/testing/fakes.h"
#include "core/testing/loopback.h"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;

// The default resolver knows echo.test while it lives.
class ResolverScope {
 public:
  // The initializer runs before the body, so saved_ holds the previous resolver and not the static
  // one stored next.
  ResolverScope() : saved_(resolver::DefaultResolver.Load()) {
    resolver::DefaultResolver.Store(std::make_shared<test::StaticResolver>(
        test::StaticResolver::Names{{"echo.test", {IPAddr::V4(127, 0, 0, 1)}}}));
  }
  // Puts the process-wide resolver back, even when an ASSERT leaves the test early, so that later
  // tests do not see echo.test.
  ~ResolverScope() { resolver::DefaultResolver.Store(saved_); }

 private:
  resolver::ResolverPtr saved_;
};

// Builds the metadata of a destination. Tests pass an empty host or a default IPAddr to leave that
// half unset, which decides whether the adapter has to resolve.
MetadataPtr Dest(std::string host, IPAddr ip, uint16_t port, constant::NetWork nw) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::move(host);
  m->DstIP = std::move(ip);
  m->DstPort = port;
  m->NetWork = nw;
  return m;
}

// Passes a name without an IP, so the dial can only reach the echo server through the resolver
// that ResolverScope installed. DIRECT and COMPATIBLE run through the same steps, since they
// differ only in name and type.
TEST(Direct, TcpByNameThroughTheDefaultResolver) {
  ResolverScope rs;
  test::AcceptServer echo(test::Echo);
  for (auto a : {NewDirect(), NewCompatible()}) {
    SCOPED_TRACE(a->Name());
    Result<constant::ConnPtr> c =
        BlockOn(a->DialContext(Context::Background(), Dest("echo.test", {}, echo.Port(), constant::NetWork::TCP), {}));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(BlockOn(test::RoundTrip(*c, "ping")), "ping");
    EXPECT_EQ((*c)->Chains(), constant::Chain{a->Name()});
    EXPECT_EQ((*c)->RemoteDestination(), "");
    EXPECT_GE((*c)->NativeHandle(), 0);  // a plain socket: the relay may splice it
    (void)(*c)->Close();
  }
  EXPECT_EQ(NewCompatible()->Type(), AdapterType::Compatible);
  EXPECT_EQ(NewDirect()->Type(), AdapterType::Direct);
}

TEST(Direct, DialErrorPassesThrough) {
  // The server is destroyed when the lambda returns, which leaves a port number that was just free
  // to bind and now has no listener. Dialing it on loopback gets a refusal.
  const uint16_t closed = [] {
    test::AcceptServer s(test::Echo);
    return s.Port();
  }();
  Result<constant::ConnPtr> c = BlockOn(NewDirect()->DialContext(
      Context::Background(), Dest("", IPAddr::V4(127, 0, 0, 1), closed, constant::NetWork::TCP), {}));
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Message().find("refused"), std::string::npos) << c.error().Message();
}

Task<std::string> UdpRoundTrip(constant::PacketConnPtr pc, net::Addr to, std::string msg) {
  IoResult w = co_await pc->WriteTo(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), to);
  if (w.err) co_return "write: " + w.err.Message();
  (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  // Room for 100 bytes, cut down to r.n after the read. A longer reply would not fit, so messages
  // have to stay short.
  std::string got(100, '\0');
  net::PacketResult r = co_await pc->ReadFrom(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  if (r.err) co_return "read: " + r.err.Message();
  got.resize(r.n);
  co_return got + " from " + AddrPort(r.addr.AddrPortValue().Addr().Unmap(), r.addr.Port()).String();
}

TEST(Direct, UdpResolvesTheNameIntoTheMetadata) {
  ResolverScope rs;
  test::UdpEcho echo;
  // m is kept in a variable because the call writes the resolved address into it, and the checks
  // below read it back.
  MetadataPtr m = Dest("echo.test", {}, echo.Port(), constant::NetWork::UDP);
  Result<constant::PacketConnPtr> pc = BlockOn(NewDirect()->ListenPacketContext(Context::Background(), m, {}));
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  EXPECT_EQ(m->DstIP, IPAddr::V4(127, 0, 0, 1));
  const net::Addr to = net::Addr::Udp(AddrPort(m->DstIP, m->DstPort));
  EXPECT_EQ(BlockOn(UdpRoundTrip(*pc, to, "dgram")), "dgram from " + to.String());
  EXPECT_EQ((*pc)->LocalAddr().Network(), "DIRECT");
  (void)(*pc)->Close();

  // The static resolver has no entry for this name, so the listen fails with the adapter's fixed
  // error and not the resolver's text.
  MetadataPtr bad = Dest("nowhere.test", {}, 53, constant::NetWork::UDP);
  Result<constant::PacketConnPtr> f = BlockOn(NewDirect()->ListenPacketContext(Context::Background(), bad, {}));
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "can't resolve ip");
}

// Expects a connection that is at its end from the start: reads and writes both move 0 bytes and
// report EOF, while Close succeeds.
Task<void> CheckNop(constant::ConnPtr c) {
  uint8_t b[8];
  IoResult r = co_await c->Read(b);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.Is(ErrEOF));
  IoResult w = co_await c->Write(b);
  EXPECT_EQ(w.n, 0u);
  EXPECT_TRUE(w.err.Is(ErrEOF));
  EXPECT_FALSE(c->Close());
}

// Writing differs from the stream case: the datagram is reported as fully sent, all 8 bytes of the
// array, though nothing ever answers. Reads end with EOF at once, so a relay loop on this
// connection stops instead of waiting.
Task<void> CheckNopPacket(constant::PacketConnPtr pc) {
  uint8_t b[8] = {1, 2, 3};
  IoResult w = co_await pc->WriteTo(b, net::Addr::Udp(*AddrPort::Parse("127.0.0.1:9")));
  EXPECT_EQ(w.n, 8u);
  EXPECT_FALSE(w.err);
  net::PacketResult r = co_await pc->ReadFrom(b);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.Is(ErrEOF));
  net::WaitReadResult z = co_await pc->WaitReadFrom();
  EXPECT_TRUE(z.err.Is(ErrEOF));
}

// Runs REJECT and PASS through the same checks, as they behave alike here and differ in name and
// type. The one metadata object serves for TCP and UDP alike.
TEST(Reject, EndsAtOnceAndSwallowsDatagrams) {
  for (auto a : {NewReject(), NewPass()}) {
    SCOPED_TRACE(a->Name());
    auto m = Dest("example.com", {}, 443, constant::NetWork::TCP);
    constant::ConnPtr c = *BlockOn(a->DialContext(Context::Background(), m, {}));
    EXPECT_EQ(c->Chains(), constant::Chain{a->Name()});
    EXPECT_EQ(c->RemoteDestination(), "");
    BlockOn(CheckNop(c));
    constant::PacketConnPtr pc = *BlockOn(a->ListenPacketContext(Context::Background(), m, {}));
    BlockOn(CheckNopPacket(pc));
    EXPECT_TRUE(a->SupportUDP());
  }
  EXPECT_EQ(NewPass()->Type(), AdapterType::Pass);
  EXPECT_EQ(constant::String(NewPass()->Type()), "Pass");
}

// An interface that does not exist makes the dial fail in a recognizable way, which proves that
// the option travelled from the entry to the dialer.
TEST(Direct, EntryWithInterfaceDialsOnIt) {
  DirectOption o;
  o.Name = "d";
  o.Basic.Interface = "no-such-if0";
  o.Basic.DialerProxy = "missing";  // has no effect on a direct proxy
  auto d = NewDirectWithOption(o);
  Result<constant::ConnPtr> c = BlockOn(d->DialContext(
      Context::Background(), Dest("", IPAddr::V4(127, 0, 0, 1), 9, constant::NetWork::TCP), {}));
  ASSERT_FALSE(c.ok());
  // The dial failed binding to the interface, not looking up a proxy.
  EXPECT_EQ(c.error().Message(), "connect failed: interface not found");
}

}  // namespace
}  // namespace core::adapter::outbound
