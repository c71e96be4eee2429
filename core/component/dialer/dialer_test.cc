#include "core/component/dialer/dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/component/iface/iface.h"
#include "core/testing/fake_clock.h"
#include "core/testing/require.h"
#include "core/testing/script_conn.h"

namespace core::dialer {
namespace {

using namespace std::chrono_literals;

// A NetDialer whose attempts succeed or fail after a delay per address on a
// fake clock, and that records every attempt with its start time.
class FakeNetDialer : public NetDialer {
 public:
  test::FakeClockPtr clock = std::make_shared<test::FakeClock>();
  struct Plan {
    std::chrono::milliseconds delay;
    bool ok;
  };
  std::map<std::string, Plan> plans;  // by address text; missing: fail at once

  Task<Result<net::ConnPtr>> DialContext(ContextPtr, std::string network, std::string address) override {
    Executor ex = co_await asio::this_coro::executor;
    {
      std::lock_guard lk(mu);
      calls.push_back({network, address, clock->Monotonic()});
    }
    auto it = plans.find(address);
    if (it == plans.end()) co_return Error::New("refused " + address);
    co_await clock->Sleep(it->second.delay);
    if (!it->second.ok) co_return Error::New("refused " + address);
    auto c = test::ScriptConn::New(ex);
    c->Addresses({}, net::Addr::Tcp(*AddrPort::Parse(address)));
    std::lock_guard lk(mu);
    made.push_back(c);
    co_return net::ConnPtr(c);
  }

  struct Call {
    std::string network, address;
    TimeSource::MonoTime at;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::vector<std::shared_ptr<test::ScriptConn>> made;

  std::shared_ptr<test::ScriptConn> Made(const std::string& address) {
    std::lock_guard lk(mu);
    for (auto& c : made) {
      if (c->RemoteAddr().String() == address) return c;
    }
    return nullptr;
  }
};

class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::pair<std::string, resolver::HostValue>> entries;
    auto ips = [](std::initializer_list<const char*> t) {
      std::vector<IPAddr> v;
      for (auto* s : t) v.push_back(IPAddr::ParseOrUnset(s));
      return *resolver::NewHostValueByIPs(v);
    };
    resolver::DefaultHosts.Store(*resolver::NewHosts({
        {"dual.test", ips({"10.0.0.1", "fd00::1"})},
        {"v4.test", ips({"10.0.0.1", "10.0.0.2"})},
        {"loop.test", ips({"127.0.0.1", "::1"})},
    }));
    resolver::DisableIPv6.Store(false);
    // Started here, so that the threads' start-up is not part of a timed dial.
    Runtime::Default();
  }
  void TearDown() override {
    resolver::DefaultHosts.Store(resolver::Hosts());
    resolver::DisableIPv6.Store(true);
    SetTcpConcurrent(false);
  }

  // Dials through nd on a private io_context, with nd's fake clock for both
  // the attempts and the preference tick; reports the result and how much
  // fake time it took. Attempts still running afterwards stay on io.
  static std::pair<Result<net::ConnPtr>, TimeSource::Duration> Timed(asio::io_context& io, FakeNetDialer& nd,
                                                                     std::string network, std::string address,
                                                                     std::vector<Option> opts) {
    opts.insert(opts.begin(), {WithNetDialer(std::shared_ptr<FakeNetDialer>(&nd, [](auto*) {})), WithClock(nd.clock)});
    std::optional<Result<net::ConnPtr>> r;
    const auto start = nd.clock->Monotonic();
    TimeSource::Duration took{};
    asio::co_spawn(io, [&]() -> Task<void> {
      r = co_await DialContext(Context::Background(), network, address, opts);
      took = nd.clock->Monotonic() - start;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    EXPECT_TRUE(test::RunWithClock(io, *nd.clock, [&] { return r.has_value(); })) << "the dial never ended";
    if (!r) return {Error::New("no result"), took};
    return {*r, took};
  }
  // A dial on real sockets, on the default runtime.
  static Result<net::ConnPtr> Dial(std::string network, std::string address, std::vector<Option> opts) {
    return BlockOn(DialContext(Context::Background(), std::move(network), std::move(address), std::move(opts)));
  }
};

TEST_F(DialerTest, DualStackRace) {
  struct Case {
    const char* name;
    int prefer;
    FakeNetDialer::Plan v4, v6;
    const char* winner;  // remote address of the result
    std::chrono::milliseconds took;  // exact: the clock is fake
    const char* closed;  // the loser that must end closed ("" none)
  } cases[] = {
      {"preferred v6 before the tick", 6, {50ms, true}, {200ms, true}, "[fd00::1]:80", 200ms, "10.0.0.1:80"},
      {"preferred v6 after the tick", 6, {50ms, true}, {450ms, true}, "10.0.0.1:80", kFallbackTick, "[fd00::1]:80"},
      {"preferred v6 fails", 6, {50ms, true}, {100ms, false}, "10.0.0.1:80", 100ms, ""},
      // The tick repeats: a fallback that arrives after the first one waits for the next.
      {"fallback after the first tick", 6, {350ms, true}, {700ms, true}, "10.0.0.1:80", 2 * kFallbackTick,
       "[fd00::1]:80"},
      {"no preference: first wins", 0, {150ms, true}, {20ms, true}, "[fd00::1]:80", 20ms, "10.0.0.1:80"},
      {"preferred v4 first", 4, {20ms, true}, {10ms, true}, "10.0.0.1:80", 20ms, "[fd00::1]:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNetDialer nd;  // outlives io and the attempts left on it
    asio::io_context io;
    nd.plans = {{"10.0.0.1:80", c.v4}, {"[fd00::1]:80", c.v6}};
    std::vector<Option> opts;
    if (c.prefer) opts.push_back(WithPreferredStack(c.prefer));
    auto [r, took] = Timed(io, nd, "tcp", "dual.test:80", opts);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->RemoteAddr().String(), c.winner);
    EXPECT_EQ(took, c.took);
    if (*c.closed) {
      // The loser may still be on its way: it is closed when it arrives.
      EXPECT_TRUE(test::RunWithClock(io, *nd.clock, [&] {
        auto loser = nd.Made(c.closed);
        return loser && loser->Closed();
      }));
    }
    EXPECT_FALSE(std::static_pointer_cast<test::ScriptConn>(*r)->Closed());
  }
}

TEST_F(DialerTest, SingleFamilyHasNoExtraLatency) {
  FakeNetDialer nd;  // outlives io and the attempts left on it
  asio::io_context io;
  nd.plans = {{"10.0.0.1:80", {30ms, true}}};
  auto [r, took] = Timed(io, nd, "tcp", "10.0.0.1:80", {WithPreferredStack(6)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(took, 30ms);
}

TEST_F(DialerTest, AddressesAndNetworks) {
  struct Case {
    const char* network;
    const char* address;
    std::vector<Option> opts;
    std::vector<std::string> want_calls;  // "network address" in order
    const char* want_err;  // substring, "" = success
  } cases[] = {
      {"tcp", "::ffff:10.0.0.1:80", {}, {}, "too many colons"},
      {"tcp", "[::ffff:10.0.0.1]:80", {}, {"tcp 10.0.0.1:80"}, ""},
      {"tcp", "[2001:db8::1]:443", {}, {"tcp [2001:db8::1]:443"}, "connect failed: refused [2001:db8::1]:443"},
      {"tcp6", "dual.test:80", {WithOnlySingleStack(true)}, {"tcp4 10.0.0.1:80"}, ""},
      {"udp", "dual.test:53", {WithOnlySingleStack(false)}, {"udp6 [fd00::1]:53"}, "refused"},
      {"tcp4", "v4.test:81", {}, {"tcp4 10.0.0.1:81", "tcp4 10.0.0.2:81"}, "refused 10.0.0.1:81\nrefused 10.0.0.2:81"},
      {"tcp4", "v4.test:80", {}, {"tcp4 10.0.0.1:80"}, ""},  // the first success ends a serial dial
      {"sctp", "dual.test:80", {}, {}, "invalided network stack"},
      {"tcp4", "[fd00::1]:80", {}, {}, "dns resolve failed: ip version error"},
      {"tcp", "missing-port", {}, {}, "missing port"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    FakeNetDialer nd;  // outlives io and the attempts left on it
    asio::io_context io;
    nd.plans = {{"10.0.0.1:80", {0ms, true}}};
    auto [r, took] = Timed(io, nd, c.network, c.address, c.opts);
    if (*c.want_err) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().Message().find(c.want_err), std::string::npos) << r.error().Message();
    } else {
      EXPECT_TRUE(r.ok()) << r.error().Message();
    }
    std::vector<std::string> calls;
    for (auto& call : nd.calls) calls.push_back(call.network + " " + call.address);
    EXPECT_EQ(calls, c.want_calls);
  }
  auto e = BlockOn(DialContext(Context::Background(), "sctp", "1.2.3.4:1", {})).error();
  EXPECT_TRUE(e.Is(ErrInvalidNetwork));
}

TEST_F(DialerTest, ConcurrentModeDialsAllAddressesAtOnce) {
  SetTcpConcurrent(true);
  FakeNetDialer nd;  // outlives io and the attempts left on it
  asio::io_context io;
  nd.plans = {{"10.0.0.1:80", {100ms, false}}, {"[fd00::1]:80", {100ms, true}}};
  auto [r, took] = Timed(io, nd, "tcp", "dual.test:80", {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(nd.calls.size(), 2u);
  EXPECT_EQ(nd.calls[1].at, nd.calls[0].at);
  EXPECT_EQ(took, 100ms);
}

TEST_F(DialerTest, TfoReturnsFirstAddressAtOnce) {
  // Nothing listens: the lazy connection is handed out before any packet.
  auto r = Dial("tcp4", "loop.test:1", {WithTFO(true)});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(net::NeedHandshake(*r));
  EXPECT_FALSE((*r)->RemoteAddr().IsValid());
  (void)(*r)->Close();  // teardown
}

// Real sockets on loopback: 127.0.0.1 listens, ::1 refuses.
TEST_F(DialerTest, LoopbackRaceFallsBackWhenPreferredFamilyRefuses) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(acc.local_endpoint().port());
  boost::system::error_code ec;
  asio::ip::tcp::acceptor v6(io);
  v6.open(asio::ip::tcp::v6(), ec);
  REQUIRE_ENV(!ec, "IPv6 on loopback");
  auto r = Dial("tcp", "loop.test:" + port, {WithPreferredStack(6)});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->RemoteAddr().String(), "127.0.0.1:" + port);
  (void)(*r)->Close();  // teardown

  acc.close();
  auto fail = Dial("tcp", "loop.test:" + port, {WithPreferredStack(6)});
  ASSERT_FALSE(fail.ok());
  // The primary (IPv6) racer's failure comes first.
  const std::string msg = fail.error().Message();
  EXPECT_TRUE(msg.starts_with("connect failed: dial tcp6 [::1]:" + port)) << msg;
  EXPECT_NE(msg.find("\nconnect failed: dial tcp4 127.0.0.1:" + port), std::string::npos) << msg;
}

TEST_F(DialerTest, DialedTcpConnectionsHaveNoDelay) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  struct Case {
    const char* name;
    std::vector<Option> opts;
  } cases[] = {{"plain", {}}, {"tfo", {WithTFO(true)}}};
  for (auto& c : cases) {
    auto r = Dial("tcp", addr, c.opts);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    net::ConnPtr conn = *r;
    // A lazy connection has its socket only after the first write.
    const uint8_t hello[] = {'h', 'i'};
    IoResult w = BlockOn(conn->Write(hello));
    ASSERT_FALSE(w.err) << c.name << ": " << w.err.Message();
    while (conn->Upstream()) conn = conn->Upstream();
    const int fd = conn->NativeHandle();
    ASSERT_GE(fd, 0) << c.name;
    int on = 0;
    socklen_t len = sizeof(on);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0) << c.name;
    EXPECT_NE(on, 0) << c.name;
    (void)(*r)->Close();  // teardown
    asio::ip::tcp::socket server(io);
    acc.accept(server);
  }
}

TEST_F(DialerTest, DialerKeepsItsDefaults) {
  DefaultInterface.Store("");
  auto d = NewDialer({});
  DefaultInterface.Store("no-such-iface0");
  EXPECT_EQ(applyOptions({}).interfaceName, "no-such-iface0");
  EXPECT_EQ(applyOptions({WithInterface("")}).interfaceName, "");
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  auto r = BlockOn(d->DialContext(Context::Background(), "tcp", addr));
  EXPECT_TRUE(r.ok()) << r.error().Message();
  // A fresh dial picks up the new default and fails to find the interface.
  auto bad = BlockOn(DialContext(Context::Background(), "tcp", addr, {}));
  EXPECT_TRUE(bad.error().Is(iface::ErrIfaceNotFound)) << bad.error().Message();
  DefaultInterface.Store("");
}

TEST_F(DialerTest, ListenPacketOfDialerSkipsBindingForLoopbackPeers) {
  auto d = NewDialer({WithInterface("no-such-iface0")});
  auto lo = BlockOn(d->ListenPacket(Context::Background(), "udp", "127.0.0.1:0", *AddrPort::Parse("127.0.0.1:53")));
  ASSERT_TRUE(lo.ok()) << lo.error().Message();
  (void)(*lo)->Close();  // teardown
  auto other = BlockOn(d->ListenPacket(Context::Background(), "udp", "", *AddrPort::Parse("192.0.2.1:53")));
  EXPECT_TRUE(other.error().Is(iface::ErrIfaceNotFound));
}

}  // namespace
}  // namespace core::dialer
