// Rule sets: named collections of domains, IP prefixes or whole rules loaded
// from a rule file (local or downloaded) and refreshed in the background;
// the process-wide registry of them; and the RULE-SET rule that refers to one
// by name.
//
// Every load parses into a new strategy and publishes it whole with one
// atomic store: a connection matching during a reload sees the complete old
// set until the complete new one replaces it, and never waits.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/clock.h"
#include "core/common/error.h"
#include "core/common/structure/value.h"
#include "core/component/resource/fetcher.h"
#include "core/constant/provider/provider.h"
#include "core/rules/common/base.h"
#include "core/rules/logic/logic.h"

namespace core::rules::provider {

using constant::provider::RuleBehavior;
using constant::provider::RuleFormat;
using constant::provider::RuleProvider;
using constant::provider::RuleProviderPtr;

// The matcher of one loaded rule file; immutable once published.
class ruleStrategy {
 public:
  virtual ~ruleStrategy() = default;
  virtual size_t Count() const = 0;
  virtual void FinishInsert() = 0;
  virtual void Insert(std::string_view rule) = 0;
  virtual bool Match(const constant::Metadata& metadata) const = 0;
  virtual void Reset() = 0;
  virtual bool ShouldFindProcess() const = 0;
  virtual bool ShouldResolveIP() const = 0;
};
using StrategyPtr = std::shared_ptr<const ruleStrategy>;

std::unique_ptr<ruleStrategy> NewDomainStrategy();
std::unique_ptr<ruleStrategy> NewIPCidrStrategy();
std::unique_ptr<ruleStrategy> NewClassicalStrategy(logic::ParseRuleFunc parse);

// Fills a new strategy of the behaviour from a rule file.
Result<StrategyPtr> rulesParse(std::string_view bytes, RuleBehavior behavior, RuleFormat format,
                               const logic::ParseRuleFunc& parse);

class ruleSetProvider;

// The handle handed out; releasing it stops the set's refreshes.
class RuleSetProvider final : public RuleProvider, public std::enable_shared_from_this<RuleSetProvider> {
 public:
  explicit RuleSetProvider(std::shared_ptr<ruleSetProvider> body) : body_(std::move(body)) {}
  ~RuleSetProvider() override;

  std::string Name() const override;
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Rule; }
  constant::provider::VehicleType VehicleType() const override;
  Task<Error> Initial() override;
  Task<Error> Update() override;
  RuleBehavior Behavior() const override;
  bool Match(const constant::Metadata& metadata) const override;
  // A rule set is no rule of its own; this gives a RULE-SET rule over it.
  constant::RulePtr AsRule(const std::string& adapter) const override;
  bool ShouldFindProcess() const override;
  bool ShouldResolveIP() const override;

  RuleFormat Format() const;
  const constant::provider::VehiclePtr& Vehicle() const;
  // Entries in the current set.
  size_t Count() const;
  std::optional<TimeSource::WallTime> UpdatedAt() const;
  Error Destroy();

 private:
  std::shared_ptr<ruleSetProvider> body_;
};

// interval: refresh period (zero or negative: none). A null clock is the real one.
RuleProviderPtr NewRuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                                   std::chrono::nanoseconds interval, constant::provider::VehiclePtr vehicle,
                                   logic::ParseRuleFunc parse, TimeSourcePtr clock = nullptr);

// One entry of the configuration's rule-providers section.
Result<RuleProviderPtr> ParseRuleProvider(const std::string& name, const cfg::Map& mapping,
                                          logic::ParseRuleFunc parse, TimeSourcePtr clock = nullptr);

// The process-wide registry. Configuration parsing stores every provider;
// RULE-SET rules and the resolver's rule-set policies look them up.
void SetRuleProvider(const std::string& name, RuleProviderPtr provider);
// nullptr when no provider has that name.
RuleProviderPtr GetRuleProvider(const std::string& name);

// The RULE-SET rule: keeps the provider it found and asks it at each match.
class RuleSet final : public common::Base {
 public:
  RuleSet(std::string name, std::string adapter, RuleProviderPtr provider, bool noResolveIP)
      : ruleProviderName_(std::move(name)),
        adapter_(std::move(adapter)),
        ruleProvider_(std::move(provider)),
        noResolveIP_(noResolveIP) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(const constant::Metadata& metadata) const override {
    const RuleProviderPtr p = provider();
    return common::Matched(p && p->Match(metadata), adapter_);
  }
  std::string Payload() const override {
    const RuleProviderPtr p = provider();
    return p ? p->Name() : ruleProviderName_;
  }
  constant::RuleType RuleType() const override { return constant::RuleType::RuleSet; }
  bool ShouldResolveIP() const override {
    const RuleProviderPtr p = provider();
    return !noResolveIP_ && p && p->ShouldResolveIP();
  }
  bool ShouldFindProcess() const override {
    const RuleProviderPtr p = provider();
    return p && p->ShouldFindProcess();
  }

  // The same rule holding its provider weakly, for a RULE-SET inside a rule
  // set: sets that name each other (or one that names itself) would
  // otherwise keep each other alive once the registry lets go of them. The
  // registry keeps the named set alive while it is configured; once it is
  // gone the rule matches nothing.
  std::shared_ptr<RuleSet> Weak() const {
    auto weak = std::make_shared<RuleSet>(ruleProviderName_, adapter_, nullptr, noResolveIP_);
    weak->weakProvider_ = provider();
    return weak;
  }

 private:
  RuleProviderPtr provider() const { return ruleProvider_ ? ruleProvider_ : weakProvider_.lock(); }

  std::string ruleProviderName_;
  std::string adapter_;
  RuleProviderPtr ruleProvider_;
  std::weak_ptr<constant::provider::RuleProvider> weakProvider_;
  bool noResolveIP_;
};

// "rule set <name> not found" when the registry has no such provider.
Result<std::shared_ptr<RuleSet>> NewRuleSet(const std::string& name, const std::string& adapter, bool noResolveIP);

}  // namespace core::rules::provider
