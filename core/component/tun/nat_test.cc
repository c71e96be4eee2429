/*
 * Checks the NAT table through its public calls: how ports are given out and found again, when an
 * entry ends, and what a full table does. Time is passed in as an argument, so hours of idling are
 * simulated by adding to one fixed start time and nothing sleeps.
 */
#include "core/component/tun/nat.h"

#include <gtest/gtest.h>

#include "core/component/tun/test_endpoint.h"

namespace core::tun {
namespace {

using namespace std::chrono_literals;
using packet::Endpoint;
using packet::kTcpAck;
using packet::kTcpFin;
using packet::kTcpRst;
using packet::kTcpSyn;
using Verdict = TcpNat::Verdict;

using testing::Ep;

const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;

TEST(TcpNat, PortsPerFlowAndLookups) {
  TcpNat nat({.first_port = 2000, .last_port = 2009});
  auto app = Ep("10.0.0.1", 40000), web = Ep("93.184.216.34", 443), other = Ep("93.184.216.34", 80);
  uint16_t p1 = 0, p2 = 0, again = 0;
  ASSERT_EQ(nat.Outbound(app, web, kTcpSyn, t0, &p1), Verdict::kForward);
  ASSERT_EQ(nat.Outbound(app, other, kTcpSyn, t0, &p2), Verdict::kForward);
  EXPECT_NE(p1, p2);
  EXPECT_GE(p1, 2000);
  EXPECT_LE(p2, 2009);
  // The flow is known by now, so an ACK without SYN is accepted and must map to the same port.
  ASSERT_EQ(nat.Outbound(app, web, kTcpAck, t0, &again), Verdict::kForward);
  EXPECT_EQ(again, p1);
  Endpoint src, dst;
  ASSERT_TRUE(nat.Lookup(p2, &src, &dst));
  EXPECT_EQ(src, app);
  EXPECT_EQ(dst, other);
  ASSERT_TRUE(nat.Inbound(p1, kTcpSyn | kTcpAck, t0, &src, &dst));
  EXPECT_EQ(dst, web);
  // Ports are handed out in order from 2000, so two flows leave 2005 free.
  EXPECT_FALSE(nat.Inbound(2005, kTcpAck, t0, &src, &dst));  // no flow there
  EXPECT_FALSE(nat.Inbound(80, kTcpAck, t0, &src, &dst));    // outside the range
  // Only a SYN starts a flow.
  uint16_t p = 0;
  EXPECT_EQ(nat.Outbound(app, Ep("1.1.1.1", 443), kTcpAck, t0, &p), Verdict::kUnknown);
  EXPECT_EQ(nat.Outbound(app, Ep("1.1.1.1", 443), kTcpSyn | kTcpAck, t0, &p), Verdict::kUnknown);
  // The two refused segments must not have left entries behind.
  EXPECT_EQ(nat.Size(), 2u);
}

// How an entry ends, by the segments it saw and the time passed.
TEST(TcpNat, EntriesEnd) {
  struct Step {
    bool outbound;
    uint8_t flags;
  };
  // The opening SYN is sent for each case and is not listed in steps. All steps happen at t0, so
  // after counts from the last segment as well as from the start of closing. The limits are
  // inclusive: a grace of 10s keeps the entry at 9s and ends it at 10s. In the one-way FIN case
  // the engine's SYN-ACK matters, since without an answer the 120s handshake limit would end the
  // flow before 600s.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::chrono::seconds after;
    bool gone;
  } cases[] = {
      {"fin both ways, within the grace", {{true, kTcpFin | kTcpAck}, {false, kTcpFin | kTcpAck}}, 9s, false},
      {"fin both ways, after the grace", {{true, kTcpFin | kTcpAck}, {false, kTcpFin | kTcpAck}}, 10s, true},
      {"fin one way only", {{false, kTcpSyn | kTcpAck}, {true, kTcpFin | kTcpAck}}, 600s, false},
      {"reset from the application", {{false, kTcpSyn | kTcpAck}, {true, kTcpRst}}, 10s, true},
      {"reset from the engine", {{false, kTcpRst | kTcpAck}}, 10s, true},
      {"unanswered handshake, idle", {}, 120s, true},
      {"unanswered handshake, not yet", {}, 119s, false},
      {"established, idle", {{false, kTcpSyn | kTcpAck}}, 2h, true},
      {"established, not yet idle", {{false, kTcpSyn | kTcpAck}}, 1h, false},
  };
  for (const auto& c : cases) {
    TcpNat nat({.grace = 10s, .idle = 2h, .handshake_idle = 120s});
    uint16_t port = 0;
    ASSERT_EQ(nat.Outbound(Ep("10.0.0.1", 1), Ep("10.9.9.9", 2), kTcpSyn, t0, &port), Verdict::kForward);
    Endpoint s, d;
    for (const auto& step : c.steps) {
      if (step.outbound) {
        uint16_t p = 0;
        // A FIN or reset is forwarded too, because the flow exists; it only starts or prepares the
        // closing.
        ASSERT_EQ(nat.Outbound(Ep("10.0.0.1", 1), Ep("10.9.9.9", 2), step.flags, t0, &p), Verdict::kForward);
      } else {
        ASSERT_TRUE(nat.Inbound(port, step.flags, t0, &s, &d));
      }
    }
    nat.Sweep(t0 + c.after);
    EXPECT_EQ(nat.Size(), c.gone ? 0u : 1u) << c.name;
  }
}

TEST(TcpNat, FullTableRefusesAndPortsComeBackLate) {
  // The capacity of 3 is below the four ports of the range, so the refusal below comes from the
  // capacity while port 3003 is still free.
  TcpNat nat({.first_port = 3000, .last_port = 3003, .capacity = 3, .grace = 1s});
  auto app = Ep("fd00::1", 1000);
  std::vector<uint16_t> ports;
  for (uint16_t i = 0; i < 3; ++i) {
    uint16_t p = 0;
    ASSERT_EQ(nat.Outbound(app, Ep("2001:db8::1", uint16_t(80 + i)), kTcpSyn, t0, &p), Verdict::kForward);
    ports.push_back(p);
  }
  uint16_t p = 0;
  EXPECT_EQ(nat.Outbound(app, Ep("2001:db8::1", 99), kTcpSyn, t0, &p), Verdict::kFull);
  // The first flow resets; after the grace its room is free again, and the
  // next flow takes the port not used yet rather than the one just freed.
  Endpoint s, d;
  ASSERT_TRUE(nat.Inbound(ports[0], kTcpRst, t0, &s, &d));
  // The reset has only started the 1s grace, so at t0 the entry still counts and the sweep frees
  // nothing.
  EXPECT_EQ(nat.Outbound(app, Ep("2001:db8::1", 99), kTcpSyn, t0, &p), Verdict::kFull);
  // One second later the sweep drops the reset flow, while the other two are far from their 120s
  // handshake limit. That makes two old flows plus this one.
  ASSERT_EQ(nat.Outbound(app, Ep("2001:db8::1", 99), kTcpSyn, t0 + 1s, &p), Verdict::kForward);
  EXPECT_EQ(p, 3003);
  EXPECT_EQ(nat.Size(), 3u);
}

}  // namespace
}  // namespace core::tun
