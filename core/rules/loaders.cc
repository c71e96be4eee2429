#include "core/rules/loaders.h"

#include <mutex>

#include "core/common/structure/key_match.h"
#include "core/component/geodata/geodata.h"
#include "core/component/mmdb/mmdb.h"
#include "core/log/log.h"
#include "core/rules/provider/provider.h"

namespace core::rules {

const Error ErrGeoIPUnavailable = Error::New("GeoIP data loader is not available");
const Error ErrGeoSiteUnavailable = Error::New("GeoSite data loader is not available");
const Error ErrGeoSiteInit = Error::New("can't initial GeoSite");

namespace {

class geoSiteMatch final : public DomainMatch {
 public:
  explicit geoSiteMatch(geodata::router::DomainMatcherPtr m) : m_(std::move(m)) {}
  bool Match(std::string_view domain) const override { return m_->ApplyDomain(domain); }

 private:
  geodata::router::DomainMatcherPtr m_;
};

// The geodata-mode fallback test: foreign when not in the list "CN". The
// list loads on first use, once for every filter of the process; a failed
// load is logged, answers false and is tried again next time.
class geodataForeignIP final : public IPMatch {
 public:
  bool Match(const IPAddr& ip) const override {
    geodata::router::GeoIPMatcherPtr m = cn();
    if (!m) return false;
    const auto& b = ip.Bytes();
    return !m->Match(std::span<const uint8_t>(b.data(), ip.BitLen() / 8));
  }

 private:
  static geodata::router::GeoIPMatcherPtr cn() {
    static std::mutex mu;
    static geodata::router::GeoIPMatcherPtr matcher;
    std::lock_guard lk(mu);
    if (!matcher) {
      auto m = geodata::LoadGeoIPMatcher("CN");
      if (!m.ok()) {
        log::Errorln("[GeoIPFilter] LoadGeoIPMatcher error: {}", m.error().Message());
        return nullptr;
      }
      matcher = m->matcher;
    }
    return matcher;
  }
};

// The MMDB-mode fallback test: foreign when the address has a country code
// other than code_ (letter case aside) and is not private; an address
// without a code is not foreign. The database opens on the first lookup.
class mmdbForeignIP final : public IPMatch {
 public:
  explicit mmdbForeignIP(std::string code) : code_(std::move(code)) {}
  bool Match(const IPAddr& ip) const override {
    if (ip.IsPrivate()) return false;
    for (const std::string& c : mmdb::Instance().LookupCode(ip)) {
      if (!structure::EqualFold(c, code_)) return true;
    }
    return false;
  }

 private:
  std::string code_;
};

struct Slots {
  std::mutex mu;
  GeoSiteLoader geosite = DefaultGeoSiteLoader();
  GeoIPFilterLoader geoip = DefaultGeoIPFilterLoader();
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

GeoSiteLoader DefaultGeoSiteLoader() {
  return [](const std::string& name) -> Result<DomainMatchPtr> {
    Error err = geodata::InitGeoSite();
    if (err) return Error::WrapAll("%w: %w", {ErrGeoSiteInit, err});
    auto m = geodata::LoadGeoSiteMatcher(name);
    if (!m.ok()) return m.error();
    return DomainMatchPtr(std::make_shared<geoSiteMatch>(m->matcher));
  };
}

GeoIPFilterLoader DefaultGeoIPFilterLoader() {
  return [](const std::string& code) -> Result<IPMatchPtr> {
    if (!geodata::GeodataMode()) return IPMatchPtr(std::make_shared<mmdbForeignIP>(code));
    return IPMatchPtr(std::make_shared<geodataForeignIP>());
  };
}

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
