// The DHCP upstream's discovery rules on a fake clock, with the DHCP
// exchange itself stood in for (the namespace interop test runs the real one
// against dnsmasq): when discoveries start, what exchanges wait for, and
// which error they return.
#include "core/dns/dhcp.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "core/component/dhcp/dhcp.h"
#include "core/component/iface/iface.h"
#include "core/testing/fake_clock.h"

namespace core::dns {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Answers each discovery with the next scripted result; a discovery with
// nothing scripted waits until its context ends and fails as the real one.
struct FakeDhcp {
  std::mutex mu;
  std::deque<Result<std::vector<IPAddr>>> script;
  std::atomic<int> calls{0};
  std::atomic<int> ended{0};

  // The interface is there while `present` says so.
  std::atomic<bool> present{true};
  dhcpClient::CheckFunc Check() {
    return [this](std::string name) -> Task<Error> {
      EXPECT_EQ(name, "lo");
      co_return present ? Error{} : iface::ErrIfaceNotFound;
    };
  }

  dhcpClient::DiscoverFunc Func() {
    return [this](ContextPtr ctx, std::string name) -> Task<Result<std::vector<IPAddr>>> {
      EXPECT_EQ(name, "lo");
      calls++;
      std::optional<Result<std::vector<IPAddr>>> next;
      {
        std::lock_guard lk(mu);
        if (!script.empty()) {
          next = script.front();
          script.pop_front();
        }
      }
      if (!next) {
        Event never;  // also ends the wait when the test binary cancels the process's tasks
        (void)co_await (never.Wait() || ctx->Done());
        next = dhcp::ErrNotResponding;
      }
      ended++;
      co_return *next;
    };
  }
  void Push(Result<std::vector<IPAddr>> r) {
    std::lock_guard lk(mu);
    script.push_back(std::move(r));
  }
};

// Nothing answers on these: exchanges with them fail at once.
const std::vector<IPAddr> kServers = {IPAddr::V4(127, 0, 0, 9), IPAddr::V4(127, 0, 0, 10)};

MsgPtr Query() {
  auto m = std::make_shared<Msg>();
  m->SetQuestion("dhcp.test.", TypeA);
  return m;
}

Result<MsgPtr> Ask(const std::shared_ptr<dhcpClient>& c, std::chrono::milliseconds limit = 2s) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  Result<MsgPtr> r = BlockOn(c->ExchangeContext(ctx, Query()));
  cancel();
  return r;
}

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Lets every discovery still waiting run out of time, so none outlives the test.
void EndDiscoveries(test::FakeClock& clock, FakeDhcp& fake) {
  for (int i = 0; i < 10 && fake.ended.load() < fake.calls.load(); i++) {
    clock.Advance(60s);
    WaitFor([&] { return fake.ended.load() == fake.calls.load(); });
  }
  EXPECT_EQ(fake.ended.load(), fake.calls.load());
}

TEST(DhcpUpstream, DiscoversFirstThenAgainAfterTwentySeconds) {
  auto clock = std::make_shared<test::FakeClock>();
  FakeDhcp fake;
  fake.Push(kServers);
  auto up = std::make_shared<dhcpClient>("lo", clock, fake.Func(), fake.Check());
  EXPECT_EQ(up->Address(), "");

  // The first exchange waits for the discovery, then asks its servers.
  Result<MsgPtr> r = Ask(up);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error().Is(dhcp::ErrNotResponding)) << r.error().Message();
  EXPECT_EQ(fake.calls.load(), 1);
  EXPECT_EQ(up->Address(), "udp://127.0.0.9:53,udp://127.0.0.10:53");

  // 5 seconds later: the same servers, no discovery.
  clock->Advance(5s);
  (void)Ask(up);
  EXPECT_EQ(fake.calls.load(), 1);

  // 20 seconds after the check: a new discovery starts, the exchange uses
  // the old servers meanwhile (nothing scripted: this one hangs).
  clock->Advance(15s);
  (void)Ask(up);
  EXPECT_TRUE(WaitFor([&] { return fake.calls.load() == 2; }));
  EXPECT_EQ(up->Address(), "udp://127.0.0.9:53,udp://127.0.0.10:53");
  // While it runs, later checks start no second one.
  clock->Advance(25s);
  (void)Ask(up);
  EXPECT_EQ(fake.calls.load(), 2);

  // Its 60 seconds run out on the clock: it fails, and so do exchanges now.
  ASSERT_TRUE(clock->BlockUntilSleepers(1));
  clock->Advance(60s);
  ASSERT_TRUE(WaitFor([&] { return fake.ended.load() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return up->Address().empty(); }));
  // More than 20 s after the last check a third discovery starts; until it
  // ends exchanges return the stored error.
  r = Ask(up);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(dhcp::ErrNotResponding)) << r.error().Message();
  EXPECT_TRUE(WaitFor([&] { return fake.calls.load() == 3; }));
  EndDiscoveries(*clock, fake);
}

// A failed discovery after a successful one: exchanges return its error
// until a later discovery succeeds.
TEST(DhcpUpstream, FailureAfterSuccessUntilTheNextSuccess) {
  auto clock = std::make_shared<test::FakeClock>();
  FakeDhcp fake;
  fake.Push(kServers);
  fake.Push(dhcp::ErrNoDNSOption);
  fake.Push(std::vector<IPAddr>{IPAddr::V4(127, 0, 0, 11)});
  auto up = std::make_shared<dhcpClient>("lo", clock, fake.Func(), fake.Check());
  (void)Ask(up);
  ASSERT_EQ(fake.calls.load(), 1);

  clock->Advance(20s);
  (void)Ask(up);  // starts the failing discovery
  ASSERT_TRUE(WaitFor([&] { return fake.ended.load() == 2 && up->Address().empty(); }));
  Result<MsgPtr> r = Ask(up);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(dhcp::ErrNoDNSOption)) << r.error().Message();
  EXPECT_EQ(up->Address(), "");
  clock->Advance(5s);
  r = Ask(up);
  EXPECT_TRUE(r.error().Is(dhcp::ErrNoDNSOption)) << r.error().Message();

  clock->Advance(20s);
  (void)Ask(up);  // starts the discovery that succeeds
  ASSERT_TRUE(WaitFor([&] { return up->Address() == "udp://127.0.0.11:53"; }));
  r = Ask(up);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().Is(dhcp::ErrNoDNSOption)) << "the new server was asked: " << r.error().Message();
  EXPECT_EQ(fake.calls.load(), 3);
}

// An exchange whose context ends before the first discovery does fails with
// its context's error; the discovery's own 60 s limit then ends it.
TEST(DhcpUpstream, ShortContextAndTheSixtySecondLimit) {
  auto clock = std::make_shared<test::FakeClock>();
  FakeDhcp fake;  // nothing scripted: no answer
  auto up = std::make_shared<dhcpClient>("lo", clock, fake.Func(), fake.Check());
  Result<MsgPtr> r = Ask(up, 300ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrContextDeadlineExceeded)) << r.error().Message();

  ASSERT_TRUE(clock->BlockUntilSleepers(1));
  clock->Advance(60s);
  ASSERT_TRUE(WaitFor([&] { return fake.ended.load() == 1; }));
  r = Ask(up);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(dhcp::ErrNotResponding)) << r.error().Message();
  // That exchange came more than 20 s after the first check, so it started a
  // second discovery in the background: wait until it runs, or the test would
  // end with it still to come and it would find the fake gone.
  EXPECT_TRUE(WaitFor([&] { return fake.calls.load() == 2; }));
  EndDiscoveries(*clock, fake);
}

// An interface that is gone: its error is stored and returned, the old
// servers stay until a discovery ends.
TEST(DhcpUpstream, MissingInterface) {
  auto clock = std::make_shared<test::FakeClock>();
  FakeDhcp fake;
  fake.present = false;
  auto up = std::make_shared<dhcpClient>("lo", clock, fake.Func(), fake.Check());
  Result<MsgPtr> r = Ask(up);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(iface::ErrIfaceNotFound)) << r.error().Message();
  EXPECT_EQ(fake.calls.load(), 0);
}

}  // namespace
}  // namespace core::dns
