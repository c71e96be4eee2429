// Which underlying connection a new stream goes on: the reuse policy of the
// multiplex client, as a pure function so that it is the same for every
// framing and testable without connections.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace core::transport::mux {

struct ReusePolicy {
  int MaxConnections = 0;  // 0 or less: no limit of this kind
  int MinStreams = 0;
  int MaxStreams = 0;      // used when MaxConnections is 0 or less

  // The option values as given; MinStreams becomes 8 when both MaxConnections
  // and MaxStreams are 0.
  static ReusePolicy FromOptions(int max_connections, int min_streams, int max_streams);
};

struct ConnLoad {
  int streams = 0;        // streams open on it now
  bool can_take = true;   // open and able to carry another stream
};

// The index of the connection to reuse, or nothing to open a new one. An
// able connection without streams is always reused; otherwise the able one
// with the fewest streams (the first of equals) is, unless the policy asks
// for a new connection beside it.
std::optional<size_t> PickConnection(const ReusePolicy& policy, std::span<const ConnLoad> conns);

}  // namespace core::transport::mux
