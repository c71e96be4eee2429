#include "core/rules/loaders.h"

#include <mutex>

#include "core/rules/provider/provider.h"

namespace core::rules {

const Error ErrGeoIPUnavailable = Error::New("GeoIP data loader is not available");
const Error ErrGeoSiteUnavailable = Error::New("GeoSite data loader is not available");

namespace {

struct Slots {
  std::mutex mu;
  GeoSiteLoader geosite;
  GeoIPFilterLoader geoip;
};

Slots& S() {
  static Slots s;
  return s;
}

template <class F>
F Read(F Slots::*member) {
  std::lock_guard lk(S().mu);
  return S().*member;
}

}  // namespace

Result<DomainMatchPtr> LoadGeoSite(const std::string& name) {
  auto f = Read(&Slots::geosite);
  if (!f) return ErrGeoSiteUnavailable;
  return f(name);
}

Result<IPMatchPtr> LoadGeoIPFilter(const std::string& code) {
  auto f = Read(&Slots::geoip);
  if (!f) return ErrGeoIPUnavailable;
  return f(code);
}

Result<constant::provider::RuleProviderPtr> FindRuleProvider(const std::string& name) {
  constant::provider::RuleProviderPtr p = provider::GetRuleProvider(name);
  if (!p) return Error::New("rule set " + name + " not found");
  return p;
}

void SetGeoSiteLoader(GeoSiteLoader f) {
  std::lock_guard lk(S().mu);
  S().geosite = std::move(f);
}

void SetGeoIPFilterLoader(GeoIPFilterLoader f) {
  std::lock_guard lk(S().mu);
  S().geoip = std::move(f);
}

}  // namespace core::rules
