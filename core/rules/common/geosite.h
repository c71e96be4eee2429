// GEOSITE: a GeoSite list's domain matcher on the rule host.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/component/geodata/router/matchers.h"
#include "core/rules/common/base.h"

namespace core::rules::common {

class GEOSITE final : public Base, public constant::RuleGeoSite {
 public:
  GEOSITE(std::string country, std::string adapter, geodata::router::DomainMatcherPtr matcher, int recodeSize)
      : country_(std::move(country)), adapter_(std::move(adapter)), matcher_(std::move(matcher)),
        recodeSize_(recodeSize) {}
  std::string Adapter() const override { return adapter_; }
  // An empty host never matches.
  std::pair<bool, std::string> Match(const constant::Metadata& metadata) const override;
  // The list name as written.
  std::string Payload() const override { return country_; }
  constant::RuleType RuleType() const override { return constant::RuleType::GeoSite; }
  std::shared_ptr<const geodata::router::DomainMatcher> GetDomainMatcher() const override { return matcher_; }
  int GetRecodeSize() const { return recodeSize_; }

 private:
  std::string country_;
  std::string adapter_;
  geodata::router::DomainMatcherPtr matcher_;
  int recodeSize_;
};

// Makes sure the GeoSite file is ready, then loads the list. The file's
// failure is logged ("can't initial GeoSite: %s") and returned unchanged; a
// list that does not load gives "load GeoSite data error, %s".
Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string_view adapter);

}  // namespace core::rules::common
