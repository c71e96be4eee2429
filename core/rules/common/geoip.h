// GEOIP: whether the destination address belongs to a country, by the MMDB
// database (MMDB mode), or is a local address ("LAN"). In geodata mode the
// rule cannot be built until the GeoIP data-file loader exists.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/rules/common/base.h"

namespace core::rules::common {

class GEOIP final : public Base {
 public:
  GEOIP(std::string country, std::string adapter, bool noResolveIP);
  std::string Adapter() const override { return adapter_; }
  // No destination address: no match. LAN: private, unspecified, loopback,
  // multicast and link-local addresses by their own family, and the fake-IP
  // pool's broadcast address. Otherwise some MMDB code of the address equals
  // the country ignoring case.
  std::pair<bool, std::string> Match(const constant::Metadata& metadata) const override;
  std::string Payload() const override { return country_; }
  constant::RuleType RuleType() const override { return constant::RuleType::GeoIP; }
  bool ShouldResolveIP() const override { return !noResolveIP_; }

  const std::string& GetCountry() const { return country_; }
  int GetRecodeSize() const { return recodeSize_; }

 private:
  std::string country_;
  std::string adapter_;
  bool noResolveIP_;
  bool isLAN_;
  int recodeSize_ = 0;
};

// Prepares the GeoIP data first (InitGeoIP): its failure is logged as "can't
// initial GeoIP: <error>" and returned, for a LAN rule too.
Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string_view adapter, bool noResolveIP);

}  // namespace core::rules::common
