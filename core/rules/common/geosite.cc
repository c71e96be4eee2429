/*
 * Matches the rule host against a GeoSite list loaded when the rule is built. NewGEOSITE prepares
 * the data file before it loads the list, and either failure means no rule.
 */
#include "core/rules/common/geosite.h"

#include "core/component/geodata/geodata.h"
#include "core/log/log.h"

namespace core::rules::common {

std::pair<bool, std::string> GEOSITE::Match(const constant::Metadata& metadata) const {
  const std::string& host = RuleHostOf(metadata);
  // Returning here keeps the result independent of how the matcher treats an empty name.
  if (host.empty()) return {false, std::string()};
  return Matched(matcher_->ApplyDomain(host), adapter_);
}

Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string_view adapter) {
  Error err = geodata::InitGeoSite();
  if (err) {
    log::Errorln("can't initial GeoSite: {}", err.Message());
    return err;
  }
  auto m = geodata::LoadGeoSiteMatcher(std::string(country));
  if (!m.ok()) return Error::New("load GeoSite data error, " + m.error().Message());
  log::Infoln("Start initial GeoSite rule {} => {}, records: {}", country, adapter, m->count);
  return std::make_shared<GEOSITE>(std::string(country), std::string(adapter), m->matcher, m->count);
}

}  // namespace core::rules::common
