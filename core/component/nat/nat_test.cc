/*
 * Checks that a burst of first datagrams ends in one shared connection, that missing and replaced
 * flows look empty, that a walk over local sockets can stop early, and that a reply path changes
 * target between writes. Deliver plays the tunnel's part in the concurrent test, which runs on the
 * default runtime's workers. The reply test steps its own io_context by hand instead, so the
 * interleaving of its two writes is fixed.
 */
#include "core/component/nat/nat.h"

#include <gtest/gtest.h>

#include "core/common/task_group.h"

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/testing/fake_clock.h"

namespace core::nat {
namespace {

using namespace std::chrono_literals;

// A flow's connection; only its identity matters here.
class FakeFlow final : public constant::PacketConn {
 public:
  Task<net::PacketResult> ReadFrom(std::span<uint8_t>) override { co_return net::PacketResult{0, {}, ErrClosed}; }
  Task<IoResult> WriteTo(std::span<const uint8_t>, const net::Addr&) override { co_return IoResult{0, ErrClosed}; }
  Error Close() override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  Executor GetExecutor() const override { return Runtime::Default().Worker(0); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  std::string RemoteDestination() const override { return {}; }
};

// Builds a target that logs each write as name:payload, so a payload of "2" sent to "new" reads
// "new:2". It keeps only the pointer, so the vector must outlive the target.
constant::WriteBack Recorder(std::vector<std::string>* got, std::string name) {
  // The coroutine reads got and name from this closure, which therefore has to stay alive until
  // the write ends.
  return [got, name](std::span<const uint8_t> b, net::Addr) -> Task<IoResult> {
    got->push_back(name + ":" + std::string(b.begin(), b.end()));
    co_return IoResult{b.size(), {}};
  };
}

// How the tunnel drives the table for one datagram of flow `key`; returns the
// flow's connection. The creator looks the flow up once more after winning
// the lock: a datagram whose first lookup missed just before another
// creator's Set and whose GetOrCreateLock came just after its DeleteLock
// would otherwise create the flow twice.
Task<constant::PacketConnPtr> Deliver(std::shared_ptr<Table> t, std::string key, std::atomic<int>* creations) {
  auto [conn, wb] = t->Get(key);
  if (conn) co_return conn;
  // With loaded false this task owns the creation and must release the lock on its way out; with
  // true another task is already at it.
  auto [lock, loaded] = t->GetOrCreateLock(key);
  if (loaded) {
    // The creator stores the flow before it sets the event, so the lookup after this wait finds
    // it. The shared pointer keeps the event alive even once DeleteLock has removed it from the
    // table.
    co_await lock->Wait();
    co_return t->Get(key).first;
  }
  conn = t->Get(key).first;
  if (!conn) {
    creations->fetch_add(1);
    // Suspending here leaves the flow missing while other deliveries run, which drives them into
    // the waiting branch.
    asio::steady_timer dial(co_await asio::this_coro::executor, 20ms);  // the dial takes a while
    co_await dial.async_wait(asio::use_awaitable);
    conn = std::make_shared<FakeFlow>();
    t->Set(key, conn, nullptr);
  }
  // The lock goes only after Set: removed earlier, a newcomer could miss the flow twice, win a
  // fresh lock and create a second one. This and the wake-up also run when the second lookup found
  // the flow, or tasks waiting on this event would hang.
  t->DeleteLock(key);
  lock->Set();
  co_return conn;
}

// Races 24 deliveries for each of 20 keys. Every round needs a fresh key because a key has no flow
// only before its first creation.
TEST(Table, ConcurrentFirstPacketsCreateOneFlow) {
  Runtime& rt = Runtime::Default();
  auto t = New();
  constexpr int kRounds = 20, kPackets = 24;
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = "198.51.100.7:" + std::to_string(40000 + round);
    std::atomic<int> creations{0};
    std::vector<std::future<constant::PacketConnPtr>> got;
    for (int i = 0; i < kPackets; ++i) {
      // Spreads the deliveries round-robin over the workers; with 4 workers, packets 0, 4 and 8
      // share worker 0.
      got.push_back(asio::co_spawn(rt.Worker(i % rt.WorkerCount()), Deliver(t, key, &creations), asio::use_future));
    }
    // Equal pointers collapse into one element, so a size of 1 means that all 24 deliveries
    // returned the same connection.
    std::set<constant::PacketConn*> flows;
    for (auto& f : got) {
      // The time limit turns a lost wake-up into a failure instead of a hang.
      ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
      flows.insert(f.get().get());
    }
    EXPECT_EQ(creations.load(), 1) << key;
    ASSERT_EQ(flows.size(), 1u) << key;
    EXPECT_EQ(*flows.begin(), t->Get(key).first.get());
  }
}

// Takes one key through missing, locked, set, replaced and deleted. The steps build on each other,
// so their order matters.
TEST(Table, EntriesAndLocks) {
  auto t = New();
  auto c1 = std::make_shared<FakeFlow>();
  auto c2 = std::make_shared<FakeFlow>();
  auto local = std::make_shared<FakeFlow>();
  std::vector<std::string> got;

  // Missing keys: empty results, no-op deletions.
  EXPECT_EQ(t->Get("k").first, nullptr);
  EXPECT_EQ(t->Get("k").second, nullptr);
  t->Delete("k");
  t->DeleteLock("k");
  // Local sockets live inside a flow's entry, so without the flow there is nowhere to add one.
  EXPECT_FALSE(t->AddForLocalConn("k", "l", local));
  EXPECT_EQ(t->GetForLocalConn("k", "l"), nullptr);
  // Without a flow the lock is null and loaded is false. False alone thus doesn't mean that the
  // caller holds a lock; the pointer has to be tested too.
  auto [no_lock, no_loaded] = t->GetOrCreateLockForLocalConn("k", "l");
  EXPECT_EQ(no_lock, nullptr);
  EXPECT_FALSE(no_loaded);

  // Locks: created once, loaded afterwards, fresh after DeleteLock.
  auto [l1, loaded1] = t->GetOrCreateLock("k");
  auto [l2, loaded2] = t->GetOrCreateLock("k");
  EXPECT_FALSE(loaded1);
  EXPECT_TRUE(loaded2);
  EXPECT_EQ(l1, l2);
  t->DeleteLock("k");
  // l1 is still held here, so its address can't be reused and the inequality below proves a new
  // event.
  auto [l3, loaded3] = t->GetOrCreateLock("k");
  EXPECT_FALSE(loaded3);
  EXPECT_NE(l3, l1);

  // Set, local sockets, and Set again leaving empty sub-tables.
  t->Set("k", c1, NewWriteBackProxy(Recorder(&got, "a")));
  EXPECT_EQ(t->Get("k").first, c1);
  EXPECT_TRUE(t->AddForLocalConn("k", "l", local));
  EXPECT_EQ(t->GetForLocalConn("k", "l"), local);
  auto [ll1, lloaded1] = t->GetOrCreateLockForLocalConn("k", "l");
  auto [ll2, lloaded2] = t->GetOrCreateLockForLocalConn("k", "l");
  EXPECT_NE(ll1, nullptr);
  EXPECT_FALSE(lloaded1);
  EXPECT_TRUE(lloaded2);
  EXPECT_EQ(ll1, ll2);
  t->DeleteLockForLocalConn("k", "l");
  // This call also leaves a new lock for "l" in the entry, which the second Set has to drop.
  EXPECT_FALSE(t->GetOrCreateLockForLocalConn("k", "l").second);
  t->DeleteForLocalConn("k", "l");
  EXPECT_EQ(t->GetForLocalConn("k", "l"), nullptr);
  // Puts the socket back so that replacing the flow has something to lose.
  t->AddForLocalConn("k", "l", local);

  auto wb2 = NewWriteBackProxy(Recorder(&got, "b"));
  t->Set("k", c2, wb2);
  EXPECT_EQ(t->Get("k").first, c2);
  EXPECT_EQ(t->Get("k").second, wb2);
  EXPECT_EQ(t->GetForLocalConn("k", "l"), nullptr);
  // The lock left above was not deleted by hand, so false here shows that Set replaced the lock
  // map as well.
  EXPECT_FALSE(t->GetOrCreateLockForLocalConn("k", "l").second);

  t->Delete("k");
  EXPECT_EQ(t->Get("k").first, nullptr);
  EXPECT_FALSE(t->AddForLocalConn("k", "l", local));
}

TEST(Table, RangeStopsWhenTheVisitorSaysSo) {
  auto t = New();
  t->Set("k", std::make_shared<FakeFlow>(), nullptr);
  std::set<std::string> all;
  for (int i = 0; i < 10; ++i) {
    std::string l = "10.0.0." + std::to_string(i) + ":53";
    all.insert(l);
    ASSERT_TRUE(t->AddForLocalConn("k", l, std::make_shared<FakeFlow>()));
  }
  std::set<std::string> seen;
  t->RangeForLocalConn("k", [&](const std::string& l, const net::PacketConnPtr& c) {
    // Looks the socket up from within the visit, so the walk must allow its visitor to read the
    // same map.
    EXPECT_EQ(c, t->GetForLocalConn("k", l));
    seen.insert(l);
    return true;
  });
  EXPECT_EQ(seen, all);
  int calls = 0;
  // Returns true on calls 1 and 2 and false on call 3, so the walk ends with seven of the ten
  // sockets unvisited.
  t->RangeForLocalConn("k", [&](const std::string&, const net::PacketConnPtr&) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);
  calls = 0;
  t->RangeForLocalConn("missing", [&](const std::string&, const net::PacketConnPtr&) { return ++calls > 0; });
  EXPECT_EQ(calls, 0);
}

// Replies follow the latest sender; a reply already under way finishes on
// the target it started with, which stays alive until then.
TEST(WriteBackProxy, RepliesFollowTheLatestTarget) {
  asio::io_context ctx;
  std::vector<std::string> got;
  // A timer set to the latest possible time acts as a gate that opens only on cancel.
  asio::steady_timer gate(ctx, std::chrono::steady_clock::time_point::max());
  auto slow_old = [&got, &gate](std::span<const uint8_t> b, net::Addr) -> Task<IoResult> {
    // as_tuple delivers the cancellation as a value instead of an exception, so the write carries
    // on and logs its payload.
    co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    got.push_back("old:" + std::string(b.begin(), b.end()));
    co_return IoResult{b.size(), {}};
  };
  auto wb = NewWriteBackProxy(slow_old);
  // The tasks hold only spans over these arrays, which therefore have to outlive both writes.
  const uint8_t first[] = {'1'}, second[] = {'2'};
  bool first_done = false;
  TaskGroup tasks;
  // The lambda captures nothing and takes its state as parameters, which are copied into the
  // coroutine frame. Captures would dangle, since the closure dies at the end of this statement
  // while the task is still suspended.
  tasks.Spawn(ctx.get_executor(), [](constant::WriteBackProxyPtr wb, std::span<const uint8_t> b, bool* done) -> Task<void> {
    (void)co_await wb->WriteBack(b, net::Addr{});  // only when it completes matters here
    *done = true;
  }(wb, first, &first_done));
  // Brings the first write to the gate, so the swap below happens while it is under way.
  test::RunUntilIdle(ctx);
  wb->UpdateWriteBack(Recorder(&got, "new"));
  tasks.Spawn(ctx.get_executor(), [](constant::WriteBackProxyPtr wb, std::span<const uint8_t> b) -> Task<void> {
    IoResult r = co_await wb->WriteBack(b, net::Addr{});
    EXPECT_EQ(r.n, 1u);
  }(wb, second));
  test::RunUntilIdle(ctx);
  // The second write has run by now, yet the first is still parked on the old target.
  EXPECT_FALSE(first_done);
  gate.cancel();
  test::RunUntilIdle(ctx);
  EXPECT_TRUE(first_done);
  // The later write is logged first because it never met the gate.
  EXPECT_EQ(got, (std::vector<std::string>{"new:2", "old:1"}));
}

}  // namespace
}  // namespace core::nat
