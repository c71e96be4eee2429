// Test support for the group tests: a provider whose list and version the
// test sets (standing in for the providers that load files and URLs), and
// named members.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/direct.h"
#include "core/adapter/proxy.h"
#include "core/constant/provider/provider.h"

namespace core::adapter::outboundgroup::testsupport {

class FakeProvider final : public constant::provider::ProxyProvider {
 public:
  struct Registration {
    std::string url;
    utils::IntRanges<uint16_t> expectedStatus;
    std::string filter;
    unsigned interval;
  };

  explicit FakeProvider(std::string name) : name_(std::move(name)) {}

  // A new list: the version grows by one.
  void Set(std::vector<constant::ProxyPtr> list) {
    {
      std::lock_guard lk(mu_);
      list_ = std::move(list);
    }
    version_++;
  }

  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::HTTP; }
  Task<Error> Initial() override { co_return Error(); }
  Task<Error> Update() override { co_return Error(); }
  std::vector<constant::ProxyPtr> Proxies() const override {
    proxiesCalls++;
    std::lock_guard lk(mu_);
    return list_;
  }
  uint32_t Version() const override { return version_.load(); }
  Task<void> HealthCheck() override {
    healthChecks++;
    co_return;
  }
  void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expectedStatus, std::string filter,
                               unsigned interval) override {
    std::lock_guard lk(mu_);
    registrations.push_back({std::move(url), std::move(expectedStatus), std::move(filter), interval});
  }
  void Touch() override { touches++; }

  mutable std::atomic<int> proxiesCalls{0};
  std::atomic<int> healthChecks{0};
  std::atomic<int> touches{0};
  std::vector<Registration> registrations;  // read after the test's calls

 private:
  const std::string name_;
  mutable std::mutex mu_;
  std::vector<constant::ProxyPtr> list_;
  std::atomic<uint32_t> version_{0};
};

// A direct proxy named name.
inline std::shared_ptr<adapter::Proxy> Direct(const std::string& name) {
  outbound::DirectOption o;
  o.Name = name;
  return NewProxy(outbound::NewDirectWithOption(o));
}

// A proxy of the given type that dials nothing ("no support").
inline std::shared_ptr<adapter::Proxy> Typed(const std::string& name, constant::AdapterType type, bool udp = false) {
  outbound::BaseOption o;
  o.Name = name;
  o.Type = type;
  o.UDP = udp;
  return NewProxy(std::make_shared<outbound::Base>(o));
}

inline std::vector<std::string> Names(const std::vector<constant::ProxyPtr>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name());
  return out;
}

}  // namespace core::adapter::outboundgroup::testsupport
