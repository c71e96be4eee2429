// The data that rules and the DNS filters and policies share: GeoSite lists,
// the GeoIP test and the rule-provider registry. The GeoSite and GeoIP data
// are slots that hold the data files' loaders from the start (tests may put
// others in); an emptied slot fails with the placeholder error, so whatever
// needs the data refuses to be built instead of matching nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/netip.h"
#include "core/constant/provider/provider.h"

namespace core::rules {

// What an emptied GeoIP or GeoSite slot answers.
extern const Error ErrGeoIPUnavailable;   // "GeoIP data loader is not available"
extern const Error ErrGeoSiteUnavailable;  // "GeoSite data loader is not available"
// The default GeoSite loader could not make the data file ready; its error
// reads "can't initial GeoSite: <cause>" and wraps the cause too.
extern const Error ErrGeoSiteInit;  // "can't initial GeoSite"

// A compiled domain list (a GeoSite list).
class DomainMatch {
 public:
  virtual ~DomainMatch() = default;
  virtual bool Match(std::string_view domain) const = 0;
};

// An address test (the DNS fallback's GeoIP filter).
class IPMatch {
 public:
  virtual ~IPMatch() = default;
  virtual bool Match(const IPAddr& ip) const = 0;
};

using DomainMatchPtr = std::shared_ptr<const DomainMatch>;
using IPMatchPtr = std::shared_ptr<const IPMatch>;

// The matcher of GeoSite list `name` ([!]list[@attribute...]); by default
// the GeoSite file is made ready first (a failure is ErrGeoSiteInit) and the
// list loaded from it. ErrGeoSiteUnavailable when the slot is empty.
Result<DomainMatchPtr> LoadGeoSite(const std::string& name);
// The fallback filter's GeoIP test for country `code`: true when an address
// looks foreign to it, as the GeoIP data's mode decides. By default, in
// geodata mode: the address is not in the GeoIP file's list "CN" (loaded on
// first use, once for all filters; the code is not used); in MMDB mode: the
// address is not private and one of its MMDB country codes differs from
// `code`, letter case aside. ErrGeoIPUnavailable when the slot is empty.
Result<IPMatchPtr> LoadGeoIPFilter(const std::string& code);
// The rule provider registered as `name` (rules/provider's registry); "rule
// set <name> not found" when none.
Result<constant::provider::RuleProviderPtr> FindRuleProvider(const std::string& name);

using GeoSiteLoader = std::function<Result<DomainMatchPtr>(const std::string& name)>;
using GeoIPFilterLoader = std::function<Result<IPMatchPtr>(const std::string& code)>;

// The data files' loaders, which the slots hold from the start.
GeoSiteLoader DefaultGeoSiteLoader();
GeoIPFilterLoader DefaultGeoIPFilterLoader();

// Installed by the owners at start-up (and by tests); an empty function
// empties the slot.
void SetGeoSiteLoader(GeoSiteLoader f);
void SetGeoIPFilterLoader(GeoIPFilterLoader f);

}  // namespace core::rules
