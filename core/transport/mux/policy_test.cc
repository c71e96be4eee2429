/*
 * Checks the option defaults and the choice of connection with tables of literal loads, one row
 * per rule.
 */
#include "core/transport/mux/policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace core::transport::mux {
namespace {

TEST(MuxPolicy, MinStreamsDefault) {
  struct Case {
    int max_conn, min_streams, max_streams, want_min;
  };
  // The second row shows that a given 3 is overwritten by 8; a nonzero limit of either kind keeps
  // the given value.
  for (const Case& c : {Case{0, 0, 0, 8}, Case{0, 3, 0, 8}, Case{2, 0, 0, 0}, Case{0, 0, 4, 0}, Case{2, 5, 0, 5}}) {
    EXPECT_EQ(ReusePolicy::FromOptions(c.max_conn, c.min_streams, c.max_streams).MinStreams, c.want_min)
        << c.max_conn << " " << c.min_streams << " " << c.max_streams;
  }
}

TEST(MuxPolicy, PickTable) {
  constexpr int kNew = -1;
  struct Case {
    const char* name;
    ReusePolicy policy;  // as FromOptions makes it
    std::vector<ConnLoad> conns;
    int want;  // index, or kNew
  };
  const auto P = ReusePolicy::FromOptions;
  // Has the lowest possible load, so it would win every comparison if can_take were not checked
  // first.
  const ConnLoad closed{0, false};
  // In the row with P(2, 1, 1), both connections exceed the stream limit of 1, yet index 0 is
  // expected: the connection limit is set and full, so the stream limit is not consulted.
  const Case cases[] = {
      {"no connections", P(0, 0, 0), {}, kNew},
      {"only unable ones", P(4, 1, 0), {closed, {1, false}}, kNew},
      {"idle one is reused even when all limits say new", P(0, 0, 0), {{3, true}, {0, true}}, 1},
      {"all zero: busy connection never shared", P(0, 0, 0), {{1, true}}, kNew},
      {"max-streams: below it, fewest streams reused", P(0, 0, 4), {{3, true}, {2, true}}, 1},
      {"max-streams: reached", P(0, 0, 4), {{4, true}, {5, true}}, kNew},
      {"max-streams: unable one skipped", P(0, 0, 4), {{0, false}, {2, true}}, 1},
      {"max-connections: below min-streams reused", P(2, 3, 0), {{2, true}}, 0},
      {"max-connections: min-streams reached, room left", P(2, 3, 0), {{3, true}}, kNew},
      {"max-connections: full, busiest limit ignored", P(2, 3, 0), {{9, true}, {7, true}}, 1},
      {"max-connections: unable ones count toward the limit", P(2, 3, 0), {closed, {5, true}}, 1},
      {"max-connections wins over max-streams", P(2, 1, 1), {{5, true}, {6, true}}, 0},
      {"equal loads: the first", P(0, 0, 10), {{2, true}, {2, true}}, 0},
  };
  for (const Case& c : cases) {
    const std::optional<size_t> got = PickConnection(c.policy, c.conns);
    // An empty result is mapped to -1, which no index can equal, so one int covers both outcomes.
    EXPECT_EQ(got ? static_cast<int>(*got) : kNew, c.want) << c.name;
  }
}

}  // namespace
}  // namespace core::transport::mux
