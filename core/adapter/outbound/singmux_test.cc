/*
 * Exercises the mux wrapper end to end over loopback. A fixture runs a mux server and an echo
 * server, wraps a fake proxy whose dials land on that mux server, and the tests then dial or
 * listen through the wrapper. Results are checked from both sides: what the caller reads back, and
 * the counters kept by the server and the fake proxy. BlockOn runs each coroutine to its end, so
 * test bodies read sequentially, while teardown that finishes later is polled with WaitUntil.
 */
#include "core/adapter/outbound/singmux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/common/runtime.h"
#include "core/component/dialer/dialer.h"
#include "core/component/resolver/resolver.h"
#include "core/testing/fakes.h"
#include "core/testing/loopback.h"
#include "core/testing/wait.h"
#include "core/tunnel/statistic/manager.h"
#include "tests/mux_server/server.h"

namespace core::adapter::outbound {
namespace {

using constant::MetadataPtr;

// Callers give either a host or an address and leave the other empty; a host without an address is
// what makes the UDP test below need a lookup.
MetadataPtr Dest(std::string host, IPAddr ip, uint16_t port, constant::NetWork nw) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::move(host);
  m->DstIP = ip;
  m->DstPort = port;
  m->NetWork = nw;
  return m;
}

// A proxy whose every connection reaches the mux test server, whatever the
// destination; it records what it was asked for.
class MuxProxy final : public test::FakeProxy {
 public:
  // The udp flag is only what the wrapped adapter claims to support, and "server.test:443" is only
  // its label: dials go to port on loopback.
  explicit MuxProxy(uint16_t port, bool udp = false) : FakeProxy("wrapped", constant::AdapterType::Vless, udp, "server.test:443") {
    // This lambda is a coroutine and reads its captures through the closure object, so dial must
    // not be replaced or destroyed while a dial is running.
    dial = [this, port](ContextPtr, MetadataPtr m, std::vector<dialer::Option>) -> Task<Result<constant::ConnPtr>> {
      {
        // The inner scope releases the lock before the co_await below, so the mutex is never held
        // across a suspension.
        std::lock_guard lk(mu);
        asked.push_back(m->RemoteAddress());
      }
      Result<net::ConnPtr> c = co_await test::DialLoopback(port);
      if (!c.ok()) co_return c.error();
      // The chain and the remote destination set here are what TcpStreamsShareOneConnection
      // expects to read from a multiplexed stream.
      co_return constant::ConnPtr(std::make_shared<test::ConnOver>(*c, constant::Chain{"wrapped"}, "server.test"));
    };
    // Fails with a text of its own, so a test can tell from the error alone that the call reached
    // the wrapped adapter.
    listen = [this](ContextPtr, MetadataPtr, std::vector<dialer::Option>) -> Task<Result<constant::PacketConnPtr>> {
      listened++;
      co_return Error::New("wrapped listen");
    };
  }
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr, constant::DialerPtr, MetadataPtr) override {
    with_dialer++;
    co_return Error::New("wrapped with dialer");
  }

  std::mutex mu;
  std::vector<std::string> asked;
  std::atomic<int> listened{0};
  std::atomic<int> with_dialer{0};
};

// Member order matters: proxy's initializer calls server.Port(), so server must be declared first.
// Destruction runs in reverse, so the wrapper's reference is dropped before the servers stop.
struct Fixture {
  explicit Fixture(SingMuxOption o = {}, bool udp = false) : proxy(std::make_shared<MuxProxy>(server.Port(), udp)) {
    o.Enabled = true;
    if (o.Protocol.empty()) o.Protocol = "yamux";
    Result<constant::ProxyAdapterPtr> m = NewSingMux(o, proxy, nullptr);
    EXPECT_TRUE(m.ok());
    mux = *m;
  }
  test::mux::Server server;
  test::AcceptServer echo{test::Echo};
  std::shared_ptr<MuxProxy> proxy;
  constant::ProxyAdapterPtr mux;
};

TEST(SingMux, TcpStreamsShareOneConnection) {
  for (const char* protocol : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(protocol);
    SingMuxOption o;
    o.Protocol = protocol;
    o.MaxConnections = 1;
    Fixture f(o);
    EXPECT_EQ(f.mux->Name(), "wrapped");
    EXPECT_EQ(f.mux->Type(), constant::AdapterType::Vless);
    EXPECT_EQ(f.mux->Addr(), "server.test:443");
    // Each stream is closed before the next is dialed, so the shared connection has to survive the
    // end of a stream. Three dials must leave 1 connection and 3 streams on the server.
    for (int i = 0; i < 3; ++i) {
      Result<constant::ConnPtr> c = BlockOn(f.mux->DialContext(
          Context::Background(), Dest("", IPAddr::V4(127, 0, 0, 1), f.echo.Port(), constant::NetWork::TCP), {}));
      ASSERT_TRUE(c.ok()) << c.error().Message();
      EXPECT_EQ((*c)->Chains(), constant::Chain{"wrapped"});
      EXPECT_EQ((*c)->RemoteDestination(), "server.test");
      EXPECT_EQ(BlockOn(test::RoundTrip(*c, "ping")), "ping");
      (void)(*c)->Close();
    }
    EXPECT_EQ(f.server.connections.load(), 1);
    EXPECT_EQ(f.server.streams.load(), 3);
    std::lock_guard lk(f.proxy->mu);
    // One entry means the proxy was dialed once for all three streams, and with the mux name
    // instead of the echo server's address.
    EXPECT_EQ(f.proxy->asked, std::vector<std::string>{"sp.mux.sing-box.arpa:444"});
  }
}

TEST(SingMux, UdpThroughStreamsOrTheWrappedAdapter) {
  test::UdpEcho udp("echo:");
  {
    Fixture f;  // only-tcp off: UDP is multiplexed even though the adapter has none
    EXPECT_TRUE(f.mux->SupportUDP());
    EXPECT_TRUE(f.mux->SupportUOT());
    MetadataPtr m = Dest("", IPAddr::V4(127, 0, 0, 1), udp.Port(), constant::NetWork::UDP);
    Result<constant::PacketConnPtr> pc = BlockOn(f.mux->ListenPacketContext(Context::Background(), m, {}));
    ASSERT_TRUE(pc.ok()) << pc.error().Message();
    EXPECT_EQ((*pc)->Chains(), constant::Chain{"wrapped"});
    const net::Addr to = net::Addr::Udp(AddrPort(IPAddr::V4(127, 0, 0, 1), udp.Port()));
    std::string msg = "dgram";
    IoResult w = BlockOn((*pc)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), to));
    ASSERT_FALSE(w.err);
    std::vector<uint8_t> buf(100);
    net::PacketResult r = BlockOn((*pc)->ReadFrom(buf));
    ASSERT_FALSE(r.err) << r.err.Message();
    // The prefix is added by the UDP echo, so "dgram" coming back as "echo:dgram" shows a full
    // trip and not a local loop.
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "echo:dgram");
    EXPECT_EQ(r.addr.String(), to.String());
    (void)(*pc)->Close();
    EXPECT_EQ(f.proxy->listened.load(), 0);
    EXPECT_EQ(f.server.udp_streams.load(), 1);
  }
  // With only-tcp on, SupportUDP follows the wrapped adapter. The listen call is handed to it in
  // both cases, even when it claims no UDP, and the mux server sees no connection.
  for (bool adapter_udp : {false, true}) {
    SingMuxOption o;
    o.OnlyTcp = true;
    Fixture f(o, adapter_udp);
    EXPECT_EQ(f.mux->SupportUDP(), adapter_udp);
    EXPECT_FALSE(f.mux->SupportUOT());
    MetadataPtr m = Dest("", IPAddr::V4(127, 0, 0, 1), udp.Port(), constant::NetWork::UDP);
    Result<constant::PacketConnPtr> pc = BlockOn(f.mux->ListenPacketContext(Context::Background(), m, {}));
    ASSERT_FALSE(pc.ok());
    EXPECT_EQ(pc.error().Message(), "wrapped listen");
    EXPECT_EQ(f.proxy->listened.load(), 1);
    EXPECT_EQ(f.server.connections.load(), 0);
  }
}

TEST(SingMux, UnresolvableUdpName) {
  const resolver::ResolverPtr saved = resolver::DefaultResolver.Load();
  resolver::DefaultResolver.Store(std::make_shared<test::StaticResolver>());  // knows no name
  Fixture f;
  MetadataPtr m = Dest("nowhere.invalid", {}, 53, constant::NetWork::UDP);
  Result<constant::PacketConnPtr> pc = BlockOn(f.mux->ListenPacketContext(Context::Background(), m, {}));
  // The default resolver is shared by the whole process. It is put back before the first ASSERT,
  // which would return from the test on failure and leave the empty resolver to later tests.
  resolver::DefaultResolver.Store(saved);
  ASSERT_FALSE(pc.ok());
  EXPECT_EQ(pc.error().Message(), "can't resolve ip");
  EXPECT_EQ(f.server.connections.load(), 0);
}

TEST(SingMux, CallersDialerBypassesMultiplexing) {
  Fixture f;
  Result<constant::ConnPtr> c = BlockOn(f.mux->DialContextWithDialer(
      Context::Background(), dialer::NewDialer({}), Dest("example.com", {}, 80, constant::NetWork::TCP)));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "wrapped with dialer");
  EXPECT_EQ(f.proxy->with_dialer.load(), 1);
  // Zero connections shows that the caller's dialer went straight to the wrapped adapter without
  // opening a mux session first.
  EXPECT_EQ(f.server.connections.load(), 0);
}

TEST(SingMux, StatisticListsUnderlyingConnections) {
  for (bool statistic : {false, true}) {
    SCOPED_TRACE(statistic);
    SingMuxOption o;
    o.Statistic = statistic;
    o.MaxStreams = 1;  // one underlying connection per stream
    Fixture f(o);
    // Keeps both streams open, so the second dial can't take over the first one's connection and
    // both are still there when the manager is read.
    std::vector<constant::ConnPtr> held;
    for (int i = 0; i < 2; ++i) {
      Result<constant::ConnPtr> c = BlockOn(f.mux->DialContext(
          Context::Background(), Dest("", IPAddr::V4(127, 0, 0, 1), f.echo.Port(), constant::NetWork::TCP), {}));
      ASSERT_TRUE(c.ok()) << c.error().Message();
      EXPECT_EQ(BlockOn(test::RoundTrip(*c, "x")), "x");
      held.push_back(*c);
    }
    int listed = 0;
    tunnel::statistic::DefaultManager().Range([&](const tunnel::statistic::TrackerPtr& t) {
      // The manager is process-wide, so entries are picked out by the host the wrapper dials. Two
      // held streams at one per connection give 2 with statistic on, and 0 with it off.
      if (t->Info().Metadata->Host == "sp.mux.sing-box.arpa") listed++;
      return true;
    });
    EXPECT_EQ(listed, statistic ? 2 : 0);
    for (const constant::ConnPtr& c : held) (void)c->Close();
  }
}

// The last holder of the wrapper lets go: every underlying connection
// closes and the client's tasks end (the client itself goes only then).
TEST(SingMux, DroppingTheWrapperClosesEverything) {
  for (const char* protocol : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(protocol);
    SingMuxOption o;
    o.Protocol = protocol;
    o.MaxStreams = 1;
    Fixture f(o);
    // A weak pointer watches the client's lifetime without extending it; the cast's temporary
    // strong reference ends with this statement.
    std::weak_ptr<transport::mux::Client> client = std::dynamic_pointer_cast<SingMux>(f.mux)->Client();
    Result<constant::ConnPtr> c = BlockOn(f.mux->DialContext(
        Context::Background(), Dest("", IPAddr::V4(127, 0, 0, 1), f.echo.Port(), constant::NetWork::TCP), {}));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(BlockOn(test::RoundTrip(*c, "x")), "x");
    // Dialed while c is still open; with MaxStreams at 1 it needs a second connection, hence the 2
    // open ones expected below.
    Result<constant::ConnPtr> d = BlockOn(f.mux->DialContext(
        Context::Background(), Dest("", IPAddr::V4(127, 0, 0, 1), f.echo.Port(), constant::NetWork::TCP), {}));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(BlockOn(test::RoundTrip(*d, "y")), "y");
    EXPECT_EQ(f.server.open.load(), 2);
    f.mux.reset();
    // A stream still in use keeps the wrapper and its connections.
    (void)(*d)->Close();
    // Close alone leaves the connection object alive. Assigning an error destroys the one held in
    // the Result, so c becomes the last holder.
    d = Error::New("dropped");
    EXPECT_FALSE(client.expired());
    EXPECT_EQ(f.server.open.load(), 2);
    EXPECT_EQ(BlockOn(test::RoundTrip(*c, "z")), "z");
    c = Error::New("dropped");
    // Polled because the client's tasks may still be finishing when c is released.
    EXPECT_TRUE(test::WaitUntil([&] { return client.expired(); }));
    EXPECT_TRUE(test::WaitUntil([&] { return f.server.open.load() == 0; }));
  }
}

}  // namespace
}  // namespace core::adapter::outbound
