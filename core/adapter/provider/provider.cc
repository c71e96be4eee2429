/*
 * Implements a provider over a list fixed at construction, so loading and updating succeed without
 * doing anything. The factory refuses an empty list and starts the health check's loop; the
 * destructor ends it.
 */
#include "core/adapter/provider/provider.h"

#include <nlohmann/json.hpp>

namespace core::adapter::provider {

const Error ErrNeedOneProxy = Error::New("provider need one proxy at least");

CompatibleProvider::CompatibleProvider(std::string name, std::vector<constant::ProxyPtr> proxies, HealthCheckPtr hc)
    : name_(std::move(name)), proxies_(std::move(proxies)), healthCheck_(std::move(hc)) {}

CompatibleProvider::~CompatibleProvider() { healthCheck_->close(); }

Task<Error> CompatibleProvider::Initial() { co_return Error(); }
Task<Error> CompatibleProvider::Update() { co_return Error(); }

Result<std::string> CompatibleProvider::MarshalJSON() const {
  nlohmann::json proxies = nlohmann::json::array();
  for (const constant::ProxyPtr& p : proxies_) {
    Result<std::string> one = p->MarshalJSON();
    if (!one.ok()) return one.error();
    // With exceptions turned off, text that is not JSON gives a discarded value instead of a
    // throw.
    proxies.push_back(nlohmann::json::parse(*one, nullptr, false));
  }
  nlohmann::json j = nlohmann::json::object();
  j["name"] = name_;
  j["proxies"] = std::move(proxies);
  j["testUrl"] = healthCheck_->url();
  j["type"] = std::string(constant::provider::String(Type()));
  j["vehicleType"] = std::string(constant::provider::String(VehicleType()));
  return j.dump();
}

Result<CompatibleProviderPtr> NewCompatibleProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
                                                    HealthCheckPtr hc) {
  if (proxies.empty()) return ErrNeedOneProxy;
  // Comes after the empty-list test, so a refused call leaves no loop running. It must also come
  // before hc is moved into the provider on the next line.
  if (hc->Auto()) hc->startProcess();
  return std::make_shared<CompatibleProvider>(std::move(name), std::move(proxies), std::move(hc));
}

}  // namespace core::adapter::provider
