// GEOIP: whether the destination address belongs to a country, by the GeoIP
// data file (geodata mode) or the MMDB database (MMDB mode), or is a local
// address ("LAN").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/component/geodata/router/matchers.h"
#include "core/rules/common/base.h"

namespace core::rules::common {

class GEOIP final : public Base {
 public:
  // matcher: the country's matcher in geodata mode; none in MMDB mode and
  // for LAN.
  GEOIP(std::string country, std::string adapter, bool noResolveIP,
        geodata::router::GeoIPMatcherPtr matcher = nullptr, int recodeSize = 0);
  std::string Adapter() const override { return adapter_; }
  // No destination address: no match. LAN: private, unspecified, loopback,
  // multicast and link-local addresses by their own family, and the fake-IP
  // pool's broadcast address. Geodata mode: the country's matcher on the
  // address bytes. Otherwise some MMDB code of the address equals the
  // country ignoring case.
  std::pair<bool, std::string> Match(const constant::Metadata& metadata) const override;
  std::string Payload() const override { return country_; }
  constant::RuleType RuleType() const override { return constant::RuleType::GeoIP; }
  bool ShouldResolveIP() const override { return !noResolveIP_; }

  const std::string& GetCountry() const { return country_; }
  const geodata::router::GeoIPMatcherPtr& GetIPMatcher() const { return geoIPMatcher_; }
  int GetRecodeSize() const { return recodeSize_; }

 private:
  std::string country_;
  std::string adapter_;
  bool noResolveIP_;
  bool isLAN_;
  geodata::router::GeoIPMatcherPtr geoIPMatcher_;
  int recodeSize_ = 0;
};

// Prepares the GeoIP data first (InitGeoIP): its failure is logged as "can't
// initial GeoIP: <error>" and returned, for a LAN rule too. In geodata mode a
// country other than LAN is loaded: "[GeoIP] <error>" when that fails.
Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string_view adapter, bool noResolveIP);

}  // namespace core::rules::common
