/*
 * Tests the manager's rates, totals, resets and snapshots together with the trackers that feed it.
 * Managers run on a fake clock that only the first test advances; elsewhere ticks come from direct
 * Tick calls, if at all, so the figures are predictable. Most trackers sit on a connection with
 * nothing below it, while the relay test uses real loopback sockets. Each test closes its manager
 * before it goes out of scope, because the ticker task holds a pointer to it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/common/net/full_reader.h"
#include "core/common/net/relay.h"
#include "core/common/net/wrapper.h"
#include "core/testing/fake_clock.h"
#include "core/testing/fakes.h"
#include "core/testing/loopback.h"
#include "core/testing/wait.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/statistic/tracker.h"

namespace core::tunnel::statistic {
namespace {

using namespace std::chrono_literals;

// A proxied connection over a plain one: transparent both ways, with a chain
// and a remote destination of its own; counts its Close calls.
class ProxiedConn final : public net::WrapperConnOf<constant::Conn, net::Conn> {
 public:
  // up may be null: then only Close and the addresses may be called.
  explicit ProxiedConn(net::ConnPtr up, net::Addr remote = {})
      : WrapperConnOf(std::move(up)), remote_(std::move(remote)) {}
  // Counts every call, repeated ones included, so a test can see how many closes the tracker
  // forwarded. With nothing below it reports no error.
  Error Close() override {
    closes++;
    return up_ ? up_->Close() : Error();
  }
  net::Addr LocalAddr() const override { return up_ ? up_->LocalAddr() : net::Addr(); }
  // A valid remote_ wins over the address of the connection below; with nothing below, remote_ is
  // returned even when it is not valid.
  net::Addr RemoteAddr() const override { return up_ ? remote_.IsValid() ? remote_ : up_->RemoteAddr() : remote_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain.push_back(a.Name()); }
  constant::Chain Chains() const override { return chain; }
  std::string RemoteDestination() const override { return "server.example"; }

  // The snapshot test expects this name in the "chains" entry.
  constant::Chain chain{"node-1"};
  std::atomic<int> closes{0};

 private:
  net::Addr remote_;
};


std::shared_ptr<ProxiedConn> Unconnected(net::Addr remote) { return std::make_shared<ProxiedConn>(nullptr, remote); }

// Drives the real ticker task through two seconds: the first carries traffic, the second none.
TEST(Manager, RatesFollowTheTicker) {
  auto clock = std::make_shared<test::FakeClock>();
  Manager m(clock);
  EXPECT_EQ(m.Now(), std::make_pair(int64_t{0}, int64_t{0}));  // before the first tick
  m.PushUploaded(1000);
  m.PushDownloaded(7);
  EXPECT_EQ(m.UploadTotal(), 1000);
  // The ticker must be asleep before the clock moves. If it had not yet read its start time, it
  // would do so after the advance, set its first tick for 2 s, and the wait below would fail.
  ASSERT_TRUE(clock->BlockUntilSleepers(1));
  clock->Advance(1s);
  // The tick runs on a worker of the default runtime, so its effect has to be waited for.
  ASSERT_TRUE(test::WaitUntil([&] { return m.Now().first == 1000; }));
  EXPECT_EQ(m.Now().second, 7);
  ASSERT_TRUE(clock->BlockUntilSleepers(1));
  clock->Advance(1s);
  // The second tick finds the current second empty and sets the rate to 0.
  ASSERT_TRUE(test::WaitUntil([&] { return m.Now().first == 0; }));
  EXPECT_EQ(m.UploadTotal(), 1000);  // the total keeps what the rate gave up
  EXPECT_EQ(m.DownloadTotal(), 7);
  BlockOn(m.Close());
}

TEST(Manager, ResetKeepsConnectionsAndTheirCounters) {
  Manager m(std::make_shared<test::FakeClock>());
  auto metadata = std::make_shared<constant::Metadata>();
  auto t = NewTCPTracker(Unconnected({}), &m, metadata, nullptr, 5, 3, true);
  EXPECT_EQ(m.UploadTotal(), 5);  // the initial counts go to the totals at once
  EXPECT_EQ(m.DownloadTotal(), 3);
  // Moves 5 and 3 into the rate and the completed totals, so the reset below has more than the
  // current second to clear.
  m.Tick();
  EXPECT_EQ(m.Now(), std::make_pair(int64_t{5}, int64_t{3}));
  m.ResetStatistic();
  EXPECT_EQ(m.UploadTotal(), 0);
  EXPECT_EQ(m.DownloadTotal(), 0);
  EXPECT_EQ(m.Now(), std::make_pair(int64_t{0}, int64_t{0}));
  ASSERT_EQ(m.Get(t->ID()), t);
  EXPECT_EQ(t->Info().UploadTotal.load(), 5);
  EXPECT_EQ(t->Info().DownloadTotal.load(), 3);
  (void)t->Close();  // nothing open below
  BlockOn(m.Close());
}

// Follows one tracker from its metadata and rule to the JSON entry, then checks how a snapshot
// gets its memory figure.
TEST(Manager, SnapshotAndMemory) {
  Manager m(std::make_shared<test::FakeClock>());
  auto metadata = std::make_shared<constant::Metadata>();
  metadata->Host = "example.com";
  auto t = NewTCPTracker(Unconnected({}), &m, metadata, std::make_shared<test::FakeRule>("proxy", nullptr, false, false, constant::RuleType::DomainSuffix, "example.com"), 2, 0, true);
  auto s = m.Snapshot();
  EXPECT_EQ(s.Memory, 0u);  // nothing measured yet
  ASSERT_EQ(s.Connections.size(), 1u);
  auto j = nlohmann::json::parse(ToJSON(s));
  EXPECT_EQ(j["uploadTotal"], 2);
  EXPECT_EQ(j["memory"], 0);
  const auto& c = j["connections"][0];
  EXPECT_EQ(c["id"], t->ID());
  EXPECT_EQ(c["upload"], 2);
  EXPECT_EQ(c["chains"], nlohmann::json::array({"node-1"}));
  EXPECT_EQ(c["rule"], "DomainSuffix");
  EXPECT_EQ(c["rulePayload"], "example.com");
  EXPECT_EQ(c["metadata"]["host"], "example.com");
  // Only the "T" between date and time is checked, not the time itself.
  EXPECT_TRUE(c["start"].get<std::string>().find('T') != std::string::npos);

  // Memory() measures and stores the figure; Snapshot() merely repeats the stored one, so this
  // call has to come first.
  EXPECT_GT(m.Memory(), 0u);
  EXPECT_GT(m.Snapshot().Memory, 0u);
  (void)t->Close();  // nothing open below
  BlockOn(m.Close());
}

// An IP address gives its text without port or brackets. A domain address or an invalid one falls
// back to the connection's own RemoteDestination(), which is "server.example" here, not
// "proxy.example".
TEST(Tracker, RemoteDestination) {
  Manager m(std::make_shared<test::FakeClock>());
  struct Case {
    net::Addr remote;
    std::string want;
  } cases[] = {
      {net::Addr::Tcp(*AddrPort::Parse("203.0.113.9:443")), "203.0.113.9"},
      {net::Addr::Tcp(*AddrPort::Parse("[2001:db8::1]:443")), "2001:db8::1"},
      {net::Addr::Domain("tcp", "proxy.example", 443), "server.example"},
      {net::Addr(), "server.example"},
  };
  for (const auto& c : cases) {
    auto metadata = std::make_shared<constant::Metadata>();
    auto t = NewTCPTracker(Unconnected(c.remote), &m, metadata, nullptr, 0, 0, true);
    // The destination is written into the metadata passed in, and is there as soon as the tracker
    // has been made.
    EXPECT_EQ(metadata->RemoteDst, c.want) << c.remote.String();
    (void)t->Close();  // nothing open below
  }
  EXPECT_EQ(parseRemoteDestination(std::nullopt, nullptr), "");
  BlockOn(m.Close());
}

// The first Close removes the tracker from the manager. The second finds no entry there, which is
// no error, and still reaches the connection, hence two closes.
TEST(Tracker, CloseTwiceLeavesAndForwardsBoth) {
  Manager m(std::make_shared<test::FakeClock>());
  auto conn = Unconnected({});
  auto t = NewTCPTracker(conn, &m, std::make_shared<constant::Metadata>(), nullptr, 0, 0, true);
  EXPECT_TRUE(m.Get(t->ID()));
  EXPECT_FALSE(t->Close());
  EXPECT_FALSE(t->Close());
  EXPECT_FALSE(m.Get(t->ID()));
  EXPECT_EQ(conn->closes.load(), 2);
  EXPECT_TRUE(m.Snapshot().Connections.empty());
  BlockOn(m.Close());
}

// Reads and writes through the tracker, and a relay that copies (splices)
// around it with its counters: both count exactly once; a tracker outside the
// process totals is listed but leaves the totals alone.
TEST(Tracker, CountsThroughItselfAndThroughTheRelay) {
  for (bool push : {true, false}) {
    SCOPED_TRACE(push ? "in totals" : "outside totals");
    Manager m(std::make_shared<test::FakeClock>());
    asio::io_context ctx;
    // Bytes run client, inbound, tracker over outbound, server. What is written to the tracker is
    // upload, what is read from it is download.
    auto [client, inbound] = test::TcpPair(ctx);
    auto [outbound, server] = test::TcpPair(ctx);
    auto t = NewTCPTracker(std::make_shared<ProxiedConn>(outbound), &m, std::make_shared<constant::Metadata>(), nullptr,
                           0, 0, push);
    EXPECT_GE(t->NativeHandle(), 0);  // a counted plain socket still splices
    EXPECT_EQ(m.Snapshot().Connections.size(), 1u);

    // The sizes differ so that swapped directions would show up in the counts.
    const size_t up = 300000, down = 100000;
    test::RunOn(ctx, [&]() -> Task<void> {
      // Through the tracker itself.
      std::vector<uint8_t> small(10, 'x');
      IoResult w = co_await t->Write(small);
      EXPECT_FALSE(w.err);
      std::vector<uint8_t> got(10);
      Error r = co_await net::ReadFull(*server, got);
      EXPECT_FALSE(r);
      // Ten bytes went up and only four come down, again to keep the directions apart.
      IoResult w2 = co_await server->Write(std::span<const uint8_t>(small).first(4));
      EXPECT_FALSE(w2.err);
      IoResult r2 = co_await t->Read(got);
      EXPECT_EQ(r2.n, 4u);

      // Around it.
      net::RelayOptions opts;
      // The tracker is the relay's right side below, so bytes moving right are its upload.
      opts.to_right = t->UploadCounters();
      opts.to_left = t->DownloadCounters();
      auto relay_done = std::make_shared<Event>();
      const Executor ex = co_await asio::this_coro::executor;
      // The relay runs as a task of its own because this coroutine has to feed and drain both
      // outer ends meanwhile. The lambda captures nothing and takes its arguments by value, so
      // they live in the coroutine's frame after the lambda itself is gone.
      Spawn(ex,
            [](net::ConnPtr a, net::ConnPtr b, net::RelayOptions o, std::shared_ptr<Event> done) -> Task<void> {
              co_await net::Relay(a, b, o);
              done->Set();
            }(inbound, t, opts, relay_done));
      std::vector<uint8_t> payload(up, 'u');
      IoResult cw = co_await client->Write(payload);
      EXPECT_FALSE(cw.err);
      std::vector<uint8_t> sink(up);
      Error sr = co_await net::ReadFull(*server, sink);
      EXPECT_FALSE(sr);
      std::vector<uint8_t> back(down, 'd');
      IoResult sw = co_await server->Write(back);
      EXPECT_FALSE(sw.err);
      std::vector<uint8_t> sink2(down);
      Error cr = co_await net::ReadFull(*client, sink2);
      EXPECT_FALSE(cr);
      (void)client->Close();  // ends both directions
      (void)server->Close();
      // The counters are final only when the relay has ended, so the checks below must wait for
      // it.
      co_await relay_done->Wait();
    }());
    // Expects 300010 up and 100004 down. Relayed bytes counted by both the relay and the tracker
    // would give 600010 up.
    EXPECT_EQ(t->Info().UploadTotal.load(), static_cast<int64_t>(up + 10));
    EXPECT_EQ(t->Info().DownloadTotal.load(), static_cast<int64_t>(down + 4));
    // Outside the totals the manager must stay at 0 although the tracker's own counters moved.
    EXPECT_EQ(m.UploadTotal(), push ? static_cast<int64_t>(up + 10) : 0);
    EXPECT_EQ(m.DownloadTotal(), push ? static_cast<int64_t>(down + 4) : 0);
    (void)t->Close();  // the relay closed the socket already
    BlockOn(m.Close());
  }
}

// Many trackers count at once while the ticker runs: every byte ends up in
// exactly one second's rate, and the totals are exact and never go back.
TEST(Manager, TotalsAndRatesUnderConcurrentTrackers) {
  Manager m(std::make_shared<test::FakeClock>());
  constexpr int kThreads = 4, kChunks = 20000, kChunk = 1000;
  std::vector<std::shared_ptr<tcpTracker>> trackers;
  for (int i = 0; i < kThreads; ++i) {
    trackers.push_back(NewTCPTracker(Unconnected({}), &m, std::make_shared<constant::Metadata>(), nullptr, 0, 0, true));
  }
  std::atomic<bool> done{false};
  std::atomic<int64_t> rate_sum{0};
  std::atomic<bool> monotonic{true};
  // The fake clock stands still, so this thread makes all the ticks until it is joined. It reads
  // the rate right after its own tick, so each second enters rate_sum once.
  std::thread ticker([&] {
    int64_t last = 0;
    while (!done.load()) {
      m.Tick();
      rate_sum += m.Now().first;
      int64_t total = m.UploadTotal();
      // A total read halfway through a tick would lack the second being moved and come out lower
      // than the last one.
      if (total < last) monotonic = false;
      last = total;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kThreads; ++i) {
    writers.emplace_back([&, i] {
      for (int c = 0; c < kChunks; ++c) {
        // One Add must reach both the tracker's own counter and the manager's current second; both
        // are checked at the end.
        trackers[i]->UploadCounters().Add(kChunk);
        trackers[i]->DownloadCounters().Add(1);
      }
    });
  }
  // The order matters: the writers finish first, then the ticker stops, and only then does the
  // last Tick collect what was left in the current second. Ticking before the joins could leave
  // bytes out of rate_sum.
  for (auto& w : writers) w.join();
  done = true;
  ticker.join();
  m.Tick();
  rate_sum += m.Now().first;
  // 4 threads of 20000 chunks of 1000 bytes make 80000000 bytes up; at 1 byte a chunk the download
  // is 80000.
  const int64_t want = int64_t{kThreads} * kChunks * kChunk;
  EXPECT_EQ(m.UploadTotal(), want);
  EXPECT_EQ(m.DownloadTotal(), int64_t{kThreads} * kChunks);
  EXPECT_EQ(rate_sum.load(), want);
  EXPECT_TRUE(monotonic.load());
  for (auto& t : trackers) {
    // Each tracker holds its own 20000000 bytes, since ticks move only the manager's counters.
    EXPECT_EQ(t->Info().UploadTotal.load(), int64_t{kChunks} * kChunk);
    (void)t->Close();  // nothing open below
  }
  BlockOn(m.Close());
}

}  // namespace
}  // namespace core::tunnel::statistic
