// The proxy-set provider: a named list of proxies loaded from a file or an
// HTTP URL (a YAML document with `proxies`, or a share-link subscription),
// filtered by name and type, refreshed by the fetcher's pull loop, and for
// HTTP sources with the subscription's traffic figures.
//
// Ownership: the handle (ProxySetProvider) is what configuration, groups and
// the tunnel hold; the provider's tasks (health loop, pull loop, one-off
// checks, subscription fetches) hold only the inner record. Releasing the
// last handle stops them all without waiting.
//
// Threading: every operation may be called from any task. A new list is
// published before its version, so a reader that sees the new version sees
// the new list; the list and the subscription figures are replaced whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter/provider/filters.h"
#include "core/adapter/provider/healthcheck.h"
#include "core/common/clock.h"
#include "core/common/structure/value.h"
#include "core/component/resource/fetcher.h"
#include "core/constant/provider/provider.h"

namespace core::adapter::provider {

// Traffic figures of a subscription ("subscription-userinfo").
struct SubscriptionInfo {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;  // Unix seconds; 0 when the header names none
  friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
};

// Reads "upload=N; download=N; total=N" (and "expire=N") anywhere in the
// header text, ignoring letter case. No information and no error: the text
// is not in that form. A number beyond 64 bits is an error.
Result<std::optional<SubscriptionInfo>> NewSubscriptionInfo(std::string_view text);

using ProxyListParser = std::function<Result<std::vector<constant::ProxyPtr>>(std::string_view)>;

// The content parser: YAML `proxies` or a subscription, then the filter walk
// (filter pieces first, document order second; every name taken once). An
// empty `filter` is one pass with no name test.
Result<ProxyListParser> proxiesParseAndFilter(const std::string& filter, const std::string& excludeFilter,
                                              const std::string& excludeType, const std::string& dialerProxy);

class proxySetProvider;

class ProxySetProvider final : public constant::provider::ProxyProvider {
 public:
  explicit ProxySetProvider(std::shared_ptr<proxySetProvider> inner) : inner_(std::move(inner)) {}
  // Stops the health loop, the pull loop and running subscription fetches.
  ~ProxySetProvider() override;

  std::string Name() const override;
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  constant::provider::VehicleType VehicleType() const override;
  // The first load: the list (version 1), the pull loop, the subscription
  // figures, and the connections through this provider closed.
  Task<Error> Initial() override;
  // One refresh; new content sets a new list.
  Task<Error> Update() override;

  std::vector<constant::ProxyPtr> Proxies() const override;
  uint32_t Version() const override;
  Task<void> HealthCheck() override;
  void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expectedStatus, std::string filter,
                               unsigned interval) override;
  void Touch() override;

  // {"name", "proxies", "subscriptionInfo", "testUrl", "type", "updatedAt",
  // "vehicleType"}.
  Result<std::string> MarshalJSON() const;
  const constant::provider::VehiclePtr& Vehicle() const;
  std::optional<SubscriptionInfo> GetSubscriptionInfo() const;
  std::optional<TimeSource::WallTime> UpdatedAt() const;
  // Stops the pull loop.
  Error Destroy();

  const HealthCheckPtr& healthCheck() const;

 private:
  std::shared_ptr<proxySetProvider> inner_;
};

using ProxySetProviderPtr = std::shared_ptr<ProxySetProvider>;

// interval: pull period (zero or negative: none). A null clock is the real one.
Result<ProxySetProviderPtr> NewProxySetProvider(std::string name, std::chrono::nanoseconds interval,
                                                const std::string& filter, const std::string& excludeFilter,
                                                const std::string& excludeType, const std::string& dialerProxy,
                                                constant::provider::VehiclePtr vehicle, HealthCheckPtr hc,
                                                TimeSourcePtr clock = nullptr);

extern const Error ErrVehicleType;  // "unsupport vehicle type"
extern const Error ErrNotSubPath;   // "path is not subpath of home directory"

// One entry of the configuration's `proxy-providers`.
Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(const std::string& name, const cfg::Map& mapping,
                                                                TimeSourcePtr clock = nullptr);

}  // namespace core::adapter::provider
