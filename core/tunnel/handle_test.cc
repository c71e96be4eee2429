// The tunnel's TCP and UDP handling end to end: connections go through the
// TCP queue to real loopback servers through a test proxy; datagrams through
// the UDP queue into flows over scripted packet connections.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

#include "core/common/net/tcp_conn.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/flow_key.h"
#include "core/context/conn_context.h"
#include "core/log/log.h"
#include "core/testing/fake_clock.h"
#include "core/testing/fakes.h"
#include "core/testing/loopback.h"
#include "core/testing/script_conn.h"
#include "core/testing/wait.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/tunnel.h"

namespace core::tunnel {
namespace {

using constant::Metadata;
using constant::MetadataPtr;
using namespace std::chrono_literals;

// Runs one io_context on a thread of its own, so a test can block in its thread while coroutines
// progress here. The members are initialised in order: the thread comes last because it uses ctx
// at once and needs the guard in place.
struct HandleWorker {
  asio::io_context ctx;
  // Counts as outstanding work. Without it run() could return on an idle context before the test
  // has posted anything, and later coroutines would not run.
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::thread thread{[this] { ctx.run(); }};
  ~HandleWorker() {
    // The guard has to go before the join, or run() would not return and the join would hang.
    // Other pending work on ctx also holds the join back, so whatever uses the worker must be
    // closed first.
    guard.reset();
    thread.join();
  }
  Executor Ex() { return ctx.get_executor(); }
};

// Lines logged while it lives, at every level.
class HandleLogs {
 public:
  // Logs are read by polling: lines queue up in the subscription until a call to Lines() moves
  // them into lines_. Tests create this before they trigger the traffic whose lines they expect.
  HandleLogs() : sub_(*log::LogStream().Subscribe()) {}
  ~HandleLogs() { log::LogStream().UnSubscribe(sub_); }
  // Takes what arrived so far and keeps it.
  const std::vector<std::string>& Lines() {
    while (auto e = sub_->TryNext()) lines_.push_back(e->Payload);
    // The reference stays good while the object lives, but a later call to Lines(), Count() or
    // Has() may append and so invalidate iterators into it.
    return lines_;
  }
  // Counts over everything kept so far, not just what is new, so it can be polled until a total is
  // reached. rfind with position 0 tests the start of the line and nothing further in.
  size_t Count(std::string_view prefix) {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  // Compares the whole line, unlike Count(), so extra text at the end makes it fail.
  bool Has(const std::string& line) {
    const auto& l = Lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

 private:
  observable::Subscription<log::Event> sub_;
  std::vector<std::string> lines_;
};

// A proxied stream over a real connection. With a handshake, the first write
// goes out behind the header "HDR|", as a proxy protocol sends its request
// with the first client bytes.
class HeaderStream final : public test::ConnOver {
 public:
  HeaderStream(net::ConnPtr up, bool handshake, constant::Chain chain, Error failWrite)
      : ConnOver(std::move(up), std::move(chain)), handshake_(handshake), fail_write_(std::move(failWrite)) {}
  // Takes one of three paths: fail with the configured error, send the header together with the
  // first bytes, or pass the bytes straight through.
  Task<IoResult> Write(std::span<const uint8_t> p) override {
    {
      // Records the attempt before its outcome is known, so failed and empty writes show up in
      // Writes() too. The scope ends before the first co_await, so the mutex is not held while the
      // coroutine is suspended.
      std::lock_guard lk(mu_);
      writes_.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
    }
    // A set fail_write_ fails each write and leaves sent_header_ false, so NeedHandshake() goes on
    // reporting true for a handshaking stream.
    if (fail_write_) co_return IoResult{0, fail_write_};
    if (handshake_ && !sent_header_) {
      sent_header_ = true;
      // Header and payload are joined into one buffer and passed to a single write. The string
      // lives in the coroutine frame, so the span into it stays valid across the co_await.
      std::string b = "HDR|" + std::string(reinterpret_cast<const char*>(p.data()), p.size());
      IoResult w = co_await up_->Write({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
      // Reports the caller's bytes without the header: a first write of "hello" hands 9 bytes to
      // the connection below and returns 5, and an empty one hands over 4 and returns 0. On an
      // error the count is 0.
      co_return IoResult{w.err ? 0 : p.size(), w.err};
    }
    co_return co_await up_->Write(p);
  }
  // Three answers: no value for a stream without a handshake, true while the header is still to be
  // sent, false afterwards.
  std::optional<bool> NeedHandshake() const override {
    if (!handshake_) return std::nullopt;
    return !sent_header_;
  }

  std::vector<std::string> Writes() const {
    // Returns a copy made under the lock, because the test thread reads while the worker thread
    // may be writing.
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  bool handshake_;
  Error fail_write_;
  bool sent_header_ = false;
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// A proxied packet connection over a scripted one; remembers the last read
// deadline it was given.
class ScriptedFlow final : public test::PacketConnOver {
 public:
  // The parameter is copied into the base and then moved into the member of the same name, so both
  // share one scripted connection. Tests use the member to inject replies and look at what was
  // sent.
  explicit ScriptedFlow(std::shared_ptr<test::ScriptPacketConn> up)
      : PacketConnOver(up, constant::Chain{"relay"}), up(std::move(up)) {}
  Error SetReadDeadline(net::Deadline t) override {
    // Kept in an atomic because the test thread loads it while the worker sets it. The call is
    // still forwarded, so the scripted connection sees the deadline as well.
    deadline.store(t);
    return PacketConnOver::SetReadDeadline(t);
  }
  std::shared_ptr<test::ScriptPacketConn> up;
  std::atomic<net::Deadline> deadline{};
};

// Dials metadata's DstIP:DstPort over TCP, failing the first failFirst times.
class HandleProxy final : public test::FakeProxy {
 public:
  explicit HandleProxy(std::string name = "relay") : FakeProxy(std::move(name)) {}
  bool handshake = false;
  // Compared with both the dial and the listen counter, which run separately. Tests set it, like
  // the other plain fields here, before they send anything.
  int failFirst = 0;
  constant::Chain chain = {"relay"};
  Error failWrite;
  std::shared_ptr<ScriptedFlow> flow;  // what ListenPacketContext hands out
  std::atomic<int> dials{0}, listens{0};
  std::mutex mu;
  std::shared_ptr<HeaderStream> last;
  Metadata lastMeta;

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr, MetadataPtr m, std::vector<dialer::Option>) override {
    {
      std::lock_guard lk(mu);
      // Stored before any of the failure returns, so LastMeta() also shows what a refused attempt
      // was asked to dial.
      lastMeta = *m;
    }
    // The counter is raised first: with failFirst = 9, calls 1 to 9 are refused and the tenth goes
    // on.
    if (++dials <= failFirst) co_return Error::New("refused");
    // No name is resolved here. Metadata that still carries just a host name fails, so a test that
    // uses names needs the tunnel to fill in DstIP beforehand.
    if (!m->DstIP.IsValid()) co_return Error::New("no address");
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect({asio::ip::make_address(m->DstIP.String()), m->DstPort},
                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::FromCode(ec);
    auto stream = std::make_shared<HeaderStream>(net::TcpConn::New(std::move(s)), handshake, chain, failWrite);
    {
      std::lock_guard lk(mu);
      last = stream;
    }
    co_return constant::ConnPtr(stream);
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr, MetadataPtr m,
                                                            std::vector<dialer::Option>) override {
    {
      std::lock_guard lk(mu);
      lastMeta = *m;
    }
    if (++listens <= failFirst) co_return Error::New("refused");
    // Hands out whatever flow currently points to, the same object on repeated calls. A test that
    // wants a second, separate flow must replace it before the next listen.
    co_return constant::PacketConnPtr(flow);
  }
  std::shared_ptr<HeaderStream> Last() {
    std::lock_guard lk(mu);
    return last;
  }
  Metadata LastMeta() {
    std::lock_guard lk(mu);
    return lastMeta;
  }
};

// Matches all metadata and routes it to "relay". The payload has no part in matching; it is there
// to show up in the decision line of the log.
class HandleRule final : public constant::Rule {
 public:
  explicit HandleRule(std::string payload) : payload_(std::move(payload)) {}
  std::string Adapter() const override { return "relay"; }
  std::pair<bool, std::string> Match(const Metadata&) const override { return {true, "relay"}; }
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::Domain; }
  bool ShouldFindProcess() const override { return false; }
  bool ShouldResolveIP() const override { return false; }

 private:
  std::string payload_;
};

// A loopback server that may greet first and records what it receives.
class RecordingServer {
 public:
  // The handler holds its own reference to the state, and all connections to one server append to
  // the same string. The banner goes out before the first read, so a client can get it without
  // having sent anything.
  explicit RecordingServer(std::string banner = "")
      : state_(std::make_shared<State>()),
        server_([st = state_, banner](net::ConnPtr c) -> Task<void> {
          if (!banner.empty()) (void)co_await c->Write({reinterpret_cast<const uint8_t*>(banner.data()), banner.size()});
          std::vector<uint8_t> buf(4096);
          for (;;) {
            IoResult r = co_await c->Read(buf);
            {
              // Appends r.n bytes before looking at the error, so data that arrives together with
              // the end of the stream is kept. The lock is released before the next read suspends.
              std::lock_guard lk(st->mu);
              st->got.append(reinterpret_cast<const char*>(buf.data()), r.n);
            }
            if (r.err) break;
          }
          (void)c->Close();  // done
        }) {}
  uint16_t Port() const { return server_.Port(); }
  std::string Got() const {
    std::lock_guard lk(state_->mu);
    return state_->got;
  }

 private:
  struct State {
    std::mutex mu;
    std::string got;
  };
  std::shared_ptr<State> state_;
  test::AcceptServer server_;
};

// The resolver settings are process-wide and would leak into later tests. This puts back empty
// defaults rather than the earlier values. Tests declare it before the rig, so it runs after the
// tunnel has been closed.
struct HostsGuard {
  ~HostsGuard() {
    resolver::DefaultHosts.Store(resolver::Hosts());
    resolver::DefaultResolver.Store(nullptr);
    resolver::DefaultHostMapper.Store(nullptr);
  }
};

// A running tunnel with its own handling, a proxy "relay" and a fake clock
// for the dial back-off.
struct Rig {
  // Declaration order matters: the worker comes first and is therefore destroyed last, after the
  // manager and the tunnel that run on its executor. The tunnel follows the manager because it is
  // given a raw pointer to it.
  HandleWorker worker;
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
  statistic::Manager manager{nullptr, worker.Ex()};
  std::shared_ptr<HandleProxy> proxy = std::make_shared<HandleProxy>();
  std::unique_ptr<Tunnel> tunnel;

  Rig() {
    Tunnel::Options o;
    o.udp_workers = 1;
    o.executor = worker.Ex();
    o.ownHandlers = true;
    o.clock = clock;
    o.manager = &manager;
    tunnel = std::make_unique<Tunnel>(std::move(o));
    tunnel->UpdateProxies({{"relay", proxy}}, {});
    tunnel->OnRunning();
  }
  ~Rig() {
    // Both closes are coroutines that need the worker thread, so they run here, before the members
    // are destroyed. The tunnel goes first, while the manager it points to is still open.
    BlockOn(worker.Ex(), tunnel->Close());
    BlockOn(worker.Ex(), manager.Close());
  }

  static MetadataPtr Meta(uint16_t port, std::string host = "") {
    auto m = std::make_shared<Metadata>();
    m->Type = constant::Type::Socks5;
    m->SrcIP = IPAddr::V4(127, 0, 0, 1);
    m->SrcPort = 5555;
    // Has to test host before the next line moves from it.
    if (host.empty()) m->DstIP = IPAddr::V4(127, 0, 0, 1);
    m->Host = std::move(host);
    m->DstPort = port;
    return m;
  }

  // Hands the server side of a loopback pair to the tunnel; returns the
  // client's side.
  net::ConnPtr Send(MetadataPtr m, std::string early = "") {
    auto [inbound, client] = test::TcpPair(worker.ctx);
    // Written before the tunnel gets the connection, so that the bytes are there for its first
    // look at the client.
    if (!early.empty()) Write(client, early);
    auto ctx = context::NewConnContext(inbound, std::move(m));
    BlockOn(worker.Ex(), tunnel->TCPIn()->Send(ctx));
    return client;
  }

  // The coroutine lambda captures nothing and takes its arguments by value, so its frame owns the
  // connection and the string for as long as the write runs.
  void Write(const net::ConnPtr& c, std::string s) {
    IoResult w = BlockOn(worker.Ex(), [](net::ConnPtr c, std::string s) -> Task<IoResult> {
      co_return co_await c->Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    }(c, std::move(s)));
    // A failed ASSERT leaves this helper but not the calling test, which carries on with the
    // failure recorded.
    ASSERT_FALSE(w.err);
  }

  // Reads until want bytes or an error; bounded by a deadline.
  std::string Read(const net::ConnPtr& c, size_t want) {
    return BlockOn(worker.Ex(), [](net::ConnPtr c, size_t want) -> Task<std::string> {
      (void)c->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
      std::string out;
      std::vector<uint8_t> buf(4096);
      // Whole chunks are appended, so the result can be longer than want. End of stream, another
      // error and the deadline all end the loop alike and return what has arrived; with nothing
      // received that is the empty string tests compare with.
      while (out.size() < want) {
        IoResult r = co_await c->Read(buf);
        out.append(reinterpret_cast<const char*>(buf.data()), r.n);
        if (r.err) break;
      }
      co_return out;
    }(c, want));
  }

  size_t Trackers() const {
    size_t n = 0;
    // Returning true asks Range to go on to the next tracker.
    manager.Range([&](const statistic::TrackerPtr&) {
      ++n;
      return true;
    });
    return n;
  }
  // Sums the trackers still registered, so a test has to read it while its connection is open.
  int64_t Upload() const {
    int64_t n = 0;
    manager.Range([&](const statistic::TrackerPtr& t) {
      n += t->Info().UploadTotal.load();
      return true;
    });
    return n;
  }
};

// --- TCP ---

TEST(HandleTCP, ServerFirstPeerThroughHandshakingProxy) {
  RecordingServer server("BANNER\n");
  Rig rig;
  rig.proxy->handshake = true;
  auto m = Rig::Meta(server.Port());
  // Names the proxy directly, so these tests need neither rules nor a mode.
  m->SpecialProxy = "relay";
  net::ConnPtr client = rig.Send(m);
  // Nothing from the client: after the peek gives up the proxy sends its
  // header with an empty first write, and the greeting comes back.
  EXPECT_EQ(rig.Read(client, 7), "BANNER\n");
  // The server sends its banner before it reads, so the greeting can reach the client before the
  // header has been recorded; hence the wait.
  ASSERT_TRUE(test::WaitUntil([&] { return server.Got() == "HDR|"; })) << server.Got();
  ASSERT_TRUE(rig.proxy->Last());
  EXPECT_EQ(rig.proxy->Last()->Writes(), std::vector<std::string>{""});
  rig.Write(client, "ping");
  ASSERT_TRUE(test::WaitUntil([&] { return server.Got() == "HDR|ping"; })) << server.Got();
  (void)client->Close();  // the relay ends with it
  ASSERT_TRUE(test::WaitUntil([&] { return rig.Trackers() == 0; }));
}

// The expected upload of 9 is 5 bytes of "hello" plus 4 of "more". The 4 header bytes stay out of
// it, since the stream reports just the caller's bytes.
TEST(HandleTCP, ClientBytesLeaveWithTheHandshakeOnce) {
  for (bool handshake : {true, false}) {
    SCOPED_TRACE(handshake ? "handshake" : "no handshake");
    RecordingServer server;
    Rig rig;
    rig.proxy->handshake = handshake;
    auto m = Rig::Meta(server.Port());
    m->SpecialProxy = "relay";
    net::ConnPtr client = rig.Send(m, "hello");
    const std::string hdr = handshake ? "HDR|" : "";
    ASSERT_TRUE(test::WaitUntil([&] { return server.Got() == hdr + "hello"; })) << server.Got();
    rig.Write(client, "more");
    ASSERT_TRUE(test::WaitUntil([&] { return server.Got() == hdr + "hellomore"; })) << server.Got();
    if (handshake) {
      // One write carried the buffered bytes; the relay did not send them again.
      auto writes = rig.proxy->Last()->Writes();
      ASSERT_FALSE(writes.empty());
      EXPECT_EQ(writes.front(), "hello");
    }
    // Counted once: sent early (initial upload) plus what the relay moved.
    ASSERT_TRUE(test::WaitUntil([&] { return rig.Upload() == 9; })) << rig.Upload();
    (void)client->Close();  // ends the relay
    ASSERT_TRUE(test::WaitUntil([&] { return rig.Trackers() == 0; }));
  }
}

// Nine refusals and then a success, with the waits driven by the fake clock so that no real time
// has to pass.
TEST(HandleTCP, RetriesWithBackOffThenRelays) {
  RecordingServer server("hi");
  Rig rig;
  HandleLogs logs;
  rig.proxy->failFirst = 9;
  auto m = Rig::Meta(server.Port());
  m->SpecialProxy = "relay";
  net::ConnPtr client = rig.Send(m);
  for (int k = 0; k < 9; ++k) {
    // Waits until the handler is asleep before the clock moves; advancing earlier would find no
    // sleep to end.
    ASSERT_TRUE(rig.clock->BlockUntilSleepers(1)) << "attempt " << k;
    const auto wait = *rig.clock->NextSleep();
    EXPECT_GE(wait, 10ms) << "attempt " << k;
    // The upper bound doubles per attempt up to one second: 10 ms for k = 0, 640 ms for k = 6, and
    // for k = 7 the 1280 ms are cut to 1 s.
    EXPECT_LE(wait, std::min<std::chrono::nanoseconds>(1s, 10ms * (1 << k))) << "attempt " << k;
    rig.clock->AdvanceToNext();
  }
  EXPECT_EQ(rig.Read(client, 2), "hi");
  const std::string port = std::to_string(server.Port());
  EXPECT_EQ(logs.Count("[TCP] dial relay 127.0.0.1:5555 --> 127.0.0.1:" + port + " error: refused"), 9u);
  EXPECT_TRUE(logs.Has("[TCP] 127.0.0.1:5555 --> 127.0.0.1:" + port + " using relay"));
  EXPECT_EQ(rig.proxy->dials.load(), 10);
  (void)client->Close();  // ends the relay
}

// The loop waits for ten sleeps, so a back-off follows the tenth failed dial as well. The port is
// not contacted, because the proxy refuses before it connects.
TEST(HandleTCP, TenFailuresCloseTheClient) {
  Rig rig;
  HandleLogs logs;
  rig.proxy->failFirst = 100;
  auto m = Rig::Meta(9);
  m->SpecialProxy = "relay";
  net::ConnPtr client = rig.Send(m);
  for (int k = 0; k < 10; ++k) {
    ASSERT_TRUE(rig.clock->BlockUntilSleepers(1)) << "attempt " << k;
    rig.clock->AdvanceToNext();
  }
  EXPECT_EQ(rig.Read(client, 1), "");  // closed
  EXPECT_EQ(rig.proxy->dials.load(), 10);
  EXPECT_EQ(logs.Count("[TCP] dial relay "), 10u);
  // This prefix is how a line for an established connection starts; failed dials begin with "[TCP]
  // dial" instead.
  EXPECT_EQ(logs.Count("[TCP] 127.0.0.1:5555 --> "), 0u);
  EXPECT_EQ(rig.Trackers(), 0u);
}

TEST(RetryDelay, Bounds) {
  // For attempt 0 the lower and upper bounds are both 10 ms, so the random part changes nothing.
  EXPECT_EQ(RetryDelay(0, 0.99), 10ms);
  EXPECT_EQ(RetryDelay(3, 0.0), 10ms);
  EXPECT_EQ(RetryDelay(3, 0.5), 45ms);  // 10 + 0.5 * (80 - 10)
  // The upper bound is 10 ms * 64 = 640 ms, and 10 + 0.999999 * 630 = 639.99937 ms, just below it.
  EXPECT_EQ(RetryDelay(6, 0.999999), std::chrono::nanoseconds(639999370));
  // From attempt 7 on, 10 ms * 128 = 1280 ms exceeds the limit, and the delay is exactly 1 s
  // whatever the random part.
  EXPECT_EQ(RetryDelay(7, 0.99), 1s);
  EXPECT_EQ(RetryDelay(20, 0.5), 1s);
}

TEST(HandleTCP, DecisionLinesAndHosts) {
  HostsGuard hosts_guard;
  RecordingServer server("x");
  Rig rig;
  HandleLogs logs;
  resolver::DefaultHosts.Store(*resolver::NewHosts({{"example.com", *resolver::NewHostValueByIPs({IPAddr::V4(127, 0, 0, 1)})}}));
  const std::string port = std::to_string(server.Port());
  struct Case {
    std::string payload, line;
  };
  // An empty payload also drops the parentheses: "match Domain" instead of "match
  // Domain(example.com)".
  const Case cases[] = {
      {"example.com", "[TCP] 127.0.0.1:5555 --> example.com:" + port + " match Domain(example.com) using relay"},
      {"", "[TCP] 127.0.0.1:5555 --> example.com:" + port + " match Domain using relay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    rig.tunnel->UpdateRules({std::make_shared<HandleRule>(c.payload)}, {}, {});
    net::ConnPtr client = rig.Send(Rig::Meta(server.Port(), "example.com"));
    // Reading the greeting first means the relay is under way, so the decision line can be checked
    // without waiting.
    EXPECT_EQ(rig.Read(client, 1), "x");
    EXPECT_TRUE(logs.Has(c.line));
    // The proxy dialled the hosts address; the log kept the name.
    const Metadata dialled = rig.proxy->LastMeta();
    EXPECT_EQ(dialled.Host, "");
    EXPECT_EQ(dialled.DstIP, IPAddr::V4(127, 0, 0, 1));
    (void)client->Close();  // ends the relay
  }
  // Modes without a rule.
  rig.tunnel->UpdateRules({}, {}, {});
  // All three names lead to the same proxy object, so each mode reaches the server and just the
  // log line tells which name was chosen.
  rig.tunnel->UpdateProxies({{"relay", rig.proxy}, {"DIRECT", rig.proxy}, {"GLOBAL", rig.proxy}}, {});
  const std::pair<TunnelMode, std::string> modes[] = {
      {TunnelMode::Rule, "doesn't match any rule using DIRECT"},
      {TunnelMode::Global, "using GLOBAL"},
      {TunnelMode::Direct, "using DIRECT"},
  };
  for (const auto& [mode, tail] : modes) {
    rig.tunnel->SetMode(mode);
    net::ConnPtr client = rig.Send(Rig::Meta(server.Port()));
    EXPECT_EQ(rig.Read(client, 1), "x");
    EXPECT_TRUE(logs.Has("[TCP] 127.0.0.1:5555 --> 127.0.0.1:" + port + " " + tail)) << tail;
    (void)client->Close();  // ends the relay
  }
}

TEST(HandleTCP, HostsAddressInFakeRangeChangesNothing) {
  HostsGuard hosts_guard;
  Rig rig;
  resolver::DefaultHosts.Store(*resolver::NewHosts({{"example.com", *resolver::NewHostValueByIPs({IPAddr::V4(198, 18, 0, 9)})}}));
  rig.tunnel->SetFakeIPRange(*IPPrefix::Parse("198.18.0.0/16"));
  // Refuses every dial of this test, so the handler ends up asleep in its back-off. That sleep
  // shows that the metadata has been recorded.
  rig.proxy->failFirst = 100;
  auto m = Rig::Meta(80, "example.com");
  m->SpecialProxy = "relay";
  net::ConnPtr client = rig.Send(m);
  ASSERT_TRUE(rig.clock->BlockUntilSleepers(1));
  const Metadata dialled = rig.proxy->LastMeta();
  EXPECT_EQ(dialled.Host, "example.com");
  EXPECT_FALSE(dialled.DstIP.IsValid());
  (void)client->Close();  // the handling ends with the tunnel
}

// The early byte "x" makes the handler write at once, and that write fails. With the chain
// "REJECT" the connection still gets its normal line, with no dial error and no second dial.
TEST(HandleTCP, RejectWhoseEarlyWriteFailsIsRelayed) {
  RecordingServer server;
  Rig rig;
  HandleLogs logs;
  rig.proxy->handshake = true;
  rig.proxy->chain = {"REJECT"};
  rig.proxy->failWrite = Error::New("rejected");
  auto m = Rig::Meta(server.Port());
  m->SpecialProxy = "relay";
  net::ConnPtr client = rig.Send(m, "x");
  ASSERT_TRUE(test::WaitUntil([&] { return logs.Count("[TCP] 127.0.0.1:5555 --> ") == 1; }));
  EXPECT_EQ(logs.Count("[TCP] dial "), 0u);
  EXPECT_EQ(rig.proxy->dials.load(), 1);
  (void)client->Close();  // ends the relay
}

TEST(HandleTCP, InvalidAndFailingMetadataCloseTheClient) {
  Rig rig;
  HandleLogs logs;
  auto invalid = std::make_shared<Metadata>();
  invalid->Type = constant::Type::Socks5;
  // This metadata has no host and no address, so it is turned away before a proxy is chosen.
  net::ConnPtr a = rig.Send(invalid);
  EXPECT_EQ(rig.Read(a, 1), "");
  auto missing = Rig::Meta(80);
  missing->SpecialProxy = "nope";
  net::ConnPtr b = rig.Send(missing);
  EXPECT_EQ(rig.Read(b, 1), "");
  ASSERT_TRUE(test::WaitUntil([&] { return logs.Count("[Metadata] parse failed: proxy nope not found") == 1; }));
  // The iterator found below points into this vector, so no other call on logs may come between
  // the search and its last use.
  const auto& lines = logs.Lines();
  auto it = std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.rfind("[Metadata] not valid: ", 0) == 0; });
  ASSERT_NE(it, lines.end());
  EXPECT_NE(it->find("NetWork:\"tcp\", Type:\"Socks5\""), std::string::npos) << *it;
  EXPECT_NE(it->find("Host:\"\""), std::string::npos) << *it;
  EXPECT_EQ(rig.proxy->dials.load(), 0);
  // Mode direct without a DIRECT entry: nothing to dial, the client is closed.
  rig.tunnel->SetMode(TunnelMode::Direct);
  // Sent without a SpecialProxy, so the mode decides the route. The rig registers just "relay",
  // which leaves Direct with nothing to pick.
  net::ConnPtr c = rig.Send(Rig::Meta(80));
  EXPECT_EQ(rig.Read(c, 1), "");
  ASSERT_TRUE(test::WaitUntil([&] { return logs.Count("[Metadata] parse failed: no proxy to route to") == 1; }));
}

// --- UDP ---

class HandlePacket final : public constant::PacketAdapter, public constant::UDPPacketFlowKey {
 public:
  // key: the flow the packet names (empty: its source).
  HandlePacket(std::string data, AddrPort src, AddrPort dst, std::string key = "")
      : data_(std::move(data)), src_(src), key_(std::move(key)) {
    // Qualified, because inside this class the plain name Metadata means the method declared
    // below.
    md_ = std::make_shared<constant::Metadata>();
    md_->NetWork = constant::NetWork::UDP;
    md_->Type = constant::Type::Socks5;
    md_->SrcIP = src.Addr();
    md_->SrcPort = src.Port();
    md_->DstIP = dst.Addr();
    md_->DstPort = dst.Port();
    md_->SpecialProxy = "relay";
  }
  std::span<const uint8_t> Data() const override {
    return {reinterpret_cast<const uint8_t*>(data_.data()), data_.size()};
  }
  // Clearing the data invalidates spans obtained from Data() earlier. The count lets tests check
  // that a packet is dropped exactly once.
  void Drop() override {
    data_.clear();
    drops++;
  }
  net::Addr LocalAddr() const override { return net::Addr::Udp(src_); }
  std::string FlowKey() const override { return key_.empty() ? LocalAddr().String() : key_; }
  Task<IoResult> WriteBack(std::span<const uint8_t> b, net::Addr from) override {
    // Holding the lock to the end is fine here, because the coroutine has no co_await and so
    // cannot suspend with it.
    std::lock_guard lk(mu_);
    replies_.push_back({std::string(reinterpret_cast<const char*>(b.data()), b.size()), std::move(from)});
    co_return IoResult{b.size(), {}};
  }
  MetadataPtr Metadata() const override { return md_; }
  std::vector<test::Datagram> Replies() const {
    std::lock_guard lk(mu_);
    return replies_;
  }
  std::atomic<int> drops{0};

 private:
  std::string data_;
  AddrPort src_;
  std::string key_;
  MetadataPtr md_;
  mutable std::mutex mu_;
  std::vector<test::Datagram> replies_;
};

AddrPort AP(std::string_view s) { return *AddrPort::Parse(s); }

struct UDPRig : Rig {
  UDPRig() { NewFlow(); }
  // Changes what the next listen hands out. A flow already in use is unaffected, but tests must
  // keep their own pointer to the old one.
  void NewFlow() { proxy->flow = std::make_shared<ScriptedFlow>(test::ScriptPacketConn::New(worker.Ex())); }
  std::shared_ptr<HandlePacket> Send(std::string data, std::string_view src, std::string_view dst,
                                     std::string key = "") {
    auto p = std::make_shared<HandlePacket>(std::move(data), AP(src), AP(dst), std::move(key));
    // Returns once the packet is queued, not handled, so tests wait for the effects. The packet is
    // returned so that its drops and replies can be checked.
    BlockOn(worker.Ex(), tunnel->UDPIn()->Send(p));
    return p;
  }
};

TEST(HandleUDP, OneFlowPerSourceWhateverTheDestination) {
  UDPRig rig;
  HandleLogs logs;
  auto flow = rig.proxy->flow;
  auto a = rig.Send("one", "10.0.0.1:4000", "192.0.2.1:53");
  auto b = rig.Send("two", "10.0.0.1:4000", "192.0.2.2:5353");
  // Waits for both datagrams before looking at the listen count, so the 1 below covers the second
  // packet as well.
  ASSERT_TRUE(test::WaitUntil([&] { return flow->up->Sent().size() == 2; }));
  const auto sent = flow->up->Sent();
  EXPECT_EQ(sent[0].bytes, "one");
  EXPECT_EQ(sent[0].addr, net::Addr::Udp(AP("192.0.2.1:53")));
  EXPECT_EQ(sent[1].bytes, "two");
  EXPECT_EQ(sent[1].addr, net::Addr::Udp(AP("192.0.2.2:5353")));
  EXPECT_EQ(rig.proxy->listens.load(), 1);
  ASSERT_TRUE(test::WaitUntil([&] { return a->drops == 1 && b->drops == 1; }));
  EXPECT_EQ(logs.Count("[UDP] 10.0.0.1:4000 --> 192.0.2.1:53 using relay"), 1u);
  EXPECT_EQ(rig.Trackers(), 1u);

  // Replies go to the client through the packet that used the flow last.
  flow->up->Receive("re", net::Addr::Udp(AP("192.0.2.2:5353")));
  ASSERT_TRUE(test::WaitUntil([&] { return b->Replies().size() == 1; }));
  EXPECT_EQ(b->Replies()[0].bytes, "re");
  EXPECT_EQ(b->Replies()[0].addr, net::Addr::Udp(AP("192.0.2.2:5353")));
  EXPECT_TRUE(a->Replies().empty());
}

// Datagrams that share a source but name flows of their own (UDP sessions
// multiplexed over one client connection) get a flow each, and each flow's
// replies reach its own session.
TEST(HandleUDP, FlowKeysKeepSessionsOfOneSourceApart) {
  UDPRig rig;
  auto first = rig.proxy->flow;
  auto a = rig.Send("one", "10.0.0.1:4000", "192.0.2.1:53", "10.0.0.1:4000/mux/1");
  // The first flow must be in use before NewFlow() replaces the proxy's pointer, or the first
  // session could be given the second flow.
  ASSERT_TRUE(test::WaitUntil([&] { return first->up->Sent().size() == 1; }));
  rig.NewFlow();
  auto second = rig.proxy->flow;
  auto b = rig.Send("two", "10.0.0.1:4000", "192.0.2.1:53", "10.0.0.1:4000/mux/2");
  ASSERT_TRUE(test::WaitUntil([&] { return second->up->Sent().size() == 1; }));
  EXPECT_EQ(second->up->Sent()[0].bytes, "two");
  EXPECT_EQ(rig.proxy->listens.load(), 2);
  EXPECT_EQ(rig.Trackers(), 2u);

  // Both replies come from the same address, so nothing but the flow they arrive on can tell the
  // sessions apart.
  first->up->Receive("for one", net::Addr::Udp(AP("192.0.2.1:53")));
  second->up->Receive("for two", net::Addr::Udp(AP("192.0.2.1:53")));
  ASSERT_TRUE(test::WaitUntil([&] { return a->Replies().size() == 1 && b->Replies().size() == 1; }));
  EXPECT_EQ(a->Replies()[0].bytes, "for one");
  EXPECT_EQ(b->Replies()[0].bytes, "for two");
}

class HandleEnhancer final : public resolver::Enhancer {
 public:
  bool FakeIPEnabled() const override { return true; }
  // Knows a single fake address, 198.18.0.5. Others in the range count as fake for IsFakeIP() but
  // have no host, so IsExistFakeIP() is false for them.
  std::pair<std::string, bool> FindHostByIP(const IPAddr& ip) const override {
    if (ip == IPAddr::V4(198, 18, 0, 5)) return {"example.com", true};
    return {"", false};
  }
  Error FlushFakeIP() override { return {}; }
  void InsertHostByIP(const IPAddr&, const std::string&) override {}
  bool IsExistFakeIP(const IPAddr& ip) const override { return FindHostByIP(ip).second; }
  bool IsFakeBroadcastIP(const IPAddr&) const override { return false; }
  bool IsFakeIP(const IPAddr& ip) const override { return IPPrefix::Parse("198.18.0.0/16")->Contains(ip); }
  bool MappingEnabled() const override { return true; }
  void StoreFakePoolState() override {}
};

TEST(HandleUDP, RepliesFromTheRealAddressShowTheFakeOne) {
  HostsGuard guard;
  resolver::DefaultHostMapper.Store(std::make_shared<HandleEnhancer>());
  resolver::DefaultResolver.Store(std::make_shared<test::StaticResolver>(
      test::StaticResolver::Names{{"example.com", {IPAddr::V4(203, 0, 113, 7)}}}));
  UDPRig rig;
  auto flow = rig.proxy->flow;
  auto p = rig.Send("q", "10.0.0.1:4000", "198.18.0.5:53");
  ASSERT_TRUE(test::WaitUntil([&] { return flow->up->Sent().size() == 1; }));
  EXPECT_EQ(flow->up->Sent()[0].addr, net::Addr::Udp(AP("203.0.113.7:53")));
  flow->up->Receive("a1", net::Addr::Udp(AP("203.0.113.7:53")));
  flow->up->Receive("a2", net::Addr::Udp(AP("203.0.113.8:53")));
  flow->up->Receive("a3", net::Addr::Udp(AP("[::ffff:203.0.113.7]:53")));
  ASSERT_TRUE(test::WaitUntil([&] { return p->Replies().size() == 3; }));
  const auto r = p->Replies();
  EXPECT_EQ(r[0].addr, net::Addr::Udp(AP("198.18.0.5:53")));
  EXPECT_EQ(r[1].addr, net::Addr::Udp(AP("203.0.113.8:53")));  // another sender keeps its own
  EXPECT_EQ(r[2].addr, net::Addr::Udp(AP("198.18.0.5:53")));   // a mapped address counts as IPv4
}

TEST(HandleUDP, IdleFlowIsClosedAndRemoved) {
  UDPRig rig;
  auto flow = rig.proxy->flow;
  // Taken before the send, so the measured distance cannot come out shorter than the idle period.
  // The upper bound leaves room for a slow run.
  const auto before = std::chrono::steady_clock::now();
  rig.Send("x", "10.0.0.1:4000", "192.0.2.1:53");
  ASSERT_TRUE(test::WaitUntil([&] { return flow->up->Sent().size() == 1 && rig.Trackers() == 1; }));
  // Each packet and reply moves the read deadline one idle period ahead.
  const auto deadline = flow->deadline.load();
  EXPECT_GE(deadline - before, 59s);
  EXPECT_LE(deadline - before, 61s + 10s);
  // Injects the deadline error into the pending read, so the test need not sit through the idle
  // period.
  flow->up->ReadError(ErrDeadlineExceeded);  // the idle period passes
  ASSERT_TRUE(test::WaitUntil([&] { return flow->up->Closed() && rig.Trackers() == 0; }));
  EXPECT_FALSE(rig.tunnel->NatTable()->Get("10.0.0.1:4000").first);
  // The next packet from that source makes a new flow.
  rig.NewFlow();
  rig.Send("y", "10.0.0.1:4000", "192.0.2.1:53");
  // Looks at proxy->flow, the new one; the local flow still points to the closed connection.
  ASSERT_TRUE(test::WaitUntil([&] { return rig.proxy->flow->up->Sent().size() == 1; }));
  EXPECT_EQ(rig.proxy->listens.load(), 2);
}

// The second packet has the same source, so it waits on the set-up the first one started. When the
// attempts run out, both are dropped and the table entry goes too.
TEST(HandleUDP, PacketsWaitingForAFailedSetUpAreDropped) {
  UDPRig rig;
  HandleLogs logs;
  rig.proxy->failFirst = 100;
  auto a = rig.Send("one", "10.0.0.1:4000", "192.0.2.1:53");
  auto b = rig.Send("two", "10.0.0.1:4000", "192.0.2.1:53");
  for (int k = 0; k < kMaxDialAttempts; ++k) {
    ASSERT_TRUE(rig.clock->BlockUntilSleepers(1)) << "attempt " << k;
    rig.clock->AdvanceToNext();
  }
  ASSERT_TRUE(test::WaitUntil([&] { return a->drops == 1 && b->drops == 1; }));
  EXPECT_EQ(rig.proxy->listens.load(), kMaxDialAttempts);  // the second packet dialled nothing
  EXPECT_EQ(logs.Count("[UDP] dial relay 10.0.0.1:4000 --> 192.0.2.1:53 error: refused"),
            static_cast<size_t>(kMaxDialAttempts));
  EXPECT_TRUE(rig.proxy->flow->up->Sent().empty());
  EXPECT_FALSE(rig.tunnel->NatTable()->Get("10.0.0.1:4000").first);
}

}  // namespace
}  // namespace core::tunnel
