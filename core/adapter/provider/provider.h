// Proxy providers. The compatible provider holds the fixed list of a group's
// own `proxies` (named after the group) or of every proxy (the provider
// behind GLOBAL), with its health check.
//
// The provider object is the handle that configuration, groups and the
// tunnel hold; its health check's loop holds only the health check, so
// releasing the last handle ends the loop (close() in the destructor).
//
// Threading: every operation may be called from any task; the list never
// changes, the health check guards itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/adapter/provider/healthcheck.h"
#include "core/constant/provider/provider.h"

namespace core::adapter::provider {

extern const Error ErrNeedOneProxy;  // "provider need one proxy at least"

class CompatibleProvider final : public constant::provider::ProxyProvider {
 public:
  // Use NewCompatibleProvider.
  CompatibleProvider(std::string name, std::vector<constant::ProxyPtr> proxies, HealthCheckPtr hc);
  // Stops the health check's loop.
  ~CompatibleProvider() override;

  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::Compatible;
  }
  // Nothing to load.
  Task<Error> Initial() override;
  Task<Error> Update() override;

  std::vector<constant::ProxyPtr> Proxies() const override { return proxies_; }
  uint32_t Version() const override { return 0; }
  Task<void> HealthCheck() override { return healthCheck_->check(); }
  void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expectedStatus, std::string filter,
                               unsigned interval) override {
    healthCheck_->registerHealthCheckTask(std::move(url), std::move(expectedStatus), std::move(filter), interval);
  }
  void Touch() override { healthCheck_->touch(); }

  // {"name", "proxies" (each proxy's JSON), "testUrl", "type": "Proxy",
  // "vehicleType": "Compatible"}, keys sorted.
  Result<std::string> MarshalJSON() const;

  const HealthCheckPtr& healthCheck() const { return healthCheck_; }

 private:
  const std::string name_;
  const std::vector<constant::ProxyPtr> proxies_;
  const HealthCheckPtr healthCheck_;
};

using CompatibleProviderPtr = std::shared_ptr<CompatibleProvider>;

// Fails with ErrNeedOneProxy for an empty list; starts the health check's
// loop when it has an interval (the first check falls due one interval later).
Result<CompatibleProviderPtr> NewCompatibleProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
                                                    HealthCheckPtr hc);

}  // namespace core::adapter::provider
