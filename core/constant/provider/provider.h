// Providers: named sources of proxies or rules that load their content
// through a vehicle and refresh it.
//
// Implemented by the proxy providers and the rule-set providers. Initial and
// Update run on the caller's coroutine and may read files or fetch over
// HTTP; Proxies, Match and the flag queries are called by connections on any
// thread while an update swaps the content, so implementations publish their
// content as an immutable snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/runtime.h"
#include "core/common/utils/ranges.h"
#include "core/constant/adapters.h"
#include "core/constant/metadata.h"
#include "core/constant/provider/types.h"
#include "core/constant/rule.h"

namespace core::constant::provider {

// What every provider offers.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string Name() const = 0;
  virtual ProviderType Type() const = 0;
  virtual provider::VehicleType VehicleType() const = 0;
  // The first load.
  virtual Task<Error> Initial() = 0;
  // Reloads now.
  virtual Task<Error> Update() = 0;
};

class ProxyProvider : public Provider {
 public:
  // The current proxy list.
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  // Grows by one each time the provider replaces its proxy list.
  virtual uint32_t Version() const = 0;
  // Tests all its proxies now.
  virtual Task<void> HealthCheck() = 0;
  // Adds url to the provider's health check, with the HTTP statuses that count
  // as success (empty: any), a name filter and the interval in seconds.
  virtual void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expectedStatus,
                                       std::string filter, unsigned interval) = 0;
  // Records use, for lazy health checks.
  virtual void Touch() = 0;
};

class RuleProvider : public Provider {
 public:
  virtual RuleBehavior Behavior() const = 0;
  // Whether metadata matches any rule of the set.
  virtual bool Match(const Metadata& metadata) const = 0;
  // The set as one rule whose target is adapter.
  virtual RulePtr AsRule(const std::string& adapter) const = 0;
  virtual bool ShouldFindProcess() const = 0;
  virtual bool ShouldResolveIP() const = 0;
};

// The reader of a provider's raw bytes.
class Vehicle {
 public:
  virtual ~Vehicle() = default;
  // The local file.
  virtual std::string Path() const = 0;
  virtual Task<Result<std::string>> Read() = 0;
  virtual provider::VehicleType Type() const = 0;
};

using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;
using RuleProviderPtr = std::shared_ptr<RuleProvider>;
using VehiclePtr = std::shared_ptr<Vehicle>;

}  // namespace core::constant::provider
