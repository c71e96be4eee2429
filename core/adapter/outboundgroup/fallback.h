// The fallback group: routes through the first member, in member order,
// that is alive for the group's test URL. A member chosen by hand is used
// while it stays alive for that URL; once it is found dead the choice is
// dropped. Liveness comes from the providers' health checks and the group
// base's failure counter.
//
// Threading: the walk runs on every connection and on rule matching and may
// clear the hand choice; the choice is a shared text swapped whole, and the
// walk clears only the choice it read, so a newer Set is never lost.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/adapter/outboundgroup/selector.h"

namespace core::adapter::outboundgroup {

struct FallbackOption {
  GroupBaseOption base;  // Type is set to Fallback
  bool DisableUDP = false;
  std::string URL;
  std::string ExpectedStatus;
};

class Fallback final : public outboundgroup::GroupBase, public SelectAble {
 public:
  // How long Set waits for its test of a dead chosen member.
  static constexpr std::chrono::seconds kSetTestTimeout{5};

  explicit Fallback(FallbackOption opt);

  // The hand choice while it is alive for the URL (members before it passed
  // over), else the first live member after it or, without a choice, of the
  // whole list; the first member when none is alive.
  constant::ProxyPtr findAliveProxy(bool touch) const;
  std::string Now() const { return findAliveProxy(false)->Name(); }
  // Fails with ErrProxyNotExist (nothing changes) when no current member has
  // exactly that name. A chosen member that is dead for the URL is tested
  // once (5 s, its result kept for this URL): SetAsync waits for the test,
  // Set starts it and returns.
  Error Set(const std::string& name) override;
  Task<Error> SetAsync(std::string name) override;
  void ForceSet(const std::string& name) override;

  constant::ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr metadata,
                                              std::vector<dialer::Option> opts) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, constant::MetadataPtr metadata,
                                                            std::vector<dialer::Option> opts) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  // {"all", "expected", "now", "testUrl", "type": "Fallback"}.
  Result<std::string> MarshalJSON() const override;

 private:
  // The member named name, made the choice; null when there is none. Sets
  // *test when that member is dead for the URL.
  constant::ProxyPtr choose(const std::string& name, bool* test);
  // The test of a chosen dead member; holds what it uses.
  static Task<void> testMember(constant::ProxyPtr member, std::string url, std::string expectedStatus);

  const bool disableUDP_;
  const std::string testUrl_;
  const std::string expectedStatus_;
  // Null: no hand choice.
  mutable std::atomic<std::shared_ptr<const std::string>> selected_;
};

std::shared_ptr<Fallback> NewFallback(FallbackOption opt);

}  // namespace core::adapter::outboundgroup
