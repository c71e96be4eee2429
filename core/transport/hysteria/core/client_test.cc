// The client against the test server on loopback, over each packet
// transport: TCP relayed to a loopback echo, UDP fragmented both ways,
// refusals, the stream limit, session ends and reconnects.
#include "core/transport/hysteria/core/client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/testing/fake_clock.h"
#include "core/testing/loopback.h"
#include "core/testing/wait.h"
#include "core/transport/hysteria/congestion/brutal.h"
#include "core/transport/quic/lossy_packet_conn.h"
#include "core/transport/quic/test_tls.h"
#include "tests/hysteria_server/loopback_dialer.h"
#include "tests/hysteria_server/server.h"

namespace core::transport::hysteria {
namespace {

using namespace std::chrono_literals;

// One packet transport to run the tests over. The name becomes the test's suffix, and ports above
// 1 makes MakeClient pass the whole port list, which sets the client hopping.
struct Path {
  std::string name;
  std::string protocol;
  bool xplus = false;
  int ports = 1;
};

// The defaults double as expected values: TcpAndFragmentedUdp checks that 50 << 20 and "secret"
// arrive in the server's hello.
struct ClientOptions {
  std::string auth = "secret";
  bool fast_open = false;
  uint64_t send_bps = 50 << 20;
  CongestionFactory factory;
};

// StartServer has to run before Client or MakeClient, because it fills in setup, obfs and server,
// which MakeClient reads. Work started through Run goes to worker 1.
class HysteriaClientTest : public ::testing::Test {
 protected:
  void StartServer(const Path& s, test::HysteriaServer::Options o = {}) {
    setup = s;
    if (s.xplus) obfs = obfs::NewXPlusObfuscator({'o', 'b', 'f', 's'});
    o.obfs = obfs;
    o.wechat = s.protocol == "wechat-video";
    o.ports = s.ports;
    o.tls = quic::test_tls::ServerTls({"hysteria"});
    server = std::make_unique<test::HysteriaServer>(std::move(o));
  }
  ClientPtr MakeClient(ClientOptions o = {}) {
    transport::ClientTransport t;
    t.Clock = clock;
    auto tls = quic::test_tls::ClientTls();
    tls->NextProtos = {"hysteria"};
    quic::Config cfg;
    // UDP payloads travel as QUIC datagrams, so the UDP tests depend on this.
    cfg.EnableDatagrams = true;
    cfg.InitialStreamReceiveWindow = 4 << 20;
    cfg.InitialConnectionReceiveWindow = 8 << 20;
    std::string ports;
    // Joins the server's ports with commas, so ports 4001, 4002 and 4003 give "4001,4002,4003".
    // The address passed below carries just the first of them.
    for (uint16_t p : server->Ports()) ports += (ports.empty() ? "" : ",") + std::to_string(p);
    // A one-port server's own list is dropped here for the test's text, so a test has to set
    // ports_override before it makes its client.
    if (setup.ports == 1) ports = ports_override;
    // The 30s is the hop interval. It runs on the fake clock set above, so no hop comes due until
    // a test advances that clock.
    return NewClient(t, "localhost:" + std::to_string(server->Ports()[0]), ports, setup.protocol, o.send_bps,
                     80 << 20, std::vector<uint8_t>(o.auth.begin(), o.auth.end()), o.factory, obfs, tls, cfg, 30s,
                     o.fast_open);
  }
  void TearDown() override {
    // Clients close while the server is still running, and the server stops after them. It may be
    // null if a test ended before StartServer made it.
    for (auto& c : clients) (void)BlockOn(ex, c->Close());  // teardown
    if (server) server->Stop();
  }
  // Keeps a second reference in clients, so that TearDown closes the client even when a failed
  // ASSERT leaves the test early.
  ClientPtr Client(ClientOptions o = {}) {
    clients.push_back(MakeClient(std::move(o)));
    return clients.back();
  }
  template <class T>
  T Run(Task<T> t) {
    return BlockOn(ex, std::move(t));
  }

  Executor ex = Runtime::Default().Worker(1);
  Path setup;
  std::string ports_override;  // the ports text of a one-port server
  obfs::ObfuscatorPtr obfs;
  test::FakeClockPtr clock = std::make_shared<test::FakeClock>();
  std::shared_ptr<test::LoopbackPacketDialer> dialer = std::make_shared<test::LoopbackPacketDialer>();
  std::unique_ptr<test::HysteriaServer> server;
  std::vector<ClientPtr> clients;
};

class HysteriaEndToEnd : public HysteriaClientTest, public ::testing::WithParamInterface<Path> {};

// Sends one patterned message to a UDP echo and compares what returns. Failures come back as an
// Error because the ASSERT macros leave with a plain return, which a coroutine may not contain;
// the caller does the EXPECT.
Task<Error> UdpRoundTrip(UDPConnPtr u, size_t size, uint16_t port) {
  std::vector<uint8_t> out(size);
  // Neighbouring bytes differ (7, 38, 69 and so on), so fragments joined in the wrong order or
  // with a piece missing are likely to show up in the comparison.
  for (size_t i = 0; i < size; i++) out[i] = static_cast<uint8_t>(i * 31 + 7);
  const std::string to = "127.0.0.1:" + std::to_string(port);
  Error err = co_await u->WriteTo(out, to);
  if (err) co_return err;
  UDPReadResult r = co_await u->ReadFrom();
  if (r.Err) co_return r.Err;
  if (r.Addr != to) co_return Error::New("reply from " + r.Addr);
  if (r.Data != out) co_return Error::New("reply of " + std::to_string(r.Data.size()) + " bytes differs");
  co_return Error();
}

// Runs TCP, an optional port hop and then UDP through one client, so the single connection counted
// at the end has served all of them.
TEST_P(HysteriaEndToEnd, TcpAndFragmentedUdp) {
  StartServer(GetParam());
  test::AcceptServer echo(test::Echo);
  test::UdpEcho udp_echo;
  auto c = Client();
  auto conn = Run(c->DialTCP("127.0.0.1:" + std::to_string(echo.Port()), dialer));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ((*conn)->RemoteAddr().Port(), server->Ports()[0]);  // the proxy server's address
  // 10 MiB is more than the 4 MiB stream window and the 8 MiB connection window from MakeClient,
  // so the echo can finish only if flow control keeps granting more.
  Error err = Run(test::EchoBothWays(*conn, 10 << 20));
  EXPECT_FALSE(err) << err.Message();
  (void)(*conn)->Close();  // done

  if (GetParam().ports > 1) {
    // A hop: a fresh socket and port, the same QUIC connection.
    ASSERT_TRUE(clock->BlockUntilSleepers(1));
    // The hop task must already be asleep when time moves, or its sleep would begin after the jump
    // and not be due. The start of a second sleep then shows that the hop itself is over, so the
    // two opened sockets can be counted.
    clock->Advance(30s);
    ASSERT_TRUE(clock->BlockUntilSleepsStarted(2));
    EXPECT_EQ(dialer->Opened().size(), 2u);
  }
  auto u = Run(c->DialUDP(dialer));
  ASSERT_TRUE(u.ok()) << u.error().Message();
  // 3,000 bytes never fit one datagram: fragments both ways.
  err = Run(UdpRoundTrip(*u, 3000, udp_echo.Port()));
  EXPECT_FALSE(err) << err.Message();
  err = Run(UdpRoundTrip(*u, 100, udp_echo.Port()));
  EXPECT_FALSE(err) << err.Message();
  // The session stays registered between messages. Close takes it out of the table before it
  // returns, and a read after that reports "closed" instead of waiting.
  EXPECT_EQ(c->SessionCount(), 1u);
  EXPECT_FALSE((*u)->Close());
  EXPECT_EQ(c->SessionCount(), 0u);
  UDPReadResult after = Run((*u)->ReadFrom());
  EXPECT_EQ(after.Err.Message(), "closed");
  EXPECT_EQ(server->Connections(), 1);
  auto hellos = server->Hellos();
  // An ASSERT, since the lines below index the first hello. The rates are the client's own: 50
  // MiB/s from ClientOptions and 80 MiB/s from MakeClient.
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].Rate.SendBPS, 50u << 20);
  EXPECT_EQ(hellos[0].Rate.RecvBPS, 80u << 20);
  EXPECT_EQ(std::string(hellos[0].Auth.begin(), hellos[0].Auth.end()), "secret");
}

// The last argument names the cases after Path::name, so these names have to be unique and made of
// characters gtest accepts.
INSTANTIATE_TEST_SUITE_P(Transports, HysteriaEndToEnd,
                         ::testing::Values(Path{"Udp", "udp"}, Path{"XPlus", "", true},
                                           Path{"WeChatVideo", "wechat-video"},
                                           Path{"WeChatVideoXPlus", "wechat-video", true},
                                           Path{"HopThreePorts", "udp", false, 3},
                                           Path{"HopThreePortsXPlus", "udp", true, 3}),
                         [](const auto& info) { return info.param.name; });

// A refused login must not be remembered as a usable connection. Two rounds of one TCP and one UDP
// dial give 2 x 2 = 4 connections at the server, and the client still holds none afterwards.
TEST_F(HysteriaClientTest, RefusedClientFailsEveryRequest) {
  StartServer(Path{"Udp", "udp"});
  ClientOptions guess;
  guess.auth = "guess";
  auto c = Client(guess);
  for (int i = 0; i < 2; i++) {
    auto t = Run(c->DialTCP("127.0.0.1:1", dialer));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Message(), "auth error: wrong password");
    auto u = Run(c->DialUDP(dialer));
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().Message(), "auth error: wrong password");
  }
  EXPECT_EQ(server->Connections(), 4);  // every request connected again
  EXPECT_EQ(c->CurrentConnection(), nullptr);
}

TEST_F(HysteriaClientTest, RefusedRequests) {
  StartServer(Path{"Udp", "udp"});
  uint16_t closed_port = 0;
  {
    // Borrows a port number and frees it again: once the scope ends nothing listens there, so the
    // server's connect to it is refused.
    test::AcceptServer gone(test::Echo);
    closed_port = gone.Port();
  }
  const std::string target = "127.0.0.1:" + std::to_string(closed_port);
  auto plain = Client();
  auto refused = Run(plain->DialTCP(target, dialer));
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 tests for a prefix. The text after it comes from the failed connect and
  // may differ between systems.
  EXPECT_EQ(refused.error().Message().rfind("connection rejected: connect failed: ", 0), 0u)
      << refused.error().Message();
  auto bad = Run(plain->DialTCP("127.0.0.1", dialer));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "address 127.0.0.1: missing port in address");

  // With fast open the refusal comes with the first read; writes before it succeed.
  ClientOptions fo;
  fo.fast_open = true;
  auto fast = Client(fo);
  auto conn = Run(fast->DialTCP(target, dialer));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  std::string hello = "early bytes";
  IoResult w = Run((*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())));
  EXPECT_FALSE(w.err);
  std::vector<uint8_t> buf(16);
  IoResult r = Run((*conn)->Read(buf));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message().rfind("connection rejected: connect failed: ", 0), 0u) << r.err.Message();

  // Fast open to a live target: the data follows the request at once.
  test::AcceptServer echo(test::Echo);
  auto live = Run(fast->DialTCP("127.0.0.1:" + std::to_string(echo.Port()), dialer));
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(Run(test::RoundTrip(*live, "fast")), "fast");
  (void)(*live)->Close();  // done
}

// Running out of streams is not a dead connection. Reconnecting here would cut off the two streams
// still in use, so the third dial has to fail with the limit error while the first stream goes on
// working.
TEST_F(HysteriaClientTest, StreamLimitDoesNotReconnect) {
  test::HysteriaServer::Options o;
  o.quic.MaxIncomingStreams = 3;  // the control stream and two more
  StartServer(Path{"Udp", "udp"}, o);
  test::AcceptServer echo(test::Echo);
  const std::string target = "127.0.0.1:" + std::to_string(echo.Port());
  auto c = Client();
  auto a = Run(c->DialTCP(target, dialer));
  auto b = Run(c->DialTCP(target, dialer));
  ASSERT_TRUE(a.ok() && b.ok());
  auto first = c->CurrentConnection();
  auto third = Run(c->DialTCP(target, dialer));
  ASSERT_FALSE(third.ok());
  EXPECT_TRUE(third.error().Is(quic::ErrTooManyStreams)) << third.error().Message();
  // Holding first keeps the old object alive, so equal pointers really mean the same connection
  // and not a new one at a reused address.
  EXPECT_EQ(c->CurrentConnection(), first);
  EXPECT_EQ(server->Connections(), 1);
  EXPECT_EQ(Run(test::RoundTrip(*a, "still")), "still");
  (void)(*a)->Close();  // done
  (void)(*b)->Close();  // done
}

TEST_F(HysteriaClientTest, ReadDeadlineEndsTheSession) {
  StartServer(Path{"Udp", "udp"});
  auto c = Client();
  auto u = Run(c->DialUDP(dialer));
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(c->SessionCount(), 1u);
  // Deadlines are set in real time from steady_clock, not from the fixture's fake clock, so the
  // test really waits about 50 ms. The deadline ends the whole session, which is why the count
  // drops to 0 without a Close.
  EXPECT_FALSE((*u)->SetReadDeadline(std::chrono::steady_clock::now() + 50ms));
  UDPReadResult r = Run((*u)->ReadFrom());  // waits until the session ends
  EXPECT_EQ(r.Err.Message(), "closed");
  EXPECT_EQ(c->SessionCount(), 0u);
}

TEST_F(HysteriaClientTest, WeChatVideoIgnoresThePortsText) {
  StartServer(Path{"WeChatVideo", "wechat-video"});
  // Set before Client(), because MakeClient reads it when it builds the client.
  ports_override = "1-3";  // nothing listens there: hopping would never connect
  test::AcceptServer echo(test::Echo);
  auto c = Client();
  auto conn = Run(c->DialTCP("127.0.0.1:" + std::to_string(echo.Port()), dialer));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ(Run(test::RoundTrip(*conn, "video")), "video");
  (void)(*conn)->Close();  // done
  EXPECT_EQ(clock->Sleepers(), 0u);  // no hop task
}

// The connection lives on the worker that connected; dials and every use
// of what they return from another worker hop there and back.
TEST_F(HysteriaClientTest, UsableFromAnyExecutor) {
  StartServer(Path{"XPlus", "", true});
  test::AcceptServer echo(test::Echo);
  test::UdpEcho udp_echo;
  auto c = Client();
  const std::string target = "127.0.0.1:" + std::to_string(echo.Port());
  auto first = Run(c->DialTCP(target, dialer));  // connects on ex
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // A different worker from the one that connected, so the dials and transfers below have to cross
  // executors. The count of 1 at the end shows that they shared the first connection instead of
  // making their own.
  const Executor other = Runtime::Default().Worker(0);  // not ex (worker 1)
  auto conn = BlockOn(other, c->DialTCP(target, dialer));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  Error err = BlockOn(other, test::EchoBothWays(*conn, 1 << 20));
  EXPECT_FALSE(err) << err.Message();
  auto u = BlockOn(other, c->DialUDP(dialer));
  ASSERT_TRUE(u.ok()) << u.error().Message();
  err = BlockOn(other, UdpRoundTrip(*u, 3000, udp_echo.Port()));
  EXPECT_FALSE(err) << err.Message();
  // A read waiting on another worker ends with its deadline.
  EXPECT_FALSE((*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 50ms));
  std::vector<uint8_t> buf(8);
  IoResult r = BlockOn(other, (*conn)->Read(buf));
  // A TCP read past its deadline reports ErrDeadlineExceeded, whereas a UDP session's ReadFrom
  // reports "closed".
  EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded)) << r.err.Message();
  EXPECT_EQ(server->Connections(), 1);
  (void)(*first)->Close();  // done
  (void)(*conn)->Close();  // done
  (void)(*u)->Close();  // done
}

TEST_F(HysteriaClientTest, PeerAddressTexts) {
  StartServer(Path{"Udp", "udp"});
  test::UdpEcho udp_echo;
  auto c = Client();
  auto u = Run(c->DialUDP(dialer));
  ASSERT_TRUE(u.ok()) << u.error().Message();
  const std::string port = std::to_string(udp_echo.Port());
  for (auto [host, text] : {std::pair<std::string, std::string>{"2001:db8::1", "[2001:db8::1]:" + port},
                            {"10.0.0.1", "10.0.0.1:" + port}}) {
    // Makes the server put this host in its replies, which lets the test see how the client writes
    // a peer address: an IPv6 host gains brackets, an IPv4 host does not. The echo itself stays on
    // loopback.
    server->SetReplyHost(host);
    std::string ping = "ping";
    Error err = Run((*u)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()),
                                  "127.0.0.1:" + port));
    ASSERT_FALSE(err) << err.Message();
    UDPReadResult r = Run((*u)->ReadFrom());
    ASSERT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(r.Addr, text);
  }
  // The temporary vector lives until the end of this statement. Run blocks until the write is
  // over, so the span taken from it stays valid.
  Error bad = Run((*u)->WriteTo(std::vector<uint8_t>(1), "127.0.0.1"));
  EXPECT_EQ(bad.Message(), "address 127.0.0.1: missing port in address");
}

TEST_F(HysteriaClientTest, ReconnectsAfterTheConnectionDies) {
  StartServer(Path{"Udp", "udp"});
  test::AcceptServer echo(test::Echo);
  const std::string target = "127.0.0.1:" + std::to_string(echo.Port());
  auto c = Client();
  auto a = Run(c->DialTCP(target, dialer));
  ASSERT_TRUE(a.ok());
  auto u = Run(c->DialUDP(dialer));
  ASSERT_TRUE(u.ok());
  auto first = c->CurrentConnection();
  server->DropConnections();
  // Waits until the client's side has noticed the drop. A dial made earlier could still try the
  // dying connection, and the checks below would depend on timing.
  ASSERT_TRUE(test::WaitUntil([&] { return first->Closed().closed; }));
  // The old session ends with its connection.
  EXPECT_EQ(Run((*u)->ReadFrom()).Err.Message(), "closed");
  auto b = Run(c->DialTCP(target, dialer));
  ASSERT_TRUE(b.ok()) << b.error().Message();
  // first is still held, so the new connection cannot have been given the same address and the
  // comparison is reliable.
  EXPECT_NE(c->CurrentConnection(), first);
  EXPECT_EQ(server->Connections(), 2);
  EXPECT_EQ(Run(test::RoundTrip(*b, "again")), "again");
  (void)(*a)->Close();  // done
  (void)(*b)->Close();  // done

  // After Close a dial is refused with "closed" and does not reconnect. The last connection is
  // still returned by CurrentConnection, now closed, unlike after a refused login, where it is
  // null.
  EXPECT_FALSE(Run(c->Close()));
  auto late = Run(c->DialTCP(target, dialer));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "closed");
  EXPECT_TRUE(c->CurrentConnection()->Closed().closed);
}

// Brutal through loss: the upload keeps to the rate the server grants for
// receiving, not to the client's own (much higher) upload rate.
TEST_F(HysteriaClientTest, UploadFollowsTheGrantedRate) {
  constexpr uint64_t kGranted = 1 << 20;  // bytes per second
  test::HysteriaServer::Options o;
  o.grant.RecvBPS = kGranted;
  o.wrap = quic::LossyPacketConn::Wrap(0.02, 20ms, 7);
  StartServer(Path{"Udp", "udp"}, o);
  dialer->wrap = quic::LossyPacketConn::Wrap(0.02, 20ms, 11);
  // Atomic because the factory may run on the worker while the test thread reads the value.
  std::atomic<uint64_t> asked{0};
  ClientOptions co;
  // A hundred times the granted rate, so an upload that followed the client's own figure would
  // finish far below the time limit checked at the end.
  co.send_bps = 100 << 20;
  co.factory = [&asked](uint64_t bps) -> std::shared_ptr<quic::CongestionController> {
    asked = bps;
    return congestion::NewBrutalSender(static_cast<quic::ByteCount>(bps));
  };
  auto c = Client(co);
  // The target counts what arrives and answers with the count at the end.
  test::AcceptServer sink([](net::ConnPtr conn) -> Task<void> {
    std::vector<uint8_t> buf(64 * 1024);
    uint64_t total = 0;
    for (;;) {
      IoResult r = co_await conn->Read(buf);
      // Added before the error is looked at, so bytes that arrive together with the end of the
      // stream are counted too.
      total += r.n;
      if (r.err) break;
    }
    std::string n = std::to_string(total);
    IoResult w = co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(n.data()), n.size()));
    (void)w;
    (void)conn->Close();
  });
  auto conn = Run(c->DialTCP("127.0.0.1:" + std::to_string(sink.Port()), dialer));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ(asked.load(), kGranted);
  constexpr size_t kUpload = 2 << 20;
  const auto t0 = std::chrono::steady_clock::now();
  // The connection is a parameter, not a capture, so the coroutine's frame holds its own
  // reference. kUpload needs no capture because it is a constexpr constant.
  std::string got = Run([](net::ConnPtr c) -> Task<std::string> {
    std::vector<uint8_t> chunk(64 * 1024, 0x42);
    // 2 MiB divides evenly into 32 chunks of 64 KiB, so exactly kUpload bytes are sent and the
    // sink should answer "2097152".
    for (size_t sent = 0; sent < kUpload; sent += chunk.size()) {
      IoResult w = co_await c->Write(chunk);
      if (w.err) co_return "write: " + w.err.Message();
    }
    (void)c->CloseWrite();  // the end of the upload; the answer still comes back
    std::string out;
    std::vector<uint8_t> buf(64);
    for (;;) {
      IoResult r = co_await c->Read(buf);
      out.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
      if (r.err) break;
    }
    co_return out;
  }(*conn));
  // Taken after the sink's answer has arrived, so the time covers delivery of the whole upload and
  // not merely the writes being accepted into buffers.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(got, std::to_string(kUpload));
  // Paced at no more than the granted rate over the lowest ack rate (1.25x):
  // at least 1.6 s for 2 MiB. At the client's own 100 MiB/s it would take a
  // fraction of that. A slower machine only makes it longer.
  EXPECT_GE(secs, 1.5);
  (void)(*conn)->Close();  // done
}

}  // namespace
}  // namespace core::transport::hysteria
