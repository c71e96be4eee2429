/*
 * Decides whether a destination address belongs to a country or to the local ranges. NewGEOIP
 * prepares the data and chooses the mode: a rule built with a matcher uses it, and one built
 * without looks the address up in the MMDB database at match time. LAN is tested before both.
 */
#include "core/rules/common/geoip.h"

#include "core/common/structure/key_match.h"
#include "core/component/geodata/geodata.h"
#include "core/component/mmdb/mmdb.h"
#include "core/component/resolver/resolver.h"
#include "core/log/log.h"

namespace core::rules::common {

using structure::EqualFold;

// isLAN_ reads the member country_, which is declared earlier and so already initialised; the
// parameter has been moved from.
GEOIP::GEOIP(std::string country, std::string adapter, bool noResolveIP, geodata::router::GeoIPMatcherPtr matcher,
             int recodeSize)
    : country_(std::move(country)),
      adapter_(std::move(adapter)),
      noResolveIP_(noResolveIP),
      isLAN_(EqualFold(country_, "LAN")),
      geoIPMatcher_(std::move(matcher)),
      recodeSize_(recodeSize) {}

std::pair<bool, std::string> GEOIP::Match(const constant::Metadata& metadata) const {
  const IPAddr& ip = metadata.DstIP;
  if (!ip.IsValid()) return {false, std::string()};
  if (isLAN_) {
    const bool local = ip.IsPrivate() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsMulticast() ||
                       ip.IsLinkLocalUnicast() || resolver::IsFakeBroadcastIP(ip);
    return Matched(local, adapter_);
  }
  if (geoIPMatcher_) {
    // The span covers only the address's own bytes, 4 for a 32-bit address and 16 for a 128-bit
    // one.
    const auto& b = ip.Bytes();
    return Matched(geoIPMatcher_->Match(std::span<const uint8_t>(b.data(), ip.BitLen() / 8)), adapter_);
  }
  // An address may have several codes; one equal code is enough.
  for (const std::string& code : mmdb::Instance().LookupCode(ip)) {
    if (EqualFold(code, country_)) return {true, adapter_};
  }
  return {false, std::string()};
}

Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string_view adapter, bool noResolveIP) {
  if (Error err = geodata::InitGeoIP()) {
    log::Errorln("can't initial GeoIP: {}", err.Message());
    return err;
  }
  if (!geodata::GeodataMode() || EqualFold(country, "LAN")) {
    return std::make_shared<GEOIP>(std::string(country), std::string(adapter), noResolveIP);
  }
  auto m = geodata::LoadGeoIPMatcher(std::string(country));
  if (!m.ok()) return Error::New("[GeoIP] " + m.error().Message());
  log::Infoln("Start initial GeoIP rule {} => {}, records: {}", country, adapter, m->count);
  return std::make_shared<GEOIP>(std::string(country), std::string(adapter), noResolveIP, m->matcher, m->count);
}

}  // namespace core::rules::common
