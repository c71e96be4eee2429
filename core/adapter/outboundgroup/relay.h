// The relay group: chains its members, so a connection through members A, B
// and C reaches C's server through B, which is reached through A. A member
// that is a group stands for the member it currently chooses for the
// connection, followed down to an adapter with no member of its own; DIRECT
// and COMPATIBLE hops drop out. No filters, no test URL, no failure counting.
//
// Threading: no state of its own; each connection derives its hops anew.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/adapter/outboundgroup/group_base.h"

namespace core::adapter::outboundgroup {

struct RelayOption {
  GroupBaseOption base;  // Type is set to Relay; filters are dropped
};

class Relay final : public outboundgroup::GroupBase {
 public:
  explicit Relay(RelayOption opt);

  // The hops (every member followed down through Unwrap, DIRECT and
  // COMPATIBLE left out) and the chain entries (every member and adapter
  // passed on the way, in the order met). metadata may be null.
  std::pair<ProxyList, ProxyList> proxies(const constant::Metadata* metadata, bool touch) const;

  // No hop: a new DIRECT; one hop: that hop as it is; more: each hop dialed
  // through the ones before it.
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr metadata,
                                              std::vector<dialer::Option> opts) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, constant::MetadataPtr metadata,
                                                            std::vector<dialer::Option> opts) override;
  // True without hops; else, from the last hop back: UDP over TCP ends the
  // walk with true, no UDP or no UDP through a dialer gives false.
  bool SupportUDP() const override;
  // The last hop's address; "" without hops (DIRECT has none either).
  std::string Addr() const override;
  // {"all", "type": "Relay"}.
  Result<std::string> MarshalJSON() const override;
};

std::shared_ptr<Relay> NewRelay(RelayOption opt);

}  // namespace core::adapter::outboundgroup
