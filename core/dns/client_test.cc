/*
 * Exercises the upstream clients over loopback sockets and the batch exchange with scripted
 * clients. TestServer sends back whatever messages its Behaviour returns, so one lambda can model
 * a good, a confused or a silent server. RecordingAdapter is placed in the tunnel's process-wide
 * proxy table and notes the metadata it is called with, which shows the route a dial took. Tests
 * start the coroutines through BlockOn, often by way of Ask, and look at results and counters once
 * it has returned.
 */
#include "core/dns/client.h"
#include "core/dns/util.h"

#include <atomic>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/common/net/full_reader.h"
#include "core/common/hostport.h"
#include "core/common/task_group.h"
#include "core/component/dialer/dialer.h"
#include "core/tunnel/tunnel.h"
#include "core/testing/fakes.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/testing/wait.h"

namespace core::dns {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

// m must be a message that packs, since the result is used without a check.
std::string Wire(const Msg& m) {
  auto w = m.Pack();
  return std::string(w->begin(), w->end());
}

// An answer to q with the given ID, response code and one A record.
std::string Reply(const Msg& q, uint16_t id, int rcode = RcodeSuccess) {
  Msg a;
  a.SetReply(q);
  // Set after SetReply, so that the id and code given by the caller are the ones sent, even an id
  // that differs from the query's.
  a.Id = id;
  a.Rcode = rcode;
  if (rcode == RcodeSuccess) a.Answer.push_back(RR::NewA(q.Question[0].Name, 60, IPAddr::V4(10, 9, 8, 7)));
  return Wire(a);
}

// What a test server sends back for one query (nothing: stays silent).
using Behaviour = std::function<std::vector<std::string>(const Msg& query)>;

// The well-behaved server: one reply to each query, under the query's own id.
Behaviour Answers(int rcode = RcodeSuccess) {
  return [rcode](const Msg& q) { return std::vector<std::string>{Reply(q, q.Id, rcode)}; };
}

// A DNS server on 127.0.0.1, UDP and TCP on separate ports.
class TestServer {
 public:
  // Port 0 lets the system pick free ports, which UdpAddr and TcpAddr then report. The datagram
  // loop starts in the constructor body, when the members it uses have all been built.
  explicit TestServer(Behaviour b)
      : b_(std::move(b)),
        ex_(Runtime::Default().NextExecutor()),
        udp_(ex_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        tcp_([this](net::ConnPtr c) { return ServeStream(std::move(c)); }) {
    tasks_.SpawnFn(ex_, [this]() -> Task<void> { co_await ServeDatagrams(); });
  }
  ~TestServer() {
    // The datagram loop has no exit of its own, so it is cancelled first and then joined. Without
    // the join it could still touch udp_ or b_ while the members are being destroyed.
    tasks_.Cancel();
    (void)BlockOn(ex_, tasks_.Join());
  }

  std::string UdpAddr() const { return "127.0.0.1:" + std::to_string(udp_.local_endpoint().port()); }
  std::string TcpAddr() const { return "127.0.0.1:" + std::to_string(tcp_.Port()); }
  int Queries() const { return queries_.load(); }

 private:
  Task<void> ServeDatagrams() {
    // Large enough for any UDP datagram, so a query is never cut short.
    std::vector<uint8_t> buf(65535);
    for (;;) {
      udp::endpoint from;
      size_t n = co_await udp_.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      Result<Msg> q = Msg::Unpack(std::span<const uint8_t>(buf.data(), n));
      // Counted before the parse check, so a malformed query counts too.
      ++queries_;
      // A bad datagram affects only itself, so the loop goes on; the stream loop below gives up
      // its connection instead.
      if (!q.ok()) continue;
      for (const std::string& r : b_(*q)) co_await udp_.async_send_to(asio::buffer(r), from, asio::use_awaitable);
    }
  }

  // Serves DNS over TCP, where each message follows a two-byte length. One connection may carry
  // several queries; the loop ends when a read fails, which is also how a client's close shows up.
  Task<void> ServeStream(net::ConnPtr c) {
    for (;;) {
      uint8_t len[2];
      Error e = co_await net::ReadFull(*c, len);
      if (e) co_return;
      // The high byte comes first: 0x01 0x2C means 1 * 256 + 44 = 300 bytes.
      std::vector<uint8_t> body(size_t{len[0]} << 8 | len[1]);
      e = co_await net::ReadFull(*c, body);
      if (e) co_return;
      ++queries_;
      Result<Msg> q = Msg::Unpack(body);
      if (!q.ok()) co_return;
      for (const std::string& r : b_(*q)) {
        // The same prefix in reverse: a 300-byte reply gets 0x01 and 0x2C, as the second cast
        // keeps only the low eight bits. Prefix and body then leave in a single write.
        std::string framed{static_cast<char>(r.size() >> 8), static_cast<char>(r.size())};
        framed += r;
        IoResult w = co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(framed.data()),
                                                                 framed.size()));
        if (w.err) co_return;
      }
    }
  }

  Behaviour b_;
  // Declared before udp_, which is constructed from it; members are initialised in declaration
  // order.
  Executor ex_;
  udp::socket udp_;
  test::AcceptServer tcp_;
  TaskGroup tasks_;
  // Atomic because the serving coroutines count on the runtime's executor while the test thread
  // reads.
  std::atomic<int> queries_{0};
};

// A shared A question, as the clients take it.
MsgPtr QuestionFor(std::string name = "svc.test.") {
  auto m = std::make_shared<Msg>();
  m->SetQuestion(std::move(name), TypeA);
  return m;
}

NameServer Server(std::string net, std::string addr) {
  NameServer s;
  s.Net = std::move(net);
  s.Addr = std::move(addr);
  return s;
}

// Blocks the calling thread until the exchange is over, which is why the client can be taken by
// reference.
Result<MsgPtr> Ask(dnsClient& c, MsgPtr m, ContextPtr ctx = Context::Background()) {
  return BlockOn(c.ExchangeContext(std::move(ctx), std::move(m)));
}

TEST(PlainClient, AnswersOverUdpAndTcp) {
  TestServer server(Answers());
  struct Case {
    std::string net;
    std::string addr;
    std::string address;  // Address()
  };
  const Case cases[] = {
      {"", server.UdpAddr(), "udp://" + server.UdpAddr()},
      {"udp", server.UdpAddr(), "udp://" + server.UdpAddr()},
      {"tcp", server.TcpAddr(), "tcp://" + server.TcpAddr()},
  };
  // The cases share one server, so the expected total runs on as 1, 2, 3. A client that asked
  // twice, or did not ask, would break it.
  int queries = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.net);
    client cl(Server(c.net, c.addr), nullptr);
    EXPECT_EQ(cl.Address(), c.address);
    MsgPtr q = QuestionFor();
    Result<MsgPtr> r = Ask(cl, q);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->Id, q->Id);
    EXPECT_EQ(msgToIP(**r), std::vector<IPAddr>{IPAddr::V4(10, 9, 8, 7)});
    EXPECT_EQ(server.Queries(), ++queries);
  }
}

TEST(PlainClient, AddressTexts) {
  struct Case {
    const char* net;
    const char* addr;
    const char* want;
  };
  for (const Case& c : {Case{"tcp-tls", "dns.example:853", "tls://dns.example:853"},
                        Case{"tcp", "[::1]:53", "tcp://[::1]:53"}, Case{"udp", "::1", "udp://:"}}) {
    client cl(Server(c.net, c.addr), nullptr);
    EXPECT_EQ(cl.Address(), c.want);
    EXPECT_EQ(cl.ServerName, cl.host);
  }
}

TEST(PlainClient, AnswersWithAnotherId) {
  // UDP skips the stray answer and takes the next; TCP fails on it.
  TestServer server([](const Msg& q) {
    // The sum is computed as an int, and the cast wraps 65535 + 1 to 0, so the first reply's id
    // differs from the query's for every possible id.
    return std::vector<std::string>{Reply(q, static_cast<uint16_t>(q.Id + 1)), Reply(q, q.Id)};
  });
  client u(Server("", server.UdpAddr()), nullptr);
  Result<MsgPtr> r = Ask(u, QuestionFor());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  client t(Server("tcp", server.TcpAddr()), nullptr);
  r = Ask(t, QuestionFor());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrId);
}

TEST(PlainClient, SilentServer) {
  TestServer server([](const Msg&) { return std::vector<std::string>{}; });
  // The context ends first: its error, at once.
  client u(Server("udp", server.UdpAddr()), nullptr);
  // 200 ms is far below the client's own 5 s, so the context has to be what ends the exchange. The
  // error must then be the context's, not the I/O error from the connection being closed under it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  Result<MsgPtr> r = Ask(u, QuestionFor(), ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrContextDeadlineExceeded);
  cancel();
  // The client's own deadline.
  for (const char* net : {"udp", "tcp"}) {
    SCOPED_TRACE(net);
    client c(Server(net, std::string(net) == "udp" ? server.UdpAddr() : server.TcpAddr()), nullptr);
    // Lowered from 5 s to keep the test short. The background context never ends, so this deadline
    // alone can stop the exchange.
    c.Timeout = 200ms;
    r = Ask(c, QuestionFor());
    ASSERT_FALSE(r.ok());
    // The error now comes from the connection, so it is tested for being a timeout and not
    // compared with the context's error.
    EXPECT_TRUE(r.error().Timeout()) << r.error().Message();
  }
}

TEST(PlainClient, ServerHostNames) {
  TestServer server(Answers());
  // Only the port is taken from the server's address. Joined to a host name below, it makes
  // reaching the server depend on what the resolver returns.
  const std::string port = server.UdpAddr().substr(server.UdpAddr().rfind(':') + 1);
  const Error down = Error::New("bootstrap down");
  struct Case {
    const char* name;
    resolver::ResolverPtr r;
    std::string want_error;  // empty: answers
  };
  using Names = test::StaticResolver::Names;
  // Covers each way the client can obtain its server's IP or fail to. An empty address list is not
  // a resolver failure and has its own text, and without a resolver the host must already be an
  // IP.
  const Case cases[] = {
      {"no bootstrap", nullptr, "dns dns.server.test not a valid ip"},
      {"bootstrap fails", std::make_shared<test::StaticResolver>(Names{}, down),
       "use default dns resolve failed: bootstrap down"},
      {"bootstrap finds nothing", std::make_shared<test::StaticResolver>(Names{{"dns.server.test", {}}}),
       "couldn't find ip: dns.server.test"},
      {"bootstrap finds it",
       std::make_shared<test::StaticResolver>(Names{{"dns.server.test", {IPAddr::V4(127, 0, 0, 1)}}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client cl(Server("", "dns.server.test:" + port), c.r);
    Result<MsgPtr> r = Ask(cl, QuestionFor());
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.want_error);
    }
  }
}

// --- through a proxy adapter ---

// Dials where the metadata says, directly, and remembers what it was asked.
class RecordingAdapter final : public test::FakeProxy {
 public:
  RecordingAdapter(std::string name, bool udp) : FakeProxy(std::move(name), constant::AdapterType::Direct, udp) {}
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr md,
                                              std::vector<dialer::Option>) override {
    // Noted before dialling, so an attempt that fails is recorded as well.
    seen.push_back(*md);
    // Uses Host and not DstIP, so this works only for metadata that still carries the host text,
    // as the TCP route leaves it for this adapter.
    const std::string address = JoinHostPort(md->Host, md->DstPort);
    Result<net::ConnPtr> c = co_await dialer::DialContext(ctx, "tcp", address);
    if (!c.ok()) co_return c.error();
    // Wraps the plain connection in the type that adapters have to return.
    co_return constant::ConnPtr(std::make_shared<test::ConnOver>(std::move(*c)));
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, constant::MetadataPtr md,
                                                            std::vector<dialer::Option>) override {
    seen.push_back(*md);
    // The socket is not tied to md's destination; the dial handler binds it to the peer
    // afterwards.
    const std::string local;
    Result<net::PacketConnPtr> pc = co_await dialer::ListenPacket(ctx, "udp", local);
    if (!pc.ok()) co_return pc.error();
    co_return constant::PacketConnPtr(std::make_shared<test::PacketConnOver>(std::move(*pc)));
  }

  // One entry per call, in order. It has no lock: tests read it after BlockOn has returned, when
  // the call that wrote it is over.
  std::vector<constant::Metadata> seen;
};

class ThroughProxy : public ::testing::Test {
 protected:
  // The names are looked up in the tunnel's proxy table.
  void SetUp() override { tunnel::Default().UpdateProxies({{"with-udp", with_udp_}, {"tcp-only", tcp_only_}}, {}); }
  // The table belongs to the whole process, so it is emptied again; otherwise later tests would
  // find these adapters by name.
  void TearDown() override { tunnel::Default().UpdateProxies({}, {}); }

  std::shared_ptr<RecordingAdapter> with_udp_ = std::make_shared<RecordingAdapter>("with-udp", true);
  std::shared_ptr<RecordingAdapter> tcp_only_ = std::make_shared<RecordingAdapter>("tcp-only", false);
};

TEST_F(ThroughProxy, PlainClientReachesItsServerThroughTheNamedProxy) {
  TestServer server(Answers());
  struct Case {
    const char* net;
    std::string addr;
    const char* proxy;
    constant::NetWork network;
  };
  // The TCP case goes through the adapter without UDP support, which shows that the support check
  // applies to datagrams alone.
  const Case cases[] = {
      {"tcp", server.TcpAddr(), "tcp-only", constant::NetWork::TCP},
      {"udp", server.UdpAddr(), "with-udp", constant::NetWork::UDP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.net);
    NameServer s = Server(c.net, c.addr);
    s.ProxyName = c.proxy;
    client cl(s, nullptr);
    Result<MsgPtr> r = Ask(cl, QuestionFor());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // c.proxy is a character pointer, so it is turned into a string to compare the text and not
    // the address.
    auto& adapter = std::string(c.proxy) == "tcp-only" ? tcp_only_ : with_udp_;
    // The fixture is new for each test and each adapter serves one case, so exactly one call is
    // expected.
    ASSERT_EQ(adapter->seen.size(), 1u);
    EXPECT_EQ(adapter->seen[0].NetWork, c.network);
    EXPECT_EQ(adapter->seen[0].DstPort, AddrPort::Parse(c.addr)->Port());
    // The two routes fill the metadata differently: TCP passes the host on as text, while UDP
    // passes the resolved IP and leaves Host empty.
    if (c.network == constant::NetWork::TCP) {
      EXPECT_EQ(adapter->seen[0].Host, "127.0.0.1");
    } else {
      EXPECT_EQ(adapter->seen[0].DstIP, IPAddr::V4(127, 0, 0, 1));
      EXPECT_TRUE(adapter->seen[0].Host.empty());
    }
  }
}

TEST_F(ThroughProxy, RefusalsOfTheDialHandler) {
  auto ctx = Context::Background();
  // UDP through an adapter that cannot carry it.
  dialHandler udp = getDialHandler(nullptr, nullptr, "tcp-only");
  // The address is valid and numeric, so the adapter's missing UDP support is the one thing left
  // to refuse.
  Result<net::ConnPtr> c = BlockOn(udp(ctx, "udp", "127.0.0.1:53"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "proxy adapter [tcp-only] UDP is not supported");
  Result<net::PacketConnPtr> pc = BlockOn(listenPacket(ctx, nullptr, "tcp-only", "udp", "127.0.0.1:53", nullptr));
  ASSERT_FALSE(pc.ok());
  EXPECT_EQ(pc.error().Message(), "proxy adapter [tcp-only] UDP is not supported");
  // A name that is no proxy binds an interface of that name, which does not exist.
  dialHandler bound = getDialHandler(nullptr, nullptr, "no-such-if9");
  c = BlockOn(bound(ctx, "tcp", "127.0.0.1:53"));
  EXPECT_FALSE(c.ok());
  // Addresses the handler cannot split.
  c = BlockOn(bound(ctx, "tcp", "127.0.0.1"));
  // Without a port the address does not split.
  EXPECT_FALSE(c.ok());
  // This one splits, but 99999 is above the largest port, 65535, so ParsePort rejects it.
  c = BlockOn(bound(ctx, "tcp", "127.0.0.1:99999"));
  EXPECT_FALSE(c.ok());
  // None of the refusals so far may have called an adapter.
  EXPECT_TRUE(with_udp_->seen.empty() && tcp_only_->seen.empty());
  // listenPacket through the adapter hands out its packet connection.
  pc = BlockOn(listenPacket(ctx, nullptr, "with-udp", "udp", "127.0.0.1:53", nullptr));
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  (void)(*pc)->Close();  // teardown
  // The list was empty just before, so this entry comes from the listenPacket call above.
  ASSERT_EQ(with_udp_->seen.size(), 1u);
  EXPECT_EQ(with_udp_->seen[0].DstPort, 53);
}

// --- fixed answers, the factory, the system servers ---

TEST(RCodeClient, AnswersWithACopyOfTheQuery) {
  struct Case {
    const char* name;
    int rcode;
  };
  for (const Case& c : {Case{"success", RcodeSuccess}, Case{"format_error", RcodeFormatError},
                        Case{"server_failure", RcodeServerFailure}, Case{"name_error", RcodeNameError},
                        Case{"not_implemented", RcodeNotImplemented}, Case{"refused", RcodeRefused}}) {
    SCOPED_TRACE(c.name);
    Result<ClientPtr> cl = newRCodeClient(c.name);
    ASSERT_TRUE(cl.ok());
    EXPECT_EQ((*cl)->Address(), std::string("rcode://") + c.name);
    EXPECT_TRUE((*cl)->FixedAnswer());
    MsgPtr q = QuestionFor();
    // Goes through the base class's Exchange, which supplies a background context, and so covers
    // that path too.
    Result<MsgPtr> r = BlockOn((*cl)->Exchange(q));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE((*r)->Response);
    EXPECT_EQ((*r)->Rcode, c.rcode);
    EXPECT_EQ((*r)->Id, q->Id);
    EXPECT_EQ((*r)->Question, q->Question);
    EXPECT_TRUE((*r)->Answer.empty());
    EXPECT_FALSE(q->Response);  // the query is untouched
  }
  // An unknown name must fail when the client is built, not at the first query.
  EXPECT_EQ(newRCodeClient("teapot").error().Message(), "unsupported RCode type: teapot");
}

TEST(Transform, BuildsEachKindInOrder) {
  // Clients are built and their texts read, but no query is sent, so the servers need not exist
  // and host names work without a resolver. A "system" record is left out of the list: its clients
  // would depend on the machine's own files.
  std::vector<NameServer> servers = {Server("", "1.1.1.1:53"), Server("tcp", "[2001:db8::1]:53"),
                                     Server("tcp-tls", "dns.example:853"), Server("rcode", "refused"),
                                     Server("https", "https://dns.example/dns-query"),
                                     Server("quic", "dns.example:853"), Server("dhcp", "eth9")};
  Result<std::vector<ClientPtr>> clients = transform(servers, nullptr);
  ASSERT_TRUE(clients.ok());
  std::vector<std::string> texts;
  for (const auto& c : *clients) texts.push_back(c->Address());
  // A DHCP upstream names its servers only once it has found them.
  EXPECT_EQ(texts, (std::vector<std::string>{"udp://1.1.1.1:53", "tcp://[2001:db8::1]:53", "tls://dns.example:853",
                                             "rcode://refused", "https://dns.example/dns-query",
                                             "dns.example:853", ""}));
}

TEST(SystemServers, ResolvConfAndTheSystemdStub) {
  test::TempDir dir;
  // These addresses appear in none of the resolv.conf cases, so a result shows which of the two
  // files it came from.
  const std::string systemd = dir.Write("systemd.conf", "nameserver 192.0.2.1\nnameserver 2001:db8::53\n");
  struct Case {
    const char* name;
    const char* resolv;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"plain", "# comment\nsearch example\nnameserver 10.0.0.1\n nameserver\t10.0.0.2 \noptions ndots:2\n",
       {"10.0.0.1", "10.0.0.2"}},
      {"duplicates stay, site-local IPv6 and junk go",
       "nameserver 10.0.0.1\nnameserver fec0:0:0:ffff::1\nnameserver 10.0.0.1\nnameserver fe80::1%eth0\n"
       "nameserver bogus\n;nameserver 10.0.0.9\n",
       {"10.0.0.1", "10.0.0.1", "fe80::1%eth0"}},
      {"only the stub", "nameserver 127.0.0.53\noptions edns0 trust-ad\n", {"192.0.2.1", "2001:db8::53"}},
      {"the stub among others", "nameserver 127.0.0.53\nnameserver 10.0.0.1\n", {"127.0.0.53", "10.0.0.1"}},
      {"none", "search example\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("resolv.conf", c.resolv);
    Result<std::vector<std::string>> got = dnsReadConfig(path, systemd);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // The stub alone and no systemd file: the stub is still a server.
  const std::string stub = dir.Write("stub.conf", "nameserver 127.0.0.53\n");
  EXPECT_EQ(*dnsReadConfig(stub, dir.Path() + "/missing"), std::vector<std::string>{"127.0.0.53"});
  // An unreadable main file is an error even though the systemd file is there to read.
  EXPECT_FALSE(dnsReadConfig(dir.Path() + "/missing", systemd).ok());
}

// --- the batch exchange ---

// A client whose exchange is scripted; it can wait for its context to end.
class ScriptedClient final : public dnsClient {
 public:
  // kAnswer replies with the given code, kFail returns the given error, and kWaitForContext acts
  // as a server that never replies, returning only once its context has ended.
  enum class Mode { kAnswer, kFail, kWaitForContext };
  // rcode matters only for kAnswer and err only for kFail, which needs a real error to return.
  ScriptedClient(std::string name, Mode mode, int rcode = RcodeSuccess, Error err = {})
      : name_(std::move(name)), mode_(mode), rcode_(rcode), err_(std::move(err)) {}
  std::string Address() override { return name_; }
  Task<Result<MsgPtr>> ExchangeContext(ContextPtr ctx, MsgPtr m) override {
    ++calls;
    if (mode_ == Mode::kFail) co_return err_;
    if (mode_ == Mode::kWaitForContext) {
      bool ended = co_await ctx->Done();
      // Set before returning, this is how a test learns that the batch really ended this client's
      // context.
      if (ended) saw_cancel = true;
      co_return ctx->Err();
    }
    auto r = std::make_shared<Msg>();
    r->SetReply(*m);
    r->Rcode = rcode_;
    // As in a real reply, only success carries an address; a failure code comes with an empty
    // answer section.
    if (rcode_ == RcodeSuccess) r->Answer.push_back(RR::NewA(m->Question[0].Name, 5, IPAddr::V4(10, 0, 0, 1)));
    co_return r;
  }
  std::atomic<int> calls{0};
  // Atomic because the client may set it on another thread after batchExchange has returned, while
  // a test is polling it.
  std::atomic<bool> saw_cancel{false};

 private:
  std::string name_;
  Mode mode_;
  int rcode_;
  Error err_;
};

using Mode = ScriptedClient::Mode;

TEST(BatchExchange, FirstGoodAnswerWins) {
  // The good client is listed last, so the batch has to pass over an error and a REFUSED answer,
  // and must not wait for the silent client to give up by itself.
  auto bad = std::make_shared<ScriptedClient>("bad", Mode::kFail, 0, Error::New("unreachable"));
  auto refused = std::make_shared<ScriptedClient>("refused", Mode::kAnswer, RcodeRefused);
  auto slow = std::make_shared<ScriptedClient>("slow", Mode::kWaitForContext);
  auto good = std::make_shared<ScriptedClient>("good", Mode::kAnswer);
  BatchResult r = BlockOn(batchExchange(Context::Background(), {bad, refused, slow, good}, QuestionFor()));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.cache);
  EXPECT_EQ(msgToIP(*r.msg), std::vector<IPAddr>{IPAddr::V4(10, 0, 0, 1)});
  // Read without polling, unlike in the fixed-answer test, so the slow client must have noticed
  // before batchExchange returned.
  EXPECT_TRUE(slow->saw_cancel);  // the winner ended the others' context
}

TEST(BatchExchange, FixedAnswerReturnsAtOnceAndCancelsTheRest) {
  auto slow = std::make_shared<ScriptedClient>("slow", Mode::kWaitForContext);
  Result<ClientPtr> refused = newRCodeClient("refused");
  const auto start = Clock::now();
  // The order matters: slow comes first and is already started when the fixed answer ends the
  // batch. Listed after it, slow would not be asked and could not see a cancellation.
  BatchResult r = BlockOn(batchExchange(Context::Background(), {slow, *refused}, QuestionFor()));
  ASSERT_FALSE(r.err);
  EXPECT_FALSE(r.cache);
  EXPECT_EQ(r.msg->Rcode, RcodeRefused);
  EXPECT_LT(Clock::now() - start, resolver::DefaultDNSTimeout);  // did not wait for the slow one
  // Polled for up to 3 s, since the batch returns on this path without waiting for the clients it
  // cancels.
  ASSERT_TRUE(test::WaitUntil([&] { return slow->saw_cancel.load(); }, 3s));
}

TEST(BatchExchange, FailureTexts) {
  struct Case {
    const char* name;
    std::vector<ClientPtr> clients;
    const char* want;
  };
  const Error e1 = Error::New("first cause");
  // Each failing batch has a single client, so which error comes first is certain. With no clients
  // there is no first error, and the text stops after the general part.
  const Case cases[] = {
      {"servfail", {std::make_shared<ScriptedClient>("s", Mode::kAnswer, RcodeServerFailure)},
       "all DNS requests failed, first error: server failure: SERVFAIL"},
      {"refused", {std::make_shared<ScriptedClient>("r", Mode::kAnswer, RcodeRefused)},
       "all DNS requests failed, first error: server failure: REFUSED"},
      {"client error", {std::make_shared<ScriptedClient>("a", Mode::kFail, 0, e1)},
       "all DNS requests failed, first error: first cause"},
      {"no clients", {}, "all DNS requests failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchResult r = BlockOn(batchExchange(Context::Background(), c.clients, QuestionFor()));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), c.want);
    EXPECT_TRUE(r.err.Is(ErrAllFailed));
    EXPECT_EQ(r.msg, nullptr);
  }
  // The text alone would not prove this: the cause must be wrapped as an error, not just printed
  // into the message.
  BatchResult r = BlockOn(batchExchange(
      Context::Background(), {std::make_shared<ScriptedClient>("a", Mode::kFail, 0, e1)}, QuestionFor()));
  EXPECT_TRUE(r.err.Is(e1));  // both errors stay matchable
}

TEST(BatchExchange, CallerContextEndsTheBatch) {
  auto slow = std::make_shared<ScriptedClient>("slow", Mode::kWaitForContext);
  // The caller's 100 ms limit has to reach the client through the picker's context, which carries
  // its own timeout.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  BatchResult r = BlockOn(batchExchange(ctx, {slow}, QuestionFor()));
  ASSERT_TRUE(r.err);
  // The slow client returns its context's error, and batchExchange wraps that as the first error,
  // so the caller's deadline can still be matched in the result.
  EXPECT_TRUE(r.err.Is(ErrContextDeadlineExceeded)) << r.err.Message();
  cancel();
}

}  // namespace
}  // namespace core::dns
