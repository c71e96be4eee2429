/*
 * Runs the real client against a multiplex test server on loopback, with echo and banner servers
 * behind it as destinations. A Fixture ties the servers, a recording dialer and the client
 * together and resets the client at the end. The tests drive coroutines through BlockOn, then
 * compare what the streams returned with the server's own counters of connections, streams and
 * padding. Most cases are repeated for smux, yamux and h2mux, and the keep-alive test replaces
 * real time with a fake clock.
 */
#include "core/transport/mux/client.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/common/runtime.h"
#include "core/testing/fake_clock.h"
#include "core/testing/loopback.h"
#include "core/testing/wait.h"
#include "tests/mux_server/server.h"

namespace core::transport::mux {
namespace {

using namespace std::chrono_literals;

// Dials the given loopback port whatever address it is asked for, and
// records the addresses.
class LoopbackDialer final : public net::Dialer {
 public:
  explicit LoopbackDialer(uint16_t port) : port_(port) {}
  Task<Result<net::ConnPtr>> DialContext(ContextPtr, std::string network, std::string address) override {
    {
      // The inner scope releases the mutex before the co_await below, so it is not held while the
      // coroutine is suspended.
      std::lock_guard lk(mu_);
      asked_.push_back(network + " " + address);
    }
    Result<net::ConnPtr> c = co_await test::DialLoopback(port_);
    if (c.ok()) {
      int one = 1;  // as the core's dialer does
      ::setsockopt((*c)->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    co_return c;
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr, std::string, std::string, AddrPort) override {
    // UDP flows travel inside sessions, which need only stream connections, so the client has no
    // use for this call.
    co_return Error::New("no packets here");
  }
  std::vector<std::string> Asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  const uint16_t port_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

// Plain functions, so that no temporary with a destructor sits inside a
// co_await expression.
Task<Result<net::ConnPtr>> Dial(Client& c, socks5::Addr a) { return c.DialContext(Context::Background(), "tcp", a); }
Task<std::string> Rt(net::ConnPtr c, const char* m) { return test::RoundTrip(std::move(c), m); }

// Member order matters: server comes before dialer, whose constructor needs its port. The
// destructor body runs before any member is destroyed, so the client is reset while both servers
// still exist.
struct Fixture {
  explicit Fixture(ClientOptions o = {}) : dialer(std::make_shared<LoopbackDialer>(server.Port())) {
    o.Dialer = dialer;
    Result<std::shared_ptr<Client>> c = Client::New(std::move(o));
    EXPECT_TRUE(c.ok());
    client = *c;
  }
  ~Fixture() { BlockOn(client->Reset()); }
  // The test server connects to this address on the client's behalf; the client's own dialer does
  // not see it.
  socks5::Addr EchoAddr() const { return socks5::ParseAddr("127.0.0.1:" + std::to_string(echo.Port())); }

  test::mux::Server server;
  test::AcceptServer echo{test::Echo};
  std::shared_ptr<LoopbackDialer> dialer;
  std::shared_ptr<Client> client;
};

ClientOptions Options(std::string protocol, bool padding = false) {
  ClientOptions o;
  o.Protocol = std::move(protocol);
  o.Padding = padding;
  return o;
}

// No dialer is set, since New rejects the name before one would be used.
TEST(MuxClient, UnknownProtocol) {
  Result<std::shared_ptr<Client>> c = Client::New(Options("quic"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "unknown protocol: quic");
}

// Many concurrent streams, each echoed back whole, over every framing; the
// padded variants move less.
TEST(MuxClient, ConcurrentStreamsIntact) {
  // One run: streams opened at once, bytes echoed on each, and the stream limit per session, with
  // 0 leaving the option at its default.
  struct Case {
    std::string protocol;
    bool padding;
    int streams;
    size_t bytes;
    int max_streams;
  };
  // 1 << 20 is 1 MiB, so 100 streams move 100 MiB each way; the padded rows move 10 times 256 KiB,
  // or 2.5 MiB.
  const Case cases[] = {
      {"smux", false, 100, 1 << 20, 0},   {"yamux", false, 100, 1 << 20, 0}, {"h2mux", false, 100, 1 << 20, 0},
      {"smux", true, 10, 256 << 10, 100}, {"yamux", true, 10, 256 << 10, 100}, {"", true, 10, 256 << 10, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + (c.padding ? " padded" : ""));
    ClientOptions o = Options(c.protocol, c.padding);
    o.MaxConnections = 4;  // a few sessions carry all streams
    o.MaxStreams = c.max_streams;
    Fixture f(o);
    std::atomic<int> good{0};
    // The state is passed as arguments because a coroutine keeps its parameters in its frame,
    // while captures stay in the closure object.
    BlockOn([](Fixture* f, const Case* c, std::atomic<int>* good) -> Task<void> {
      WaitGroup wg;
      for (int i = 0; i < c->streams; ++i) {
        wg.Add(1);
        const Executor ex = Runtime::Default().NextExecutor();
        // The task refers to wg in the outer coroutine's frame, so that coroutine must wait before
        // it ends. Done is reached after a failed dial as well, or Wait would not return.
        SpawnFn(ex, [f, c, good, &wg]() -> Task<void> {
          Result<net::ConnPtr> s = co_await Dial(*f->client, f->EchoAddr());
          if (s.ok()) {
            Error e = co_await test::EchoBothWays(*s, c->bytes, 40000);
            // Only an echo without error counts, so a failed dial and a broken stream both show as
            // a shortfall below.
            if (!e) (*good)++;
            (void)(*s)->Close();
          }
          wg.Done();
        });
      }
      (void)co_await wg.Wait();
    }(&f, &c, &good));
    EXPECT_EQ(good.load(), c.streams);
    // The bound is MaxConnections. Fewer connections are fine, as the number depends on how the
    // dials overlap.
    EXPECT_LE(f.server.connections.load(), 4);
    EXPECT_EQ(f.server.streams.load(), c.streams);
    // Padding is chosen for each connection, so either all of them report it or none does.
    EXPECT_EQ(f.server.padded.load(), c.padding ? f.server.connections.load() : 0);
    const Result<Protocol> p = ParseProtocol(c.protocol);
    EXPECT_EQ(f.server.last_protocol.load(), static_cast<int>(*p));
    // The dialer must see the reserved destination only; the echo server's address belongs in the
    // stream requests.
    for (const std::string& a : f.dialer->Asked()) EXPECT_EQ(a, "tcp sp.mux.sing-box.arpa:444");
  }
}

TEST(MuxClient, UdpFlowCarriesAddresses) {
  for (const std::string protocol : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(protocol);
    Fixture f(Options(protocol));
    // The prefix tells a real answer from the sent bytes merely coming back.
    test::UdpEcho udp("echo:");
    const std::string dest = "127.0.0.1:" + std::to_string(udp.Port());
    BlockOn([](Fixture* f, std::string dest) -> Task<void> {
      const ContextPtr bg = Context::Background();
      Result<net::PacketConnPtr> pc = co_await f->client->ListenPacket(bg, socks5::ParseAddr(dest));
      EXPECT_TRUE(pc.ok());
      if (!pc.ok()) co_return;
      const net::Addr to = net::Addr::Udp(*AddrPort::Parse(dest));
      for (int i = 0; i < 3; ++i) {
        const std::string msg = "datagram " + std::to_string(i);
        IoResult w = co_await (*pc)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), to);
        EXPECT_FALSE(w.err);
        // Far larger than any reply here, so ReadFrom cuts nothing.
        std::vector<uint8_t> buf(2048);
        net::PacketResult r = co_await (*pc)->ReadFrom(buf);
        EXPECT_FALSE(r.err) << r.err.Message();
        // The length comes from the datagram's own framing: "echo:" and "datagram 0" make 5 + 10 =
        // 15 bytes.
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "echo:" + msg);
        // The sender's address is carried with the reply inside the stream, so it must be the UDP
        // server's and not that of the multiplex server.
        EXPECT_EQ(r.addr.String(), dest);
      }
      (void)(*pc)->Close();
    }(&f, dest));
    // Three datagrams share one stream; the request went out only with the first.
    EXPECT_EQ(f.server.udp_streams.load(), 1);
  }
}

TEST(MuxClient, RefusedStreamFailsFirstRead) {
  for (const std::string protocol : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(protocol);
    Fixture f(Options(protocol));
    f.server.refuse.insert("example.com:80");
    BlockOn([](Fixture* f) -> Task<void> {
      Result<net::ConnPtr> s =
          co_await Dial(*f->client, socks5::ParseAddr("example.com:80"));
      // Opening succeeds although the destination is refused, because nothing about it has been
      // sent yet.
      EXPECT_TRUE(s.ok());
      if (!s.ok()) co_return;
      EXPECT_TRUE(net::NeedHandshake(*s));
      const std::string hello = "GET / HTTP/1.0\r\n\r\n";
      IoResult w = co_await (*s)->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
      EXPECT_FALSE(w.err);
      // The write also carried the stream request, but only the caller's 18 bytes may be reported.
      EXPECT_EQ(w.n, hello.size());
      // The handshake counts as done once the request is out, even though the status has not been
      // read.
      EXPECT_FALSE(net::NeedHandshake(*s));
      std::vector<uint8_t> buf(100);
      IoResult r = co_await (*s)->Read(buf);
      // The status is not payload, so a refusal yields an error and no bytes.
      EXPECT_EQ(r.n, 0u);
      EXPECT_EQ(r.err.Message(), "refused by the test server");
      // The error stays.
      r = co_await (*s)->Read(buf);
      EXPECT_EQ(r.err.Message(), "refused by the test server");
      (void)(*s)->Close();
    }(&f));
  }
}

// A server-first protocol: reading before writing sends the request alone.
TEST(MuxClient, ReadBeforeWriteSendsRequest) {
  for (const std::string protocol : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(protocol);
    Fixture f(Options(protocol));
    // Speaks first and reads nothing. It is contacted only after the multiplex server has the
    // request, so the client's read has to send that by itself.
    test::AcceptServer banner{[](net::ConnPtr c) -> Task<void> {
      const std::string hi = "220 hello\r\n";
      (void)co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(hi.data()), hi.size()));
      (void)c->Close();
    }};
    BlockOn([](Fixture* f, uint16_t port) -> Task<void> {
      Result<net::ConnPtr> s = co_await Dial(*f->client, socks5::ParseAddr("127.0.0.1:" + std::to_string(port)));
      EXPECT_TRUE(s.ok());
      if (!s.ok()) co_return;
      std::vector<uint8_t> buf(100);
      IoResult r = co_await (*s)->Read(buf);
      // The 11 bytes arrive without the status in front, which the same Read call consumed first.
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "220 hello\r\n");
      (void)(*s)->Close();
    }(&f, banner.Port()));
    EXPECT_EQ(f.server.streams.load(), 1);
  }
}

// The reuse policy, counted by the server: streams are opened one after the
// other and all held open.
TEST(MuxClient, ReusePolicyConnections) {
  struct Case {
    int max_connections, min_streams, max_streams;
    int streams;
    int connections;
  };
  // The columns are the three limits, the streams opened and the connections expected. In the
  // second row 5 streams at 2 a session need 3 sessions (2, 2 and 1); in the last, 6 streams stop
  // at the cap of 3.
  const Case cases[] = {
      {0, 0, 0, 4, 4},  // min-streams 8 by default, but without a cap every busy session gets a sibling
      {0, 0, 2, 5, 3},  // two streams a session
      {0, 0, 4, 4, 1},
      {2, 3, 0, 8, 2},  // a second session once the first carries 3, never a third
      {1, 0, 0, 5, 1},
      {3, 1, 0, 6, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max_connections << "/" << c.min_streams << "/" << c.max_streams);
    for (const std::string protocol : {"smux", "yamux", "h2mux"}) {
      SCOPED_TRACE(protocol);
      ClientOptions o = Options(protocol);
      o.MaxConnections = c.max_connections;
      o.MinStreams = c.min_streams;
      o.MaxStreams = c.max_streams;
      Fixture f(o);
      BlockOn([](Fixture* f, int n) -> Task<void> {
        // Keeping every stream here until the loop ends keeps the sessions loaded; a stream closed
        // early would free a place and change the count.
        std::vector<net::ConnPtr> held;
        for (int i = 0; i < n; ++i) {
          Result<net::ConnPtr> s = co_await Dial(*f->client, f->EchoAddr());
          EXPECT_TRUE(s.ok());
          if (!s.ok()) co_return;
          // The echo proves that the server has taken this stream before the next one is dialled,
          // so the choices follow in a fixed order.
          std::string got = co_await Rt(*s, "ping");
          EXPECT_EQ(got, "ping");
          held.push_back(*s);
        }
        for (const net::ConnPtr& s : held) (void)s->Close();
      }(&f, c.streams));
      EXPECT_EQ(f.server.connections.load(), c.connections);
      // The streams are closed by now, yet the sessions stay open for reuse.
      EXPECT_EQ(f.client->Sessions(), static_cast<size_t>(c.connections));
    }
  }
}

TEST(MuxClient, ResetClosesEverything) {
  for (const std::string protocol : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(protocol);
    ClientOptions o = Options(protocol);
    // One stream a session, so the 3 streams below need 3 connections and Reset has several
    // sessions to close.
    o.MaxStreams = 1;
    Fixture f(o);
    // Declared outside the coroutine so that the streams outlive Reset and can be tried
    // afterwards.
    std::vector<net::ConnPtr> held;
    BlockOn([](Fixture* f, std::vector<net::ConnPtr>* held) -> Task<void> {
      for (int i = 0; i < 3; ++i) {
        Result<net::ConnPtr> s = co_await Dial(*f->client, f->EchoAddr());
        EXPECT_TRUE(s.ok());
        if (!s.ok()) co_return;
        std::string got = co_await Rt(*s, "x");
        EXPECT_EQ(got, "x");
        held->push_back(*s);
      }
    }(&f, &held));
    EXPECT_EQ(f.server.open.load(), 3);
    // The fixture's destructor calls Reset again, so this test also relies on a second call being
    // harmless.
    BlockOn(f.client->Reset());
    EXPECT_EQ(f.client->Sessions(), 0u);
    // The server notices the closed connections in its own time, so the counter is polled.
    EXPECT_TRUE(test::WaitUntil([&] { return f.server.open.load() == 0; }));
    BlockOn([](Fixture* f, net::ConnPtr held) -> Task<void> {
      std::vector<uint8_t> buf(10);
      // Streams opened before the reset must fail with an error instead of waiting for data that
      // cannot come.
      IoResult r = co_await held->Read(buf);
      EXPECT_TRUE(r.err);
      IoResult w = co_await held->Write(buf);
      EXPECT_TRUE(w.err);
      Result<net::ConnPtr> s = co_await Dial(*f->client, f->EchoAddr());
      EXPECT_FALSE(s.ok());
      if (!s.ok()) {
        // A new dial is turned away with the client's own error, not with one from the network.
        EXPECT_TRUE(s.error().Is(ErrClientClosed));
      }
    }(&f, held.back()));
  }
}

TEST(MuxClient, DialFailureIsTheStreamsError) {
  ClientOptions o = Options("smux");
  auto dialer = std::make_shared<LoopbackDialer>(1);  // nothing listens on port 1
  o.Dialer = dialer;
  Result<std::shared_ptr<Client>> c = Client::New(o);
  ASSERT_TRUE(c.ok());
  Result<net::ConnPtr> s =
      BlockOn(Dial(**c, socks5::ParseAddr("127.0.0.1:80")));
  EXPECT_FALSE(s.ok());
  // A dial that failed leaves no session behind for a later stream to pick.
  EXPECT_EQ((*c)->Sessions(), 0u);
  // There is no fixture here, so the reset that must precede the last reference is made by hand.
  BlockOn((*c)->Reset());
}

// yamux pings every interval; a server that answers keeps the session, one
// that never answers loses it at the next interval.
TEST(MuxClient, YamuxKeepAlive) {
  auto clock = std::make_shared<test::FakeClock>();
  {
    ClientOptions o = Options("yamux");
    o.Clock = clock;
    // The options keep the default interval of 30 seconds, which is why the clock moves in steps
    // of 30s.
    Fixture f(o);
    net::ConnPtr s = BlockOn([](Fixture* f) -> Task<net::ConnPtr> {
      Result<net::ConnPtr> s = co_await Dial(*f->client, f->EchoAddr());
      std::string got = co_await Rt(*s, "a");
      EXPECT_EQ(got, "a");
      co_return *s;
    }(&f));
    for (int i = 0; i < 3; ++i) {
      // The keep-alive must be asleep before the clock moves, or the step would not wake it.
      ASSERT_TRUE(clock->BlockUntilSleepers(1));
      // Read before the clock moves, so started + 1 stands for the sleep after this tick and not
      // the one being ended.
      const uint64_t started = clock->SleepsStarted();
      clock->Advance(30s);
      // Once the keep-alive sleeps again its ping is queued: the data sent
      // now goes after it, so its echo comes back after the ping's answer,
      // which the client has then seen before the next tick.
      ASSERT_TRUE(clock->BlockUntilSleepsStarted(started + 1));
      std::string got = BlockOn(Rt(s, "b"));
      EXPECT_EQ(got, "b");
    }
    // Three intervals have passed with answered pings, so the session must still be open.
    EXPECT_EQ(f.client->Sessions(), 1u);
  }
  // A silent server: everything it is sent is read and dropped.
  test::AcceptServer silent{[](net::ConnPtr c) -> Task<void> {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      IoResult r = co_await c->Read(buf);
      if (r.err) break;
    }
    (void)c->Close();
  }};
  ClientOptions o = Options("yamux");
  o.Clock = clock;
  o.Dialer = std::make_shared<LoopbackDialer>(silent.Port());
  std::shared_ptr<Client> c = *Client::New(o);
  // Taken after the first fixture has reset its client and before the new dial, so the new
  // session's sleeps are number started + 1 and started + 2.
  const uint64_t started = clock->SleepsStarted();
  Result<net::ConnPtr> s = BlockOn(Dial(*c, socks5::ParseAddr("1.2.3.4:5")));
  // The server answers nothing, and opening a stream does not wait for it to.
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(clock->BlockUntilSleepsStarted(started + 1));
  clock->Advance(30s);  // the ping goes out
  ASSERT_TRUE(clock->BlockUntilSleepsStarted(started + 2));
  clock->Advance(30s);  // and was never answered
  std::vector<uint8_t> buf(10);
  IoResult r = BlockOn((*s)->Read(buf));
  // The first tick sent a ping and the second, at 60 seconds, found it unanswered. The read
  // reports that cause and not a plain end of stream.
  EXPECT_TRUE(r.err.Is(ErrKeepAliveTimeout)) << r.err.Message();
  EXPECT_EQ(c->Sessions(), 0u);
  BlockOn(c->Reset());
}

}  // namespace
}  // namespace core::transport::mux
