// The load-balance group: spreads connections over its members with one of
// three strategies fixed at construction: consistent-hashing (the same
// registrable domain always goes to the same live member), round-robin (live
// members in turn) and sticky-sessions (the same source and destination keep
// their member for ten minutes). Only members alive for the group's test URL
// are picked; the first member when none is.
//
// Threading: consistent hashing keeps no mutable state; round-robin takes a
// lock for its scan; sticky sessions use the cache's own lock per step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/adapter/outboundgroup/group_base.h"

namespace core::adapter::outboundgroup {

extern const Error ErrUnsupportedStrategy;  // "unsupported strategy"

// The site a connection belongs to: an IP-literal host itself, else the
// host's registrable domain (public suffix plus one label, lower-cased),
// else the destination IP's text, else "". Null metadata gives "".
std::string getKey(const constant::Metadata* metadata);
// The source IP's text followed by getKey.
std::string getKeyWithSrcAndDst(const constant::Metadata* metadata);
// Jump consistent hash (Lamping and Veach) of key over buckets.
int32_t jumpHash(uint64_t key, int32_t buckets);

// Picks one of members (never empty) for metadata (may be null).
using strategyFn = std::function<constant::ProxyPtr(const ProxyList& members, const constant::Metadata* metadata,
                                                    bool touch)>;

struct LoadBalanceOption {
  GroupBaseOption base;  // Type is set to LoadBalance
  bool DisableUDP = false;
  std::string URL;
  std::string ExpectedStatus;
};

class LoadBalance final : public outboundgroup::GroupBase {
 public:
  LoadBalance(LoadBalanceOption opt, strategyFn strategy);

  // The member for metadata; touch marks the providers used.
  constant::ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr metadata,
                                              std::vector<dialer::Option> opts) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, constant::MetadataPtr metadata,
                                                            std::vector<dialer::Option> opts) override;
  bool SupportUDP() const override { return !disableUDP_; }
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  // {"all", "expectedStatus", "testUrl", "type": "LoadBalance"}.
  Result<std::string> MarshalJSON() const override;

 private:
  constant::ProxyPtr pick(const constant::Metadata* metadata, bool touch) const;

  const bool disableUDP_;
  const strategyFn strategyFn_;
  const std::string testUrl_;
  const std::string expectedStatus_;
};

// strategy: exactly "consistent-hashing", "round-robin" or
// "sticky-sessions"; anything else fails with "unsupported strategy: <text>".
// clock times the sticky sessions' ages and seeds (null: the real clock).
Result<std::shared_ptr<LoadBalance>> NewLoadBalance(LoadBalanceOption opt, std::string_view strategy,
                                                    TimeSourcePtr clock = nullptr);

}  // namespace core::adapter::outboundgroup
