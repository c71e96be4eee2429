// UDP flows of the kernel-TCP engine over an in-memory device (TCP off: it
// needs the kernel), on one io_context run by the test and a fake clock.
#include <gtest/gtest.h>

#include "core/component/tun/test_endpoint.h"

#include <deque>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/sync.h"
#include "core/common/task_group.h"
#include "core/component/tun/kernel_stack.h"
#include "core/component/tun/packet.h"
#include "core/component/tun/udp_flow.h"
#include "core/testing/fake_clock.h"

namespace core::tun {
namespace {

using namespace std::chrono_literals;
using packet::Endpoint;
using Bytes = std::vector<uint8_t>;

using testing::Ep;

// Stands in for the adapter: Inject queues packets for ReadPacket, and what the engine writes
// collects in out. There are no locks, since the test and the stack share one thread.
class MemoryDevice final : public Device {
 public:
  explicit MemoryDevice(asio::io_context& io) : io_(io), wake_(io) {}

  Task<Result<size_t>> ReadPacket(std::span<uint8_t> buf) override {
    while (in_.empty()) {
      // A timer that never expires serves as a signal: Inject cancels it and the loop looks at in_
      // again. If nobody is waiting the cancel does nothing, but the packet is already queued and
      // the next call skips the wait.
      wake_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await wake_.async_wait(kTuple);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return ErrClosed;
    }
    Bytes p = std::move(in_.front());
    in_.pop_front();
    size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.begin(), n, buf.begin());
    co_return n;
  }
  Error WritePacketNow(std::span<const uint8_t> packet) override {
    out.emplace_back(packet.begin(), packet.end());
    return {};
  }
  Executor GetExecutor() const override { return io_.get_executor(); }

  void Inject(const Endpoint& src, const Endpoint& dst, const std::string& payload) {
    Bytes scratch;
    // The 65535 MTU keeps the 4000-byte payload of the fragment test in one packet, so only the
    // replies get split.
    packet::BuildUdp(src, dst, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, 65535, 1,
                     scratch, [&](std::span<const uint8_t> p) { in_.emplace_back(p.begin(), p.end()); });
    wake_.cancel();
  }

  std::deque<Bytes> out;

 private:
  asio::io_context& io_;
  asio::steady_timer wake_;
  std::deque<Bytes> in_;
};

// Echoes every datagram of every flow back from where it was sent to, once
// the gate is open; records what it saw.
class EchoHandler final : public Handler {
 public:
  struct Flow {
    Metadata md;
    std::vector<std::pair<std::string, std::string>> reads;  // payload, destination
    Error end;
    bool ended = false;
  };
  std::vector<std::shared_ptr<Flow>> flows;
  std::unique_ptr<Event> gate = std::make_unique<Event>();
  // Open by default. A test that wants reads held back swaps in a fresh Event before the first
  // flow arrives, as a flow already waiting would be left with a destroyed one.
  EchoHandler() { gate->Set(); }

  Task<Error> NewConnection(ContextPtr, net::ConnPtr, Metadata) override { co_return Error::New("no tcp here"); }
  Task<Error> NewPacketConnection(ContextPtr, net::PacketConnPtr conn, Metadata md) override {
    auto f = std::make_shared<Flow>();
    f->md = md;
    flows.push_back(f);
    co_await gate->Wait();
    for (;;) {
      net::WaitReadResult r = co_await conn->WaitReadFrom();
      // The loop has no other exit: a time-out and a close both arrive as r.err, and end keeps it
      // for the test.
      if (r.err) {
        f->end = r.err;
        break;
      }
      std::string payload(r.Data().begin(), r.Data().end());
      f->reads.emplace_back(payload, r.addr.String());
      // Long payloads come back unchanged so that the fragment test can compare them with what it
      // sent; short ones get a prefix that marks them as replies.
      std::string reply = payload.size() > 100 ? payload : "re:" + payload;
      auto w = co_await conn->WriteTo({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()}, r.addr);
      EXPECT_FALSE(w.err) << w.err.Message();
    }
    (void)conn->Close();
    f->ended = true;
    co_return Error();
  }
  void NewError(ContextPtr, const Error& err) override { errors.push_back(err.Message()); }
  std::vector<std::string> errors;
};

// What the device got back: each packet's source, destination and payload
// (fragments reassembled).
struct Reply {
  std::string from, to, payload;
};
// Turns written packets back into datagrams in the order they were completed, and empties out so
// that a later call sees only new ones.
std::vector<Reply> Replies(std::deque<Bytes>& out) {
  std::vector<Reply> got;
  packet::Reassembler r;
  for (auto& p : out) {
    packet::IPHeader h;
    EXPECT_EQ(packet::ParseIP(p, &h), packet::Status::kOk);
    Bytes whole = p;
    if (h.fragment) {
      auto w = r.Add(p, h, {});
      // Add yields nothing until the last missing fragment is in; only then can the checksum be
      // verified, as it covers the whole datagram.
      if (!w) continue;
      whole = *w;
      EXPECT_EQ(packet::ParseIP(whole, &h), packet::Status::kOk);
    }
    EXPECT_TRUE(packet::TransportChecksumOk(whole, h));
    packet::UdpHeader u;
    auto l4 = std::span(whole).subspan(h.header_len);
    EXPECT_EQ(packet::ParseUdp(l4, &u), packet::Status::kOk);
    got.push_back({AddrPort(h.src.ToAddr(), u.src_port).String(), AddrPort(h.dst.ToAddr(), u.dst_port).String(),
                   std::string(l4.begin() + 8, l4.begin() + 8 + u.payload_len)});
  }
  out.clear();
  return got;
}

struct Fixture {
  // Declared first, so destroyed last: the timers of dev and of the flows are bound to it.
  asio::io_context io;
  MemoryDevice dev{io};
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
  std::shared_ptr<EchoHandler> handler = std::make_shared<EchoHandler>();
  std::unique_ptr<KernelStack> stack;

  explicit Fixture(bool ein, uint32_t mtu = 1500, size_t queue = 256) {
    StackOptions o;
    o.Tun = &dev;
    o.Name = "mem0";
    o.MTU = mtu;
    o.Inet4Address = {IPPrefix::Parse("198.18.0.1/30").value()};
    o.Inet6Address = {IPPrefix::Parse("fdfe:dcba:9876::1/126").value()};
    o.EndpointIndependentNat = ein;
    o.UDPTimeout = 300;
    o.Handler = handler;
    o.Clock = clock;
    KernelStackTuning t;
    t.tcp = false;
    t.udp_queue = queue;
    stack = NewKernelStack(std::move(o), t);
    EXPECT_FALSE(stack->Start());
  }
  void Run() { test::RunUntilIdle(io); }
  // Closes again after a test that has called Close itself, so closing the stack twice must still
  // complete.
  ~Fixture() {
    EXPECT_TRUE(Close());
  }
  // The stack's Close is a coroutine on the same io_context, so Run has to drive it; done stays
  // false if it gets stuck.
  bool Close() {
    bool done = false;
    TaskGroup closing("test close");
    closing.SpawnFn(io.get_executor(), [&]() -> Task<void> {
      (void)co_await stack->Close();
      done = true;
    });
    Run();
    return done;
  }
};

TEST(TunUdpFlows, EchoWithMetadataAndFlowsByNat) {
  for (bool ein : {false, true}) {
    SCOPED_TRACE(ein ? "endpoint-independent" : "endpoint-dependent");
    Fixture f(ein);
    auto app = Ep("198.18.0.1", 5000);
    f.dev.Inject(app, Ep("9.9.9.9", 53), "one");
    f.dev.Inject(app, Ep("1.1.1.1", 53), "two");
    f.dev.Inject(Ep("fdfe:dcba:9876::1", 6000), Ep("2001:db8::53", 53), "six");
    f.Run();
    // Three datagrams from two sources: with endpoint-dependent NAT each has its own destination
    // and so its own flow; by source alone the first two share one.
    ASSERT_EQ(f.handler->flows.size(), ein ? 2u : 3u);
    EXPECT_EQ(f.stack->UdpFlows(), ein ? 2u : 3u);
    const auto& first = *f.handler->flows[0];
    EXPECT_EQ(first.md.Source.String(), "198.18.0.1:5000");
    EXPECT_EQ(first.md.Destination.String(), "9.9.9.9:53");
    EXPECT_EQ(first.md.Source.Network(), "udp");
    if (ein) {
      // One flow for the source, each datagram with its own destination.
      ASSERT_EQ(first.reads.size(), 2u);
      EXPECT_EQ(first.reads[1], (std::pair<std::string, std::string>{"two", "1.1.1.1:53"}));
    } else {
      EXPECT_EQ(f.handler->flows[1]->md.Destination.String(), "1.1.1.1:53");
    }
    auto replies = Replies(f.dev.out);
    // The NAT mode changes only the grouping: each reply still comes from the address its datagram
    // was sent to.
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].from, "9.9.9.9:53");
    EXPECT_EQ(replies[0].to, "198.18.0.1:5000");
    EXPECT_EQ(replies[0].payload, "re:one");
    EXPECT_EQ(replies[1].from, "1.1.1.1:53");
    EXPECT_EQ(replies[1].payload, "re:two");
    EXPECT_EQ(replies[2].from, "[2001:db8::53]:53");
    EXPECT_EQ(replies[2].to, "[fdfe:dcba:9876::1]:6000");
  }
}

TEST(TunUdpFlows, ReplyAboveTheMtuIsFragmented) {
  Fixture f(false, 1500);
  std::string big(4000, 'x');
  // A repeating alphabet rather than one letter, so fragments put together in the wrong order
  // would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  f.dev.Inject(Ep("198.18.0.1", 5000), Ep("9.9.9.9", 53), big);
  f.dev.Inject(Ep("fdfe:dcba:9876::1", 5000), Ep("2001:db8::53", 53), big);
  f.Run();
  for (const auto& p : f.dev.out) EXPECT_LE(p.size(), 1500u);
  // Three fragments for each reply. With its header the UDP datagram has 4008 bytes: IPv4 carries
  // 1480 + 1480 + 1048, and IPv6, with its fragment header and multiples of 8, 1448 + 1448 + 1112.
  EXPECT_EQ(f.dev.out.size(), 6u);
  auto replies = Replies(f.dev.out);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].payload, big);
  EXPECT_EQ(replies[1].payload, big);
}

TEST(TunUdpFlows, IdleFlowTimesOutAndANewOneFollows) {
  Fixture f(false);
  auto app = Ep("198.18.0.1", 5000), dns = Ep("9.9.9.9", 53);
  f.dev.Inject(app, dns, "q1");
  f.Run();
  ASSERT_EQ(f.handler->flows.size(), 1u);
  f.clock->Advance(299s);
  f.Run();
  f.dev.Inject(app, dns, "q2");  // traffic moves the time-out
  f.Run();
  // Now 598 s since the start but 299 s since q2, so the flow must still live.
  f.clock->Advance(299s);
  f.Run();
  EXPECT_FALSE(f.handler->flows[0]->ended);
  EXPECT_EQ(f.stack->UdpFlows(), 1u);
  // Now 301 s idle: the idle task ends the flow and the handler's waiting read returns
  // ErrUdpTimeout.
  f.clock->Advance(2s);
  f.Run();
  ASSERT_TRUE(f.handler->flows[0]->ended);
  EXPECT_TRUE(f.handler->flows[0]->end.Is(ErrUdpTimeout));
  EXPECT_TRUE(f.handler->flows[0]->end.Timeout());
  EXPECT_EQ(f.handler->flows[0]->reads.size(), 2u);
  EXPECT_EQ(f.stack->UdpFlows(), 0u);
  // Same addresses, yet a new flow: the old one left the table when it timed out.
  f.dev.Inject(app, dns, "q3");
  f.Run();
  ASSERT_EQ(f.handler->flows.size(), 2u);
  EXPECT_EQ(f.handler->flows[1]->reads.size(), 1u);
}

TEST(TunUdpFlows, FullQueueDropsAndCloseEndsFlows) {
  Fixture f(false, 1500, 4);
  f.handler->gate = std::make_unique<Event>();  // not reading yet
  auto app = Ep("198.18.0.1", 5000), dns = Ep("9.9.9.9", 53);
  for (int i = 0; i < 10; ++i) f.dev.Inject(app, dns, "q" + std::to_string(i));
  f.Run();
  // The queue holds q0 to q3, and q4 to q9 are refused: the newest are dropped, not the oldest.
  EXPECT_EQ(f.stack->UdpDropped(), 6u);
  f.handler->gate->Set();
  f.Run();
  ASSERT_EQ(f.handler->flows.size(), 1u);
  ASSERT_EQ(f.handler->flows[0]->reads.size(), 4u);
  EXPECT_EQ(f.handler->flows[0]->reads[3].first, "q3");

  // The handler is suspended in a read here; closing must fail that read and let the call return.
  EXPECT_TRUE(f.Close());
  EXPECT_TRUE(f.handler->flows[0]->ended);
  EXPECT_TRUE(f.handler->flows[0]->end.Is(ErrClosed));
}

// The read deadline: a read already waiting when it is set ends when it
// passes; one set in the past fails the next read at once.
class DeadlineHandler final : public Handler {
 public:
  Task<Error> NewConnection(ContextPtr, net::ConnPtr, Metadata) override { co_return Error(); }
  Task<Error> NewPacketConnection(ContextPtr, net::PacketConnPtr conn, Metadata) override {
    net::WaitReadResult first = co_await conn->WaitReadFrom();
    got_first = !first.err;
    // Handed to the test, which sets the deadline from outside while the next read is waiting.
    flow = conn;
    // Waits with no deadline until the test sets one.
    net::WaitReadResult r = co_await conn->WaitReadFrom();
    waited = r.err;
    (void)conn->SetReadDeadline(std::chrono::steady_clock::now() - 1ms);
    // The queue is empty and the deadline is already past, so this returns without arming the
    // timer.
    r = co_await conn->WaitReadFrom();
    past = r.err;
    (void)conn->Close();
    co_return Error();
  }
  void NewError(ContextPtr, const Error&) override {}
  bool got_first = false;
  net::PacketConnPtr flow;
  Error waited, past;
};

// Read deadlines go by the real steady clock, not the options' Clock, so this test runs in real
// time instead of using the fake clock.
TEST(TunUdpFlows, ReadDeadline) {
  asio::io_context io;
  MemoryDevice dev(io);
  auto handler = std::make_shared<DeadlineHandler>();
  StackOptions o;
  o.Tun = &dev;
  o.Inet4Address = {IPPrefix::Parse("198.18.0.1/30").value()};
  o.Handler = handler;
  KernelStackTuning t;
  t.tcp = false;
  auto stack = NewKernelStack(std::move(o), t);
  ASSERT_FALSE(stack->Start());
  dev.Inject(Ep("198.18.0.1", 5000), Ep("9.9.9.9", 53), "q");
  test::RunUntilIdle(io);
  ASSERT_TRUE(handler->got_first);
  ASSERT_TRUE(handler->flow);
  EXPECT_FALSE(handler->waited);
  (void)handler->flow->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  // Waits about 2 s at most. past is set after waited, so once it is there both results are in.
  for (int i = 0; i < 200 && !handler->past; ++i) io.run_for(10ms);
  EXPECT_TRUE(handler->waited.Is(ErrDeadlineExceeded)) << handler->waited.Message();
  EXPECT_TRUE(handler->past.Is(ErrDeadlineExceeded)) << handler->past.Message();
  TaskGroup closing("test close");
  bool done = false;
  closing.SpawnFn(io.get_executor(), [&]() -> Task<void> {
    (void)co_await stack->Close();
    done = true;
  });
  for (int i = 0; i < 100 && !done; ++i) io.run_for(10ms);
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace core::tun
