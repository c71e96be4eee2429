/*
 * Chooses the able connection with the fewest streams, then lets the policy decide whether to
 * share it or ask for a new one.
 */
#include "core/transport/mux/policy.h"

namespace core::transport::mux {

ReusePolicy ReusePolicy::FromOptions(int max_connections, int min_streams, int max_streams) {
  ReusePolicy p{max_connections, min_streams, max_streams};
  if (max_connections == 0 && max_streams == 0) p.MinStreams = 8;
  return p;
}

std::optional<size_t> PickConnection(const ReusePolicy& policy, std::span<const ConnLoad> conns) {
  std::optional<size_t> best;
  for (size_t i = 0; i < conns.size(); ++i) {
    if (!conns[i].can_take) continue;
    // The strict comparison keeps the first of equals.
    if (!best || conns[i].streams < conns[*best].streams) best = i;
  }
  if (!best) return std::nullopt;
  const int streams = conns[*best].streams;
  if (streams == 0) return best;
  if (policy.MaxConnections > 0) {
    // Counts unable connections too. With limits 2 and 3, one connection holding 3 streams gives a
    // new one, but two connections are shared however busy.
    const bool room = conns.size() < static_cast<size_t>(policy.MaxConnections);
    if (room && streams >= policy.MinStreams) return std::nullopt;
    return best;
  }
  if (policy.MaxStreams <= 0 || streams >= policy.MaxStreams) return std::nullopt;
  return best;
}

}  // namespace core::transport::mux
