// The selector group: routes through the member whose name is its current
// choice, and through its first member while the choice names none. The
// choice is a name, so it keeps its meaning when providers replace their
// lists. GLOBAL is a selector over every proxy.
//
// Threading: the choice is read by every connection and written by Set and
// ForceSet; a small lock guards the text.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/adapter/outboundgroup/group_base.h"

namespace core::adapter::outboundgroup {

extern const Error ErrProxyNotExist;  // "proxy not exist"

// The groups whose member can be chosen by name.
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  // Makes name the choice without checking it.
  virtual void ForceSet(const std::string& name) = 0;
  // Makes name the choice when a member has exactly that name. Never waits:
  // a group whose choice wants a test first starts it and returns.
  virtual Error Set(const std::string& name) = 0;
  // The same for callers that can wait: a group that tests a dead chosen
  // member first (the fallback) returns once that test has ended, so the
  // next connection already sees the member's new state.
  virtual Task<Error> SetAsync(std::string name) { co_return Set(name); }
};

struct SelectorOption {
  GroupBaseOption base;  // Type is set to Selector
  bool DisableUDP = false;
};

class Selector final : public outboundgroup::GroupBase, public SelectAble {
 public:
  explicit Selector(SelectorOption opt);

  // The member named like the choice, else the first member.
  constant::ProxyPtr selectedProxy(bool touch) const;
  // The name of the member in use.
  std::string Now() const { return selectedProxy(false)->Name(); }
  // Fails with ErrProxyNotExist (the choice stays) when no current member has
  // exactly that name.
  Error Set(const std::string& name) override;
  void ForceSet(const std::string& name) override;

  constant::ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr metadata,
                                              std::vector<dialer::Option> opts) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, constant::MetadataPtr metadata,
                                                            std::vector<dialer::Option> opts) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  // {"all", "now", "type": "Selector"}.
  Result<std::string> MarshalJSON() const override;

 private:
  std::string selected() const;

  const bool disableUDP_;
  mutable std::mutex mu_;  // selected_
  std::string selected_ = "COMPATIBLE";
};

std::shared_ptr<Selector> NewSelector(SelectorOption opt);

}  // namespace core::adapter::outboundgroup
